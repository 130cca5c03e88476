#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kz::test
{
// The true peak the tests judge true-peak figures by: the signal reconstructed at 16 points per
// sample interval by a windowed sinc (a Kaiser window, beta 8, reaching 32 samples each side, each
// phase scaled to sum to 1), every point summed directly in double precision. It shares no code
// with the product's estimate and skips no point that could raise the peak: a stretch is passed
// over only where no point there can exceed the largest found so far (its samples' largest times
// the largest sum of a phase's coefficients' magnitudes).
class TruePeakReference
{
public:
    static constexpr int kPoints = 16, kReach = 32;

    TruePeakReference()
    {
        const auto bessel = [] (double x)
        {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 300; ++k)
            {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        constexpr double pi = 3.14159265358979323846, beta = 8.0;
        for (int p = 0; p < kPoints; ++p)
        {
            double sum = 0.0, magnitudes = 0.0;
            for (int d = 1 - kReach; d <= kReach; ++d)
            {
                const double t = (double) d - (double) p / kPoints; // from the point to sample n + d
                double c = 0.0;
                if (std::abs (t) < kReach)
                {
                    const double r = t / kReach;
                    c = (t == 0.0 ? 1.0 : std::sin (pi * t) / (pi * t)) * bessel (beta * std::sqrt (1.0 - r * r)) / bessel (beta);
                }
                kernel[p][d + kReach - 1] = c;
                sum += c;
            }
            for (auto& c : kernel[p])
                magnitudes += std::abs (c /= sum);
            bound = std::max (bound, magnitudes);
        }
        bound *= 1.0 + 1e-9;
    }

    // The largest magnitude of the reconstruction of any of the channels (as a gain factor), from
    // channels[c][0 ... frames - 1] with silence before and after. Inside only: between the
    // samples whose every point the given samples alone make (an excerpt cut out of a longer
    // signal, whose edges the silence around would ring).
    double peakOf (const std::vector<const float*>& channels, std::size_t frames, bool insideOnly = false) const
    {
        double peak = 0.0;
        const auto n = (long long) frames;
        const long long from = insideOnly ? kReach - 1 : -kReach, to = insideOnly ? n - kReach : n + kReach;
        std::vector<double> padded ((size_t) (n + 4 * kReach));
        for (const float* x : channels)
        {
            // x[i] at padded[i + 2 × kReach], silence around.
            for (long long i = 0; i < (long long) padded.size(); ++i)
                padded[(size_t) i] = i >= 2 * kReach && i < n + 2 * kReach ? (double) x[i - 2 * kReach] : 0.0;
            const auto at = [&] (long long i) { return padded[(size_t) (i + 2 * kReach)]; };
            // The largest magnitude of x[i + 1 - kReach ... i + kReach], kept as i advances.
            std::deque<std::pair<long long, double>> window;
            const auto push = [&] (long long i)
            {
                const double v = std::abs (at (i));
                while (! window.empty() && window.back().second <= v)
                    window.pop_back();
                window.emplace_back (i, v);
            };
            // Every interval a point of which the samples reach, from before the first to after
            // the last.
            for (long long i = from + 1 - kReach; i < from + kReach; ++i)
                push (i);
            for (long long i = from; i < to; ++i)
            {
                push (i + kReach);
                while (window.front().first < i + 1 - kReach)
                    window.pop_front();
                if (window.front().second * bound <= peak)
                    continue;
                const double* first = &padded[(size_t) (i + 1 - kReach + 2 * kReach)]; // x[i + 1 - kReach]
                for (int p = 0; p < kPoints; ++p)
                {
                    double y = 0.0;
                    for (int d = 0; d < 2 * kReach; ++d)
                        y += kernel[p][d] * first[d];
                    peak = std::max (peak, std::abs (y));
                }
            }
        }
        return peak;
    }

    static double decibels (double gain) { return gain > 0.0 ? 20.0 * std::log10 (gain) : -HUGE_VAL; }

private:
    double kernel[kPoints][2 * kReach] {};
    double bound = 0.0;
};
} // namespace kz::test
