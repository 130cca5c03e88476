#include "cli/Meter.h"

#include "cli/AudioFiles.h"

#include <algorithm>
#include <cmath>
#include <ebur128.h>

#if defined(__SSE2__) || defined(_M_X64)
    #include <emmintrin.h>
#endif
#include <limits>
#include <utility>

namespace kz::cli
{
namespace
{
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double toDecibels (double gain) { return gain > 0.0 ? 20.0 * std::log10 (gain) : kMinusInfinity; }

// The largest magnitude of n samples (a NaN is passed over).
float largestMagnitude (const float* x, int n)
{
    float largest = 0.0f;
    int i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 lanes = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
        lanes = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (x + i), magnitude), lanes);
    alignas (16) float each[4];
    _mm_store_ps (each, lanes);
    for (const float v : each)
        largest = std::max (largest, v);
#endif
    for (; i < n; ++i)
        largest = std::max (largest, std::abs (x[i]));
    return largest;
}
} // namespace

namespace
{
// The weight libebur128 gives a channel of each role: surrounds 1.41, dual mono 2, the LFE none.
std::vector<double> weightsOf (const std::vector<int>& roles)
{
    std::vector<double> w;
    for (const int r : roles)
        w.push_back (r == EBUR128_UNUSED                                                                     ? 0.0
                     : r == EBUR128_LEFT_SURROUND || r == EBUR128_RIGHT_SURROUND || r == EBUR128_Mp110 || r == EBUR128_Mm110 ? 1.41
                     : r == EBUR128_DUAL_MONO                                                                ? 2.0
                                                                                                             : 1.0);
    return w;
}

// libebur128's roles for channels it is told nothing of: L R C, the LFE, Ls Rs, then none.
std::vector<int> defaultRoles (int channels)
{
    constexpr int order[] { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND };
    std::vector<int> roles;
    for (int c = 0; c < channels; ++c)
        roles.push_back (c < (int) std::size (order) ? order[c] : EBUR128_UNUSED);
    return roles;
}
} // namespace

Meter::Meter (int channels, double sampleRate, Measures what) : Meter (channels, sampleRate, what, defaultRoles (channels)) {}

Meter::Meter (const ChannelLayout& layout, double sampleRate, Measures what)
    : Meter (layout.channels(), sampleRate, what, layout.ebur128Roles())
{
}

Meter::Meter (int channels, double sampleRate, Measures what, const std::vector<int>& roles)
    : numChannels (channels),
      full (what != Measures::integratedOnly),
      framesPerRead (std::max (1, (int) std::lround (sampleRate * 0.01))),
      // Short-term and momentary maxima come from the loudness of each 10 ms block (see
      // addBlockPower()); the loudness range keeps its own short-term blocks. Peaks are measured here.
      loudness (weightsOf (roles), sampleRate, full, full ? framesPerRead : 0),
      maxShortTerm (kMinusInfinity),
      maxMomentary (kMinusInfinity),
      identical (channels == 2)
{
    if (full)
        truePeak.prepare (channels, sampleRate);
    blockStart.resize ((size_t) channels);
}

Meter::~Meter() = default;

void Meter::compareChannels (const float* first, const float* second, int n, int stride)
{
    // A stereo file whose channels are one: the first difference ends the comparing.
    for (int i = 0; i < n && identical; ++i)
        identical = first[(size_t) (i * stride)] == second[(size_t) (i * stride)];
}

void Meter::add (const float* const* channels, int start, int n)
{
    if (full && n > 0)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            blockStart[(size_t) c] = channels[c] + start;
            samplePeak = std::max (samplePeak, largestMagnitude (channels[c] + start, n));
        }
        truePeakFound = std::max (truePeakFound, truePeak.processBlock (blockStart.data(), n, truePeakFound));
        if (identical)
            compareChannels (channels[0] + start, channels[1] + start, n, 1);
    }
    interleave (channels, numChannels, start, n, interleaved);
    addToLoudness (interleaved.data(), n);
}

void Meter::addInterleaved (const float* frames, int n)
{
    if (full && n > 0)
    {
        samplePeak = std::max (samplePeak, largestMagnitude (frames, n * numChannels));
        truePeakFound = std::max (truePeakFound, truePeak.processInterleaved (frames, n, truePeakFound));
        if (identical)
            compareChannels (frames, frames + 1, n, 2);
    }
    addToLoudness (frames, n);
}

