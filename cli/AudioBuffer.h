#pragma once

#include <cstddef>
#include <vector>

namespace kz::cli
{
// Planar float audio, as the engine and the meters take it: each channel's samples in a block of
// their own, all channels the same length. A new buffer is silent.
class AudioBuffer
{
public:
    AudioBuffer() = default;
    AudioBuffer (int channels, int frames) : samples ((std::size_t) channels, std::vector<float> ((std::size_t) frames, 0.0f)) { point(); }

    AudioBuffer (const AudioBuffer& other) : samples (other.samples) { point(); }
    AudioBuffer& operator= (const AudioBuffer& other)
    {
        samples = other.samples;
        point();
        return *this;
    }
    // Moving keeps every channel's block where it is, so the pointers stay valid.
    AudioBuffer (AudioBuffer&&) noexcept = default;
    AudioBuffer& operator= (AudioBuffer&&) noexcept = default;

    int channels() const { return (int) samples.size(); }
    int frames() const { return samples.empty() ? 0 : (int) samples.front().size(); }

    float* channel (int c) { return samples[(std::size_t) c].data(); }
    const float* channel (int c) const { return samples[(std::size_t) c].data(); }

    // Every channel's first sample, as the engine takes them.
    float* const* channelPointers() { return pointers.data(); }
    const float* const* channelPointers() const { return pointers.data(); }

    // Keeps the first frames (a longer buffer gets silence at the end).
    void setFrames (int frames)
    {
        for (auto& s : samples)
            s.resize ((std::size_t) frames, 0.0f);
        point();
    }

private:
    void point()
    {
        pointers.clear();
        for (auto& s : samples)
            pointers.push_back (s.data());
    }

    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
};
} // namespace kz::cli
