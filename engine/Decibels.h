#pragma once

#include <cmath>

namespace kz
{
// 10^x in single precision: the C library's exp10f where it has one (glibc's and Apple's, the same
// function under another name), else powf, which agrees with it but for one float step on about
// two arguments in ten million.
inline float exp10Of (float x) noexcept
{
#if defined(__GLIBC__)
    return ::exp10f (x);
#elif defined(__APPLE__)
    return __exp10f (x);
#else
    return std::pow (10.0f, x);
#endif
}

// Decibels to a gain factor; -100 dB and below is silence.
inline float decibelsToGain (float dB) noexcept { return dB > -100.0f ? exp10Of (dB * 0.05f) : 0.0f; }
} // namespace kz
