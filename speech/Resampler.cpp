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

Resampler::Resampler (int inRate, int outRate, int zeroCrossings, double cutoffOfLowerRate)
    : inputRate (inRate), outputRate (outRate), kernelTimes (rowsTimesColumns())
{
    if (inRate <= 0 || outRate <= 0 || zeroCrossings <= 0 || ! (cutoffOfLowerRate > 0.0 && cutoffOfLowerRate < 0.5))
        throw std::invalid_argument ("resampler rates must be positive");
    const auto g = std::gcd (inRate, outRate);
    up = outRate / g;
    down = inRate / g;
    phases = (int) std::min<std::int64_t> (up, kMaxPhases);

    const double lower = std::min (inRate, outRate);
    const double cutoff = cutoffOfLowerRate * lower / inRate; // cycles per input sample
    taps = roundUpToLanes (2 * (int) std::ceil (zeroCrossings * (double) inRate / lower));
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
    position = 0;
    numerator = 0;
    advance();
}

void Resampler::advance() noexcept
{
    // The phase: the fraction of the position in 1 / phases steps, rounded to the nearest (exact
    // when phases == up).
    std::int64_t floor = position;
    std::int64_t phase = phases == up ? numerator : (numerator * phases + up / 2) / up;
    if (phase == phases)
    {
        ++floor;
        phase = 0;
    }
    nextNeeds = floor + taps / 2 + 1;
    nextPhase = (int) phase;
}

float Resampler::next() noexcept
{
    // The history's last `taps` inputs are exactly the ones this output reads.
    float y;
    kernelTimes (kernel.data() + (std::size_t) nextPhase * (std::size_t) taps, nullptr, 1, taps, history.data() + at, 1, &y);
    // The next output lies down / up inputs further on.
    position += down / up;
    numerator += down % up;
    if (numerator >= up)
    {
        numerator -= up;
        ++position;
    }
    advance();
    return y;
}
} // namespace kz::speech
