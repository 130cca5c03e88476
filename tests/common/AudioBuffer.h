#pragma once

#include "cli/AudioBuffer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kz::test
{
// The tests' planar audio, the one buffer they make, read and feed the engine, the meters and
// the files with: a block of samples per channel and the array of channel pointers
// kz::Engine::process takes. Shrinking keeps the storage, so a buffer sized once for the largest
// block does not allocate again. Its accessors are named as JUCE's buffer names them (the engine's
// tests were written with it) and as kz-loudness's own buffer does (the command line's tests).
class AudioBuffer
{
public:
    explicit AudioBuffer (int numChannels = 0, int numSamples = 0) { setSize (numChannels, numSamples); }

    // A copy of audio that kz-loudness made (a generated programme).
    AudioBuffer (const cli::AudioBuffer& audio) : AudioBuffer (audio.channels(), audio.frames())
    {
        for (int c = 0; c < audio.channels(); ++c)
            std::copy_n (audio.channel (c), audio.frames(), getWritePointer (c));
    }

    AudioBuffer (const AudioBuffer& other) : data (other.data), length (other.length) { pointAtChannels(); }
    AudioBuffer& operator= (const AudioBuffer& other)
    {
        data = other.data;
        length = other.length;
        pointAtChannels();
        return *this;
    }
    AudioBuffer (AudioBuffer&&) noexcept = default;
    AudioBuffer& operator= (AudioBuffer&&) noexcept = default;

    // The samples' values are left as they were, new ones 0.
    void setSize (int numChannels, int numSamples)
    {
        data.resize ((size_t) numChannels);
        for (auto& channel : data)
            channel.resize ((size_t) numSamples);
        length = numSamples;
        pointAtChannels();
    }

    int getNumChannels() const noexcept { return (int) data.size(); }
    int getNumSamples() const noexcept { return length; }

    float getSample (int channel, int i) const { return data[(size_t) channel][(size_t) i]; }
    void setSample (int channel, int i, float value) { data[(size_t) channel][(size_t) i] = value; }

    const float* getReadPointer (int channel) const noexcept { return pointers[(size_t) channel]; }
    float* getWritePointer (int channel) noexcept { return pointers[(size_t) channel]; }
    const float* const* getArrayOfReadPointers() const noexcept { return pointers.data(); }
    float* const* getArrayOfWritePointers() noexcept { return pointers.data(); }

    int channels() const noexcept { return getNumChannels(); }
    int frames() const noexcept { return getNumSamples(); }
    float* channel (int c) noexcept { return getWritePointer (c); }
    const float* channel (int c) const noexcept { return getReadPointer (c); }
    float* const* channelPointers() noexcept { return getArrayOfWritePointers(); }
    const float* const* channelPointers() const noexcept { return getArrayOfReadPointers(); }

    // The largest magnitude of num samples of a channel from start on.
    float getMagnitude (int channel, int start, int num) const
    {
        float peak = 0.0f;
        for (int i = start; i < start + num; ++i)
            peak = std::max (peak, std::abs (getSample (channel, i)));
        return peak;
    }

private:
    void pointAtChannels()
    {
        pointers.resize (data.size());
        for (size_t c = 0; c < data.size(); ++c)
            pointers[c] = data[c].data();
    }

    std::vector<std::vector<float>> data;
    std::vector<float*> pointers; // into data
    int length = 0;
};
} // namespace kz::test
