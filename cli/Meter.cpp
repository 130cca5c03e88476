#include "cli/Meter.h"

#include "cli/AudioFiles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kz::cli
{
namespace
{
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double toDecibels (double gain) { return gain > 0.0 ? 20.0 * std::log10 (gain) : kMinusInfinity; }
} // namespace

Meter::Meter (int channels, double sampleRate, Measures what)
    : numChannels (channels),
      full (what != Measures::integratedOnly),
      truePeak (what == Measures::everything),
      framesPerRead (std::max (1, (int) std::lround (sampleRate * 0.1))),
      framesToRead (framesPerRead),
      maxShortTerm (kMinusInfinity),
      maxMomentary (kMinusInfinity)
{
    // Short-term and momentary maxima come from the loudness of each 100 ms block (see add()), so
    // libebur128 keeps only the 400 ms window that this needs (its loudness range keeps its own
    // short-term blocks).
    const int mode = ! full     ? EBUR128_MODE_I
                     : truePeak ? (EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK)
                                : (EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK);
    state = ebur128_init ((unsigned int) channels, (unsigned long) std::lround (sampleRate), mode);
    if (state == nullptr)
        throw std::bad_alloc();
}

Meter::~Meter() { ebur128_destroy (&state); }

void Meter::add (const float* const* channels, int start, int n)
{
    // Short-term and momentary loudness are read at every 100 ms of audio, as EBU Tech 3341 steps
    // them: the mean power of the last 4 (momentary) or 30 (short-term) 100 ms blocks, each block's
    // power asked of libebur128 once, instead of summing the whole 3 s window again every 100 ms.
    while (n > 0)
    {
        const int now = full ? std::min (n, framesToRead) : n;
        interleave (channels, numChannels, start, now, interleaved);
        ebur128_add_frames_float (state, interleaved.data(), (size_t) now);
        start += now;
        n -= now;

        if (full && (framesToRead -= now) == 0)
        {
            framesToRead = framesPerRead;
            double v = kMinusInfinity;
            double power = 0.0;
            if (ebur128_loudness_window (state, 100, &v) == EBUR128_SUCCESS && std::isfinite (v))
                power = std::pow (10.0, (v + 0.691) / 10.0);
            blockPowers[(size_t) (blocksRead++ % kShortTermBlocks)] = power;

            const auto loudnessOfLast = [this] (int blocks)
            {
                double sum = 0.0;
                for (int b = 1; b <= blocks; ++b)
                    sum += blockPowers[(size_t) ((blocksRead - b + kShortTermBlocks) % kShortTermBlocks)];
                return sum > 0.0 ? 10.0 * std::log10 (sum / blocks) - 0.691 : kMinusInfinity;
            };
            maxShortTerm = std::max (maxShortTerm, loudnessOfLast (kShortTermBlocks));
            maxMomentary = std::max (maxMomentary, loudnessOfLast (kMomentaryBlocks));
        }
    }
}

double Meter::integratedLufs() const
{
    double v = kMinusInfinity;
    ebur128_loudness_global (state, &v);
    return v;
}

LoudnessStats Meter::stats() const
{
    LoudnessStats s;
    s.integratedLufs = integratedLufs();
    s.rangeLu = 0.0;
    ebur128_loudness_range (state, &s.rangeLu);
    s.maxShortTermLufs = maxShortTerm;
    s.maxMomentaryLufs = maxMomentary;

    double samplePeak = 0.0, oversampledPeak = 0.0;
    for (int c = 0; c < numChannels; ++c)
    {
        double v = 0.0;
        if (ebur128_sample_peak (state, (unsigned int) c, &v) == EBUR128_SUCCESS)
            samplePeak = std::max (samplePeak, v);
        if (truePeak && ebur128_true_peak (state, (unsigned int) c, &v) == EBUR128_SUCCESS)
            oversampledPeak = std::max (oversampledPeak, v);
    }
    s.samplePeakDbfs = toDecibels (samplePeak);
    s.truePeakDbtp = truePeak ? toDecibels (oversampledPeak) : std::numeric_limits<double>::quiet_NaN();
    return s;
}

//==============================================================================
BackgroundMeter::BackgroundMeter (int channels, double sampleRate, Measures what, bool onThread)
    : meter (channels, sampleRate, what), chunkFrames ((int) sampleRate), filling (channels, onThread ? chunkFrames : 0)
{
    if (onThread)
        worker = std::thread ([this] { run(); });
}

BackgroundMeter::~BackgroundMeter()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        closing = true;
    }
    changed.notify_all();
    if (worker.joinable())
        worker.join();
}

void BackgroundMeter::add (const AudioBuffer& buffer, int start, int n)
{
    if (! worker.joinable())
    {
        meter.add (buffer, start, n);
        return;
    }
    while (n > 0)
    {
        const int now = std::min (n, chunkFrames - filled);
        for (int c = 0; c < filling.channels(); ++c)
            std::copy_n (buffer.channel (c) + start, now, filling.channel (c) + filled);
        filled += now;
        start += now;
        n -= now;
        if (filled == chunkFrames)
            hand();
    }
}

void BackgroundMeter::hand()
{
    // The filled buffer goes to the queue as it is; a fresh one fills next.
    auto chunk = std::exchange (filling, AudioBuffer (filling.channels(), chunkFrames));
    chunk.setFrames (filled);
    filled = 0;

    std::unique_lock<std::mutex> guard (lock);
    changed.wait (guard, [this] { return queue.size() < 4; });
    queue.push_back (std::move (chunk));
    changed.notify_all();
}

void BackgroundMeter::run()
{
    std::unique_lock<std::mutex> guard (lock);
    for (;;)
    {
        changed.wait (guard, [this] { return closing || ! queue.empty(); });
        if (queue.empty())
            return;
        auto chunk = std::move (queue.front());
        queue.pop_front();
        busy = true;
        changed.notify_all();

        guard.unlock();
        meter.add (chunk, 0, chunk.frames());
        guard.lock();
        busy = false;
        changed.notify_all();
    }
}

void BackgroundMeter::drain()
{
    if (filled > 0)
        hand();
    std::unique_lock<std::mutex> guard (lock);
    changed.wait (guard, [this] { return queue.empty() && ! busy; });
}

LoudnessStats BackgroundMeter::stats()
{
    drain();
    return meter.stats();
}

double BackgroundMeter::integratedLufs()
{
    drain();
    return meter.integratedLufs();
}
} // namespace kz::cli
