#pragma once

#include "common/AudioBuffer.h"
#include "common/Signals.h"
#include "engine/Engine.h"
#include "engine/Parameters.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string_view>

namespace kz::test
{
// Feeds total samples of signal (channel, index), indices from first on, in blocks of blockSize
// (the last one shorter) to process (buffer, indexOfItsFirstSample).
template <typename Process>
void feedBlocks (long long total, int channels, int blockSize, long long first,
                 const Signal& signal, Process&& process)
{
    AudioBuffer buffer (channels, blockSize);
    for (long long done = 0; done < total;)
    {
        const int n = (int) std::min<long long> (blockSize, total - done);
        buffer.setSize (channels, n);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, signal (c, first + done + i));
        process (buffer, first + done);
        done += n;
    }
}

// Drives one kz::Engine through blocks of generated audio, with its settings given as a host sets
// the plug-in's parameters (snapped to their steps, as the plug-in's tree holds them).
struct EngineRun
{
    std::unique_ptr<kz::Engine> engine = std::make_unique<kz::Engine>();
    kz::EngineSettings settings;
    long long samplesDone = 0;

    kz::Engine& operator*() { return *engine; }
    kz::Engine* operator->() { return engine.get(); }

    void set (std::string_view id, float plainValue)
    {
        const float v = kz::findParameter (id)->heldValue (plainValue);
        if (id == "target") settings.targetLufs = v;
        else if (id == "speed") settings.speedSeconds = v;
        else if (id == "range") settings.rangeDb = v;
        else if (id == "ceil") settings.ceilingDb = v;
        else if (id == "lim") settings.limiter = v < 0.5f ? kz::LimiterMode::clean : kz::LimiterMode::zeroLatency;
    }

    float get (std::string_view id) const
    {
        if (id == "target") return settings.targetLufs;
        if (id == "speed") return settings.speedSeconds;
        if (id == "range") return settings.rangeDb;
        if (id == "ceil") return settings.ceilingDb;
        return settings.limiter == kz::LimiterMode::clean ? 0.0f : 1.0f;
    }

    void prepare (double fs = 48000.0, int /*block*/ = 512)
    {
        engine->prepare (fs, settings);
        samplesDone = 0;
    }

    double rate() const { return engine->sampleRate(); }

    void process (AudioBuffer& buffer, bool bypassed = false)
    {
        engine->process (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), settings, bypassed);
    }
    void processBypassed (AudioBuffer& buffer) { process (buffer, true); }

    // Runs seconds of audio in blocks of blockSize; signal(channel, absoluteSampleIndex) gives the input.
    // onBlock, when set, sees every processed block with the absolute index of its first sample.
    void run (double seconds, int channels, const Signal& signal, int blockSize = 512,
              const std::function<void (const AudioBuffer&, long long)>& onBlock = {})
    {
        const long long total = (long long) std::llround (seconds * engine->sampleRate());
        feedBlocks (total, channels, blockSize, samplesDone, signal,
                    [&] (AudioBuffer& buffer, long long first)
                    {
                        process (buffer);
                        if (onBlock)
                            onBlock (buffer, first);
                        samplesDone += buffer.getNumSamples();
                    });
    }
};
} // namespace kz::test
