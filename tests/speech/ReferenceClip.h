#pragma once

// The 16 kHz clip the forward pass is compared on with the original model's probabilities
// (data/silero-v5-reference.txt, computed once by tools/silero_reference.js with ONNX Runtime).
// Made only of exact operations on integers, so that it is the same bit for bit everywhere: a
// recorded prompt (8 kHz, 16 bit) doubled in rate by averaging neighbours, then noise from a
// linear congruential generator, then the prompt's first seconds over that noise.
#include "Material.h"

#include <cstdint>
#include <vector>

namespace kz::test
{
inline std::vector<float> referenceClip()
{
    const auto prompt = readPrompt ("demo-congrats");
    if (prompt.channels.empty())
        return {};
    const auto& s = prompt.channels[0]; // libsndfile scales 16-bit samples by 1/32768: exact in float
    std::vector<float> clip;
    for (size_t i = 0; i < s.size(); ++i)
    {
        clip.push_back (s[i]);
        clip.push_back (i + 1 < s.size() ? (s[i] + s[i + 1]) * 0.5f : s[i] * 0.5f);
    }
    std::uint32_t state = 12345;
    const auto noise = [&state]
    {
        state = state * 1664525u + 1013904223u;
        return (float) ((std::int32_t) (state >> 16) - 32768) / 327680.0f; // ±0.1
    };
    for (int i = 0; i < 4 * 16000; ++i)
        clip.push_back (noise());
    for (size_t i = 0; i < 8 * 16000 && i < s.size() * 2; ++i)
        clip.push_back (clip[i] + noise());
    return clip;
}
} // namespace kz::test
