#include "engine/TruePeakDetector.h"

namespace kz
{
void TruePeakDetector::prepare (int channelCount, double sampleRate)
{
    // libebur128's interpolator: h[j] = sinc ((j - 24) / factor) × Hann window, j = 0 … 48. The
    // taps at multiples of factor from the centre, but the centre itself, are zero but for
    // rounding (sin (kπ) in double), so phase 0 is the sample to within that rounding.
    phaseCount = factorFor (sampleRate);
    tapsPerPhase = (kTaps + phaseCount - 1) / phaseCount;
    coefficients.assign ((size_t) (kLanes * tapsPerPhase), 0.0f);
    constexpr double pi = 3.14159265358979323846;
    for (int j = 0; j < kTaps; ++j)
    {
        const double m = (double) j - (kTaps - 1) / 2.0;
        double c = 1.0;
        if (std::abs (m) > 1.0e-6)
            c = std::sin (m * pi / phaseCount) / (m * pi / phaseCount);
        c *= 0.5 * (1.0 - std::cos (2.0 * pi * j / (kTaps - 1)));
        coefficients[(size_t) ((j / phaseCount) * kLanes + j % phaseCount)] = (float) c;
    }

    numChannels = std::max (1, channelCount);
    history.assign ((size_t) (numChannels * 2 * tapsPerPhase), 0.0f);
    silentFrames.assign ((size_t) numChannels, tapsPerPhase);
    scratch.assign ((size_t) (tapsPerPhase - 1 + kBlockFrames), 0.0f);
    position = 0;
}

void TruePeakDetector::reset() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
    std::fill (silentFrames.begin(), silentFrames.end(), tapsPerPhase);
    position = 0;
}

template <int Factor>
float TruePeakDetector::processFrames (const float* const* channels, int numFrames) noexcept
{
    const int keep = tapsPerPhase - 1; // the samples before a frame that its window reaches back to
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
    {
        float* ring = ringOf (c);
        float* window = scratch.data();
        // The ring's last samples, the oldest first, then each stretch of the block after them.
        std::copy (ring + position + 1, ring + position + 1 + keep, window);
        for (int done = 0; done < numFrames;)
        {
            const int n = std::min (kBlockFrames, numFrames - done);
            std::copy (channels[c] + done, channels[c] + done + n, window + keep);
            for (int i = 0; i < n; ++i)
                peak = std::max (peak, peakAt<Factor> (window + i));
            std::copy (window + n, window + n + keep, window);
            done += n;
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
    return peak;
}

template float TruePeakDetector::processFrames<4> (const float* const*, int) noexcept;
template float TruePeakDetector::processFrames<2> (const float* const*, int) noexcept;
} // namespace kz
