#include "plugin/TruePeakDetector.h"

#include <algorithm>
#include <cmath>

namespace kz
{
TruePeakDetector::TruePeakDetector()
{
    // libebur128's interpolator: h[j] = sinc ((j - 24) / 4) × Hann window, j = 0 … 48. The taps at
    // multiples of 4 from the centre are zero but the centre itself, so phase 0 is the sample.
    constexpr int taps = 49;
    constexpr double pi = 3.14159265358979323846;
    for (int j = 0; j < taps; ++j)
    {
        const double m = (double) j - (taps - 1) / 2.0;
        double c = 1.0;
        if (std::abs (m) > 1.0e-6)
            c = std::sin (m * pi / kFactor) / (m * pi / kFactor);
        c *= 0.5 * (1.0 - std::cos (2.0 * pi * j / (taps - 1)));
        phases[(size_t) (j % kFactor)][(size_t) (j / kFactor)] = (float) c;
    }
}

void TruePeakDetector::prepare (int channelCount)
{
    numChannels = std::max (1, channelCount);
    history.assign ((size_t) (numChannels * 2 * kTapsPerPhase), 0.0f);
    position = 0;
}

void TruePeakDetector::reset()
{
    std::fill (history.begin(), history.end(), 0.0f);
    position = 0;
}

float TruePeakDetector::process (const float* frame)
{
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
    {
        // The newest sample at window[kTapsPerPhase - 1], the oldest at window[0].
        float* ring = history.data() + (size_t) (c * 2 * kTapsPerPhase);
        ring[position] = ring[position + kTapsPerPhase] = frame[c];
        const float* window = ring + position + 1;

        for (const auto& h : phases)
        {
            float sum = 0.0f;
            for (int k = 0; k < kTapsPerPhase; ++k)
                sum += h[(size_t) k] * window[kTapsPerPhase - 1 - k];
            peak = std::max (peak, std::abs (sum));
        }
    }
    position = (position + 1) % kTapsPerPhase;
    return peak;
}
} // namespace kz
