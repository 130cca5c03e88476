#pragma once

#include <cmath>
#include <functional>

namespace kz::test
{
constexpr double kTwoPi = 6.283185307179586;

// A test signal: the sample of a channel at an absolute sample index.
using Signal = std::function<float (int channel, long long index)>;

// A sine of the given peak amplitude and frequency at sample rate fs, the same on every channel.
inline Signal sine (double amplitude, double hz, double fs)
{
    return [=] (int, long long i) { return (float) (amplitude * std::sin (kTwoPi * hz * (double) i / fs)); };
}

inline Signal silence()
{
    return [] (int, long long) { return 0.0f; };
}

// Peak amplitude of a 1 kHz sine that reads the given loudness on both channels of a stereo bus.
inline double stereoSineAmplitudeFor (double lufs) { return std::pow (10.0, (lufs + 0.0426) / 20.0); }

// The gain factor of a level in decibels.
inline double gainOfDecibels (double dB) { return std::pow (10.0, dB / 20.0); }
} // namespace kz::test