void Meter::addToLoudness (const float* frames, int n)
{
    // Short-term and momentary loudness are read every 10 ms of audio, fine enough that their
    // highest values are those of EBU Tech 3341's tone bursts: the mean power of the last 40
    // (momentary) or 300 (short-term) 10 ms blocks, each block's power summed once, instead of
    // summing the whole window again at each reading.
    readings.clear();
    loudness.addInterleaved (frames, n, full ? &readings : nullptr);
    for (const double power : readings)
        addBlockPower (power);
}

void Meter::addBlockPower (double power)
{
    const auto back = [this] (int blocks) { return blockPowers[(size_t) ((blocksRead - blocks + kShortTermBlocks) % kShortTermBlocks)]; };
    momentarySum += power - back (kMomentaryBlocks);
    shortTermSum += power - back (kShortTermBlocks);
    blockPowers[(size_t) (blocksRead++ % kShortTermBlocks)] = power;
    if (keeping)
        kept.push_back (power);

    // Running sums drift by rounding; every 3 s they are summed afresh.
    if (blocksRead % kShortTermBlocks == 0)
    {
        momentarySum = shortTermSum = 0.0;
        for (int b = 1; b <= kShortTermBlocks; ++b)
        {
            shortTermSum += back (b);
            if (b <= kMomentaryBlocks)
                momentarySum += back (b);
        }
    }

    const auto loudnessOf = [] (double sum, int blocks) { return sum > 0.0 ? 10.0 * std::log10 (sum / blocks) - 0.691 : kMinusInfinity; };
    maxShortTerm = std::max (maxShortTerm, loudnessOf (shortTermSum, kShortTermBlocks));
    maxMomentary = std::max (maxMomentary, loudnessOf (momentarySum, kMomentaryBlocks));
}

double Meter::integratedLufs() const { return loudness.integratedLufs(); }

double Meter::integratedLufsOf (const std::vector<const Meter*>& meters)
{
    std::vector<const KWeightedLoudness*> each;
    for (const auto* m : meters)
        each.push_back (&m->loudness);
    return KWeightedLoudness::integratedLufsOf (each);
}

float Meter::truePeakOfTheEnd() const
{
    // The last intervals' estimates come delay() frames after their samples: silence after the
    // end brings them out, in a copy, so that more audio may still be added.
    TruePeakDetector flushed = truePeak;
    std::vector<float> silence ((size_t) (flushed.delay() * numChannels), 0.0f);
    return flushed.processInterleaved (silence.data(), flushed.delay(), truePeakFound);
}

LoudnessStats Meter::stats() const
{
    LoudnessStats s;
    s.integratedLufs = integratedLufs();
    s.rangeLu = full ? loudness.rangeLu() : 0.0;
    s.maxShortTermLufs = maxShortTerm;
    s.maxMomentaryLufs = maxMomentary;
    s.samplePeakDbfs = toDecibels (samplePeak);
    s.truePeakDbtp = toDecibels (full ? std::max (truePeakFound, truePeakOfTheEnd()) : truePeakFound);
    s.identicalChannels = full && identical && samplePeak > 0.0f;
    return s;
}

//==============================================================================
BackgroundMeter::BackgroundMeter (int channels, double sampleRate, Measures what, bool onThread)
    : meter (channels, sampleRate, what), chunkFrames ((int) sampleRate), filling (channels, onThread ? chunkFrames : 0)
{
    if (onThread)
        worker = std::thread ([this] { run(); });
}

BackgroundMeter::BackgroundMeter (const ChannelLayout& layout, double sampleRate, Measures what, bool onThread)
    : meter (layout, sampleRate, what), chunkFrames ((int) sampleRate), filling (layout.channels(), onThread ? chunkFrames : 0)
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
    // The filled buffer goes to the queue as it is; one the meter is done with fills next, or a
    // new one (reusing them spares zeroing and faulting in fresh memory for every second of audio).
    std::unique_lock<std::mutex> guard (lock);
    AudioBuffer next;
    if (! spare.empty())
    {
        next = std::move (spare.back());
        spare.pop_back();
    }
    guard.unlock();
    if (next.frames() != chunkFrames)
        next = AudioBuffer (filling.channels(), chunkFrames);
    auto chunk = std::exchange (filling, std::move (next));
    chunk.setFrames (filled);
    filled = 0;

    guard.lock();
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
        spare.push_back (std::move (chunk));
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
