#include "speech/Resampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace kz::speech
{
namespace
{
constexpr int kMaxPhases = 1024;
constexpr double kKaiserBeta = 8.6; // about 86 dB stopband attenuation
constexpr double kPi = 3.14159265358979323846;

// The zeroth-order modified Bessel function of the first kind, by its series.
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}
} // namespace

Resampler::Resampler (int inRate, int outRate, int zeroCrossings)
    : inputRate (inRate), outputRate (outRate)
{
    if (inRate <= 0 || outRate <= 0 || zeroCrossings <= 0)
        throw std::invalid_argument ("resampler rates must be positive");
    const auto g = std::gcd (inRate, outRate);
    up = outRate / g;
    down = inRate / g;
    phases = (int) std::min<std::int64_t> (up, kMaxPhases);

    const double lower = std::min (inRate, outRate);
    const double cutoff = 0.45 * lower / inRate; // cycles per input sample
    taps = 2 * (int) std::ceil (zeroCrossings * (double) inRate / lower);
    const int half = taps / 2;

    kernel.resize ((std::size_t) phases * (std::size_t) taps);
    for (int p = 0; p < phases; ++p)
    {
        const double fraction = (double) p / phases;
        double sum = 0.0;
        std::vector<double> row ((std::size_t) taps);
        for (int r = 0; r < taps; ++r)
        {
            const double x = fraction + half - 1 - r; // input samples between the output's time and tap r
            const double sinc = x == 0.0 ? 1.0 : std::sin (2.0 * kPi * cutoff * x) / (2.0 * kPi * cutoff * x);
            const double w = x / half;
            const double window = std::abs (w) >= 1.0 ? 0.0 : besselI0 (kKaiserBeta * std::sqrt (1.0 - w * w)) / besselI0 (kKaiserBeta);
            row[(std::size_t) r] = 2.0 * cutoff * sinc * window;
            sum += row[(std::size_t) r];
        }
        // Each phase passes a constant unchanged.
        for (int r = 0; r < taps; ++r)
            kernel[(std::size_t) (p * taps + r)] = (float) (row[(std::size_t) r] / sum);
    }
    history.assign (2 * (std::size_t) taps, 0.0f);
    reset();
}

void Resampler::reset() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
    at = 0;
    received = 0;
    cycleStart = 0;
    inCycle = 0;
    schedule();
}

void Resampler::schedule() noexcept
{
    // The next output lies at input position cycleStart + inCycle × down / up (every `up` outputs
    // the position moves by exactly `down` inputs), rounded to the nearest of `phases` steps.
    const std::int64_t q = (inCycle * down * phases + up / 2) / up;
    nextNeeds = cycleStart + q / phases + taps / 2 + 1;
    nextPhase = (int) (q % phases);
}

float Resampler::next() noexcept
{
    // The history's last `taps` inputs are exactly the ones this output reads.
    const float* x = history.data() + at;
    const float* h = kernel.data() + (std::size_t) nextPhase * (std::size_t) taps;
    float sum[8] = {};
    int r = 0;
    for (; r + 8 <= taps; r += 8)
        for (int l = 0; l < 8; ++l)
            sum[l] += h[r + l] * x[r + l];
    for (; r < taps; ++r)
        sum[0] += h[r] * x[r];
    if (++inCycle == up)
    {
        inCycle = 0;
        cycleStart += down;
    }
    schedule();
    return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}
} // namespace kz::speech
