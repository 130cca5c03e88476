#pragma once

#include <array>
#include <atomic>

namespace kz
{
// What the engine publishes for display. Only the audio thread stores; any other thread may load
// at any time, one whole element at a time, without a lock.
struct Readouts
{
    static constexpr int kHistorySize = 600; // 30 s, one entry every 50 ms of audio

    std::atomic<float> gainDb { 0.0f };    // smoothed rider gain in dB, stored once per block
    std::atomic<float> outLufs { -70.0f }; // output short-term loudness, stored once per block

    // Input and output momentary loudness (LUFS), rider gain (dB) and limiter gain reduction
    // (positive dB, 0 ... 60) of each 50 ms tick.
    std::array<std::atomic<float>, kHistorySize> histIn {}, histOut {}, histGain {}, histLimit {};
    std::atomic<int> histPos { 0 }; // next entry to write, which is also the oldest
};
} // namespace kz
