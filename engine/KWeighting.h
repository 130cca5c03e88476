#pragma once

#include <cmath>

// Float vectors where a * b + c is always two roundings, scalar or vector: x86 with SSE2 and no
// FMA, as the build targets. Where a compiler may fuse them (ARM, x86 built for FMA), the pair
// stays two scalar chains of KWeighting, whose roundings are then the compiler's to choose.
#if (defined(__SSE2__) || defined(_M_X64)) && ! defined(__FMA__)
    #include <emmintrin.h>
    #define KZ_K_WEIGHTING_SSE 1
#endif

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

// Two channels' K-weighting side by side, for the loop of two channels: where the processor has
// vectors of four floats, both chains run in two lanes of one, each lane taking exactly the
// operations, in the order, that KWeighting::process takes, so the results are the same to the
// bit; elsewhere they are two KWeightings. Loaded from two chains and stored back into them.
class KWeightingPair
{
public:
    KWeightingPair (const KWeighting& first, const KWeighting& second) noexcept
    {
#if KZ_K_WEIGHTING_SSE
        load (shelf, first.shelf, second.shelf);
        load (highPass, first.highPass, second.highPass);
#else
        chains[0] = first;
        chains[1] = second;
#endif
    }

    void storeInto (KWeighting& first, KWeighting& second) const noexcept
    {
#if KZ_K_WEIGHTING_SSE
        store (shelf, first.shelf, second.shelf);
        store (highPass, first.highPass, second.highPass);
#else
        first = chains[0];
        second = chains[1];
#endif
    }

    // Weights one sample of each channel; returns the sum of their squares, z0 × z0 + z1 × z1.
    float power (float x0, float x1) noexcept
    {
#if KZ_K_WEIGHTING_SSE
        const __m128 z = process (highPass, process (shelf, _mm_unpacklo_ps (_mm_set_ss (x0), _mm_set_ss (x1))));
        const __m128 squares = _mm_mul_ps (z, z);
        return _mm_cvtss_f32 (_mm_add_ss (squares, _mm_shuffle_ps (squares, squares, 1)));
#else
        const float z0 = chains[0].process (x0), z1 = chains[1].process (x1);
        return z0 * z0 + z1 * z1;
#endif
    }

private:
#if KZ_K_WEIGHTING_SSE
    struct Lanes
    {
        __m128 b0, b1, b2, a1, a2, s1, s2;
    };

    static __m128 pair (float a, float b) noexcept { return _mm_setr_ps (a, b, 0.0f, 0.0f); }

    static void load (Lanes& l, const Biquad& a, const Biquad& b) noexcept
    {
        l = { pair (a.b0, b.b0), pair (a.b1, b.b1), pair (a.b2, b.b2), pair (a.a1, b.a1), pair (a.a2, b.a2), pair (a.s1, b.s1), pair (a.s2, b.s2) };
    }

    static void store (const Lanes& l, Biquad& a, Biquad& b) noexcept
    {
        alignas (16) float s1[4], s2[4];
        _mm_store_ps (s1, l.s1);
        _mm_store_ps (s2, l.s2);
        a.s1 = s1[0];
        b.s1 = s1[1];
        a.s2 = s2[0];
        b.s2 = s2[1];
    }

    // Biquad::process in each lane.
    static __m128 process (Lanes& l, __m128 x) noexcept
    {
        const __m128 y = _mm_add_ps (_mm_mul_ps (l.b0, x), l.s1);
        l.s1 = _mm_add_ps (_mm_sub_ps (_mm_mul_ps (l.b1, x), _mm_mul_ps (l.a1, y)), l.s2);
        l.s2 = _mm_sub_ps (_mm_mul_ps (l.b2, x), _mm_mul_ps (l.a2, y));
        return y;
    }

    Lanes shelf, highPass;
#else
    KWeighting chains[2];
#endif
};

// Coefficients for sample rate fs, computed in double precision and stored as float; states 0.
KWeighting makeKWeighting (double fs);

// 10 * log10 (ms + 1e-12) - 0.691, the loudness of a K-weighted mean square.
inline float loudnessOf (float meanSquare) noexcept { return 10.0f * std::log10 (meanSquare + 1e-12f) - 0.691f; }
inline float loudnessOf (double meanSquare) noexcept { return loudnessOf ((float) meanSquare); }
} // namespace kz
