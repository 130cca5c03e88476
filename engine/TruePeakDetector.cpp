#include "engine/TruePeakDetector.h"

namespace kz
{
void TruePeakDetector::prepare (int channelCount, double sampleRate)
{
    // libebur128's interpolator: h[j] = sinc ((j - 24) / factor) × Hann window, j = 0 … 48. The
    // taps at multiples of factor from the centre, but the centre itself, come out of sin (kπ) as
    // rounding only; as libebur128 does, they are taken as the zeros they are, so phase 0 is the
    // sample itself.
    phaseCount = factorFor (sampleRate);
    tapsPerPhase = (kTaps + phaseCount - 1) / phaseCount;
    coefficients.assign ((size_t) (kLanes * tapsPerPhase), 0.0f);
    phaseCoefficients.assign ((size_t) (phaseCount * tapsPerPhase * kLanes), 0.0f);
    constexpr double pi = 3.14159265358979323846;
    for (int j = 0; j < kTaps; ++j)
    {
        const double m = (double) j - (kTaps - 1) / 2.0;
        double c = 1.0;
        if (std::abs (m) > 1.0e-6)
            c = std::sin (m * pi / phaseCount) / (m * pi / phaseCount);
        c *= 0.5 * (1.0 - std::cos (2.0 * pi * j / (kTaps - 1)));
        if (std::abs (c) < 1.0e-6)
            c = 0.0;
        const int phase = j % phaseCount, tap = j / phaseCount;
        coefficients[(size_t) (tap * kLanes + phase)] = (float) c;
        for (int lane = 0; lane < kLanes; ++lane)
            phaseCoefficients[(size_t) ((phase * tapsPerPhase + tap) * kLanes + lane)] = (float) c;
    }

    // The bound: the largest sum of magnitudes of one phase's taps (phase 0, the sample itself,
    // sums to 1), raised by far more than 49 float roundings of the sum could add.
    double largestSum = 1.0;
    for (int phase = 0; phase < phaseCount; ++phase)
    {
        double sum = 0.0;
        for (int tap = 0; tap < tapsPerPhase; ++tap)
            sum += std::abs ((double) coefficients[(size_t) (tap * kLanes + phase)]);
        largestSum = std::max (largestSum, sum);
    }
    gainBound = (float) (largestSum * 1.001);

    numChannels = std::max (1, channelCount);
    history.assign ((size_t) (numChannels * 2 * tapsPerPhase), 0.0f);
    silentFrames.assign ((size_t) numChannels, tapsPerPhase);
    scratch.assign ((size_t) (tapsPerPhase - 1 + kBlockFrames), 0.0f);
    channelStarts.assign ((size_t) numChannels, nullptr);
    position = 0;
    givenBefore = 0;
    quietLevel = quietSample = 0.0f;
    quietFrames = tapsPerPhase;
    stretchPeak = stretchPeakBefore = 0.0f;
    stretchFrames = 0;
}

void TruePeakDetector::reset() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
    std::fill (silentFrames.begin(), silentFrames.end(), tapsPerPhase);
    position = 0;
    givenBefore = 0;
    quietFrames = tapsPerPhase; // silence is quiet at any level
    stretchPeak = stretchPeakBefore = 0.0f;
    stretchFrames = 0;
}

bool TruePeakDetector::feedPartly (const float* frame, int given, float& loudest) noexcept
{
    bool loud = false;
    for (int c = 0; c < numChannels; ++c)
    {
        auto& silent = silentFrames[(size_t) c];
        if (c < givenBefore)
            silent = 0; // it had a sample the frame before
        float sample = 0.0f;
        if (c < given)
            sample = frame[c];
        else if (silent < tapsPerPhase)
            ++silent;
        else
            continue;
        float* ring = ringOf (c);
        ring[position] = ring[position + tapsPerPhase] = sample;
        const float magnitude = std::abs (sample);
        loud = loud || ! (magnitude <= quietSample);
        loudest = std::max (loudest, magnitude);
    }
    return loud;
}

template <int Factor>
float TruePeakDetector::peakOfWindows (int at, int given) noexcept
{
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
        if (c < given || silentFrames[(size_t) c] < tapsPerPhase)
            peak = std::max (peak, peakAt<Factor> (ringOf (c) + at));
    return peak;
}

