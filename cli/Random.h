#pragma once

#include <cstdint>
#include <limits>

namespace kz::cli
{
// A small deterministic random number generator: a 48-bit linear congruential generator (the
// constants of drand48). It gives for a seed exactly the numbers juce::Random gives, with which the
// demo programme was first generated, so the programme keeps its bytes.
class Random
{
public:
    explicit Random (std::int64_t seed) : state ((std::uint64_t) seed) {}

    // Any int.
    int nextInt()
    {
        state = (state * 0x5deece66dULL + 11) & 0xffffffffffffULL;
        return (int) (std::uint32_t) (state >> 16);
    }

    // 0 ... maxValue - 1.
    int nextInt (int maxValue) { return (int) (((std::uint64_t) (std::uint32_t) nextInt() * (std::uint64_t) maxValue) >> 32); }

    // [0, 1).
    double nextDouble() { return (double) (std::uint32_t) nextInt() / ((double) std::numeric_limits<std::uint32_t>::max() + 1.0); }

    // [0, 1).
    float nextFloat()
    {
        const float result = (float) (std::uint32_t) nextInt() / ((float) std::numeric_limits<std::uint32_t>::max() + 1.0f);
        return result == 1.0f ? 1.0f - std::numeric_limits<float>::epsilon() : result;
    }

private:
    std::uint64_t state;
};
} // namespace kz::cli
