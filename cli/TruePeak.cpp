#include "cli/TruePeak.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2_MATH__) || defined(_M_X64)
#include <xmmintrin.h>
#define KZ_HAS_MXCSR 1
#endif

namespace kzcli
{
namespace
{
// As libebur128 does while it filters: results too small for a float become zero (flush to zero).
struct FlushToZero
{
#ifdef KZ_HAS_MXCSR
    FlushToZero() : saved (_mm_getcsr()) { _mm_setcsr (saved | _MM_FLUSH_ZERO_ON); }
    ~FlushToZero() { _mm_setcsr (saved); }
    unsigned int saved;
#endif
};
} // namespace

Ebur128TruePeak::Ebur128TruePeak (int channels, double sampleRate)
{
    // libebur128's choice of factor and its filter design, expression for expression, so that the
    // coefficients are the same doubles.
    const unsigned int factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 0;
    if (factor == 0)
        return;
    constexpr unsigned int taps = 49;
    constexpr double almostZero = 0.000001;
    phases.resize (factor);
    for (unsigned int j = 0; j < taps; ++j)
    {
        const double m = (double) j - (double) (taps - 1) / 2.0;
        double c = 1.0;
        if (std::fabs (m) > almostZero)
            c = std::sin (m * M_PI / factor) / (m * M_PI / factor);
        c *= 0.5 * (1 - std::cos (2 * M_PI * j / (taps - 1)));
        if (std::fabs (c) > almostZero)
        {
            phases[j % factor].coefficients.push_back (c);
            phases[j % factor].delays.push_back ((int) (j / factor));
        }
    }
    historyFrames = (int) ((taps + factor - 1) / factor) - 1;
    samples.assign ((size_t) channels, std::vector<float> ((size_t) (historyFrames + kPieceFrames), 0.0f));
    sums.resize (kPieceFrames);
}

void Ebur128TruePeak::add (const float* const* channels, int n)
{
    if (phases.empty())
        return;
    const FlushToZero flush;
    for (size_t c = 0; c < samples.size(); ++c)
        for (int done = 0; done < n; done += kPieceFrames)
            addPiece ((int) c, channels[c] + done, std::min (kPieceFrames, n - done));
}

void Ebur128TruePeak::addPiece (int channel, const float* in, int n)
{
    auto& buffer = samples[(size_t) channel];
    float* const newest = buffer.data() + historyFrames;
    std::copy (in, in + n, newest);

    double peak = highest;
    for (const auto& phase : phases)
    {
        // Output i is the sum over the phase's taps, in libebur128's order, of sample i - delay
        // times the tap's coefficient, in double precision; then rounded to a float. (libebur128
        // starts each sum at 0.0; starting at the first product differs only in the sign of a zero.)
        double* const sum = sums.data();
        const float* x = newest - phase.delays[0];
        double k = phase.coefficients[0];
        for (int i = 0; i < n; ++i)
            sum[i] = (double) x[i] * k;
        for (size_t t = 1; t < phase.coefficients.size(); ++t)
        {
            x = newest - phase.delays[t];
            k = phase.coefficients[t];
            for (int i = 0; i < n; ++i)
                sum[i] += (double) x[i] * k;
        }
        for (int i = 0; i < n; ++i)
        {
            const double v = std::fabs ((double) (float) sum[i]);
            if (v > peak) // as libebur128 compares: a NaN never counts
                peak = v;
        }
    }
    highest = peak;

    // The last frames become the next piece's history.
    std::copy (newest + n - historyFrames, newest + n, buffer.data());
}
} // namespace kzcli
