#pragma once

#include <cstdint>
#include <limits>

namespace kz::test
{
// A deterministic generator for test signals and block sizes: drand48's 48-bit linear congruential
// generator, the one juce::Random also uses, so that the tests draw the values they drew from it
// before they stopped linking JUCE, on every run and every platform.
class Random
{
public:
    explicit Random (long long seed) noexcept : state ((std::uint64_t) seed) {}

    // 0 ... bound - 1 (bound > 0).
    int nextInt (int bound) noexcept { return (int) (((std::uint64_t) nextBits() * (std::uint64_t) bound) >> 32); }

    // 0 ... 1, never 1.
    float nextFloat() noexcept
    {
        const float f = (float) nextBits() / 4294967296.0f;
        return f < 1.0f ? f : 1.0f - std::numeric_limits<float>::epsilon();
    }

private:
    // The top 32 of the 48 state bits.
    std::uint32_t nextBits() noexcept
    {
        state = (state * 0x5DEECE66Dull + 11) & ((std::uint64_t (1) << 48) - 1);
        return (std::uint32_t) (state >> 16);
    }

    std::uint64_t state;
};
} // namespace kz::test
