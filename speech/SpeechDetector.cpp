#include "speech/SpeechDetector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kz::speech
{
SpeechDetector::SpeechDetector (int channels, double sampleRate, Settings chosen)
    : numChannels (channels),
      inputRate (std::llround (sampleRate)),
      framesPerBlock (blockFramesAt (sampleRate)),
      settings (chosen),
      resampler ((int) std::llround (sampleRate), kRate)
{
    if (channels < 1 || sampleRate < 1000.0 || sampleRate > 768000.0)
        throw std::invalid_argument ("the speech detector takes 1 or more channels at 1 kHz to 768 kHz");
    if (settings.majorityBlocks < 1 || settings.majorityBlocks > kMaxBlocksAhead / 2 || settings.hangoverBlocks < 0)
        throw std::invalid_argument ("the speech detector's majority and hangover are out of range");
    resampled.resize ((std::size_t) resampler.maxOutputsPerInput());
}

void SpeechDetector::reset() noexcept
{
    resampler.reset();
    model.reset();
    windowFill = 0;
    framesIn = samplesOut = windowsRun = 0;
    probability = 0.0f;
    openBlock = 0;
    windowsIn.fill (0);
    speechIn.fill (0);
    lastVoiced = -1000000;
    decidedBlocks = handed = 0;
    flags.fill (0);
}

std::int64_t SpeechDetector::blockEnd (std::int64_t block) const noexcept
{
    return (block + 1) * framesPerBlock * kRate / inputRate;
}

void SpeechDetector::feed (const float* const* channels, int start, int frames) noexcept
{
    const float scale = 1.0f / (float) numChannels;
    for (int i = start; i < start + frames; ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < numChannels; ++c)
            sum += usable (channels[c][i]);
        addSample (sum * scale);
    }
    framesIn += frames;
}

void SpeechDetector::addSample (float x) noexcept
{
    const int made = resampler.push (x, resampled.data());
    for (int j = 0; j < made; ++j)
    {
        window[(std::size_t) windowFill++] = resampled[(std::size_t) j];
        ++samplesOut;
        if (windowFill == SileroVad::kWindow)
            runWindow();
    }
}

void SpeechDetector::runWindow() noexcept
{
    probability = model.process (window.data());
    windowFill = 0;
    ++windowsRun;
    closeBlocksBefore (windowsRun * SileroVad::kWindow);
    const auto slot = (std::size_t) (openBlock % kMaxBlocksAhead);
    ++windowsIn[slot];
    if (probability >= settings.threshold)
        ++speechIn[slot];
}

void SpeechDetector::closeBlocksBefore (std::int64_t windowEnd) noexcept
{
    while (blockEnd (openBlock) < windowEnd)
    {
        decide();
        ++openBlock;
        const auto slot = (std::size_t) (openBlock % kMaxBlocksAhead);
        windowsIn[slot] = speechIn[slot] = 0;
    }
}

void SpeechDetector::decide() noexcept
{
    int windows = 0, speech = 0;
    for (auto b = std::max<std::int64_t> (0, openBlock - settings.majorityBlocks + 1); b <= openBlock; ++b)
    {
        windows += windowsIn[(std::size_t) (b % kMaxBlocksAhead)];
        speech += speechIn[(std::size_t) (b % kMaxBlocksAhead)];
    }
    if (2 * speech > windows)
        lastVoiced = openBlock;
    flags[(std::size_t) (openBlock % kMaxBlocksAhead)] = openBlock - lastVoiced <= settings.hangoverBlocks ? 1 : 0;
    decidedBlocks = openBlock + 1;
}

void SpeechDetector::settle() noexcept
{
    const auto completeBlocks = framesIn / framesPerBlock;
    // Bring out the resampler's last outputs, then run windows (the last ones padded with
    // silence) until every complete block is closed.
    for (int i = 0; i < resampler.flushLength(); ++i)
        addSample (0.0f);
    while (decidedBlocks < completeBlocks)
    {
        std::fill (window.begin() + windowFill, window.end(), 0.0f);
        runWindow();
    }
    // Padding may have closed the incomplete last block too; it does not count.
    decidedBlocks = std::max (handed, std::min (decidedBlocks, completeBlocks));
}
} // namespace kz::speech
