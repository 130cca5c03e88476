#include "engine/TruePeakDetector.h"

#include <algorithm>
#include <cmath>

namespace kz
{
void TruePeakDetector::prepare (int channelCount, double sampleRate)
{
    // libebur128's interpolator: h[j] = sinc ((j - 24) / factor) × Hann window, j = 0 … 48. The
    // taps at multiples of factor from the centre, but the centre itself, are zero but for
    // rounding (sin (kπ) in double), so phase 0 is the sample to within that rounding.
    phaseCount = factorFor (sampleRate);
    tapsPerPhase = (kTaps + phaseCount - 1) / phaseCount;
    phases.assign ((size_t) (phaseCount * tapsPerPhase), 0.0f);
    constexpr double pi = 3.14159265358979323846;
    for (int j = 0; j < kTaps; ++j)
    {
        const double m = (double) j - (kTaps - 1) / 2.0;
        double c = 1.0;
        if (std::abs (m) > 1.0e-6)
            c = std::sin (m * pi / phaseCount) / (m * pi / phaseCount);
        c *= 0.5 * (1.0 - std::cos (2.0 * pi * j / (kTaps - 1)));
        phases[(size_t) ((j % phaseCount) * tapsPerPhase + j / phaseCount)] = (float) c;
    }

    numChannels = std::max (1, channelCount);
    history.assign ((size_t) (numChannels * 2 * tapsPerPhase), 0.0f);
    position = 0;
}

void TruePeakDetector::reset()
{
    std::fill (history.begin(), history.end(), 0.0f);
    position = 0;
}

float TruePeakDetector::process (const float* frame)
{
    const int taps = tapsPerPhase;
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
    {
        // The newest sample at window[taps - 1], the oldest at window[0].
        float* ring = history.data() + (size_t) (c * 2 * taps);
        ring[position] = ring[position + taps] = frame[c];
        const float* window = ring + position + 1;

        for (int p = 0; p < phaseCount; ++p)
        {
            const float* h = phases.data() + (size_t) (p * taps);
            float sum = 0.0f;
            for (int k = 0; k < taps; ++k)
                sum += h[k] * window[taps - 1 - k];
            peak = std::max (peak, std::abs (sum));
        }
    }
    if (++position == taps)
        position = 0;
    return peak;
}
} // namespace kz
