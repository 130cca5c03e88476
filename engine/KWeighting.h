#pragma once

#include <cmath>

namespace kz
{
// One second-order section in transposed direct form II, single precision.
struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    float process (float x) noexcept
    {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// BS.1770 K-weighting: high-frequency shelf, then the revised low-frequency B-curve. A
// default-made one passes the signal unchanged.
struct KWeighting
{
    Biquad shelf, highPass;

    float process (float x) noexcept { return highPass.process (shelf.process (x)); }
};

// Coefficients for sample rate fs, computed in double precision and stored as float; states 0.
KWeighting makeKWeighting (double fs);

// 10 * log10 (ms + 1e-12) - 0.691, the loudness of a K-weighted mean square.
inline float loudnessOf (float meanSquare) noexcept { return 10.0f * std::log10 (meanSquare + 1e-12f) - 0.691f; }
inline float loudnessOf (double meanSquare) noexcept { return loudnessOf ((float) meanSquare); }
} // namespace kz