template float TruePeakDetector::peakOfWindows<4> (int, int) noexcept;
template float TruePeakDetector::peakOfWindows<2> (int, int) noexcept;

template <int Factor>
float TruePeakDetector::processFrames (const float* const* channels, int stride, int numFrames, float floor) noexcept
{
    constexpr int taps = (kTaps + Factor - 1) / Factor;
    constexpr int keep = taps - 1; // the samples before a frame that its window reaches back to
    float peak = 0.0f;
    // Frames whose windows hold no sample over this cannot raise the peak past the floor or the
    // largest estimate of the stretches before.
    float quiet = std::max (0.0f, floor) / gainBound;
    for (int c = 0; c < numChannels; ++c)
    {
        float* ring = ringOf (c);
        float* window = scratch.data();
        // The ring's last samples, the oldest first, then each stretch of the block after them:
        // frame i's window is window[i ... i + keep].
        std::copy (ring + position + 1, ring + position + 1 + keep, window);
        for (int done = 0; done < numFrames;)
        {
            const int n = std::min (kBlockFrames, numFrames - done);
            const float* from = channels[c] + (std::ptrdiff_t) done * stride;
            if (stride == 1)
                std::copy (from, from + n, window + keep);
            else
                for (int i = 0; i < n; ++i)
                    window[keep + i] = from[(std::ptrdiff_t) i * stride];
            int i = 0;
#if KZ_TRUE_PEAK_SSE
            // Four frames at a time, one phase after another: each frame's sum in its own lane,
            // tap after tap as peakAt sums it. Phase 0 is the samples themselves, at the filter's
            // centre.
            const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            const __m128 quietLanes = _mm_set1_ps (quiet);
            __m128 largest = _mm_setzero_ps();
            for (; i + 4 <= n; i += 4)
            {
                const float* newest = window + i + keep;
                // The four windows: window[i ... i + keep + 3]. A NaN is passed over, as below
                // (_mm_max_ps keeps its second operand when either is NaN).
                __m128 loudest = _mm_setzero_ps();
                for (int k = 0; k < keep + 4; k += 4)
                    loudest = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (window + i + std::min (k, keep)), magnitude), loudest);
                if (_mm_movemask_ps (_mm_cmpgt_ps (loudest, quietLanes)) == 0)
                    continue;
                largest = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (newest - (taps - 1) / 2), magnitude), largest);
                for (int phase = 1; phase < Factor; ++phase)
                {
                    const float* h = phaseCoefficients.data() + (size_t) (phase * taps * kLanes);
                    __m128 sum = _mm_setzero_ps();
                    for (int k = 0; k < taps; ++k)
                        sum = _mm_add_ps (sum, _mm_mul_ps (_mm_loadu_ps (h + k * kLanes), _mm_loadu_ps (newest - k)));
                    largest = _mm_max_ps (_mm_and_ps (sum, magnitude), largest); // a NaN is passed over, as std::max does
                }
            }
            alignas (16) float lanes[kLanes];
            _mm_store_ps (lanes, largest);
            for (const float v : lanes)
                peak = std::max (peak, v);
#endif
            for (; i < n; ++i)
                peak = std::max (peak, peakAt<Factor> (window + i));
            std::copy (window + n, window + n + keep, window);
            done += n;
            quiet = std::max (quiet, peak / gainBound);
        }
        // The ring as feeding the block frame by frame would have left it.
        const int next = (position + numFrames) % tapsPerPhase;
        for (int i = 0; i < keep; ++i)
        {
            const int slot = (next + 1 + i) % tapsPerPhase;
            ring[slot] = ring[slot + tapsPerPhase] = window[i];
        }
        if (numFrames > 0)
            silentFrames[(size_t) c] = 0;
    }
    position = (position + numFrames) % tapsPerPhase;
    if (numFrames > 0)
    {
        givenBefore = numChannels;
        quietFrames = 0; // frame by frame, the next windows are looked at afresh
    }
    return peak;
}

template float TruePeakDetector::processFrames<4> (const float* const*, int, int, float) noexcept;
template float TruePeakDetector::processFrames<2> (const float* const*, int, int, float) noexcept;
} // namespace kz
