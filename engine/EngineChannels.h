#pragma once

#include <array>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace kz
{
// The most channels the engine processes: a file of 7.1 and anything smaller.
inline constexpr int kMostChannels = 8;

// The channels the engine processes and what each weighs in the loudness, fixed at prepare.
//
// The loudness is that of ITU-R BS.1770: the K-weighted power summed over the channels, each
// multiplied by its weight. Every processed channel gets the same rider gain and the same linked
// limiter gain, whatever its weight, and keeps its place in the buffer.
//
// The default is the plug-in's: channels 0 and 1 (as many of them as a buffer has), weight 1, and
// any further channels of a buffer cleared. A file gives its channels with their weights.
struct EngineChannels
{
    // BS.1770's weights by a channel's role.
    static constexpr float kFrontWeight = 1.0f;    // left, right, centre, mono, a channel without a role
    static constexpr float kSurroundWeight = 1.41f; // left and right surround (about +1.5 dB)
    static constexpr float kLfeWeight = 0.0f;       // left out of the loudness, still gained and limited
    static constexpr float kDualMonoWeight = 2.0f;  // one channel heard on two speakers (+3 dB)

    int count = 2; // channels processed, 1 ... kMostChannels; those of a buffer past them are cleared
    std::array<float, kMostChannels> weights { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };

    // numChannels channels, channel c of weight channelWeights[c]. Throws std::invalid_argument
    // for fewer than 1 or more than kMostChannels, or a weight that is negative or not finite.
    static EngineChannels withWeights (const float* channelWeights, int numChannels)
    {
        EngineChannels channels;
        channels.count = numChannels;
        for (int c = 0; c < numChannels && c < kMostChannels; ++c)
            channels.weights[(size_t) c] = channelWeights[c];
        channels.check();
        return channels;
    }

    static EngineChannels withWeights (std::initializer_list<float> channelWeights)
    {
        return withWeights (channelWeights.begin(), (int) channelWeights.size());
    }

    // Throws std::invalid_argument unless count and the weights it covers are usable.
    void check() const
    {
        if (count < 1 || count > kMostChannels)
            throw std::invalid_argument ("the engine processes 1 to 8 channels");
        for (int c = 0; c < count; ++c)
            if (! std::isfinite (weights[(size_t) c]) || weights[(size_t) c] < 0.0f)
                throw std::invalid_argument ("a channel's loudness weight must be a finite number of 0 or more");
    }

    // One or two channels of weight 1: the plug-in's own loudness, summed without weights.
    bool isUnweighted() const noexcept
    {
        if (count > 2)
            return false;
        for (int c = 0; c < count; ++c)
            if (weights[(size_t) c] != 1.0f)
                return false;
        return true;
    }
};
} // namespace kz
