#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace kz
{
// What the engine publishes for display. Only the audio thread stores; any other thread may load
// at any time, one whole element at a time, without a lock.
struct Readouts
{
    // One history entry every kTickSeconds of audio (the graph's and the command line's clock),
    // every tickSamplesAt (rate) samples; kHistorySize of them hold 30 s.
    static constexpr double kTickSeconds = 0.05;
    static constexpr int kHistorySize = 600;
    static int tickSamplesAt (double rate) noexcept { return (int) (rate * kTickSeconds); }

    std::atomic<float> gainDb { 0.0f };    // smoothed rider gain in dB, stored once per block
    std::atomic<float> outLufs { -70.0f }; // output short-term loudness, stored once per block

    // Input and output momentary loudness (LUFS), rider gain (dB) and limiter gain reduction
    // (positive dB, 0 ... 60) of each tick.
    std::array<std::atomic<float>, kHistorySize> histIn {}, histOut {}, histGain {}, histLimit {};
    std::atomic<int> histPos { 0 }; // next entry to write, which is also the oldest

    // Calls take (input, output, gain, limit) for count entries of the history from ring position
    // from on, oldest first (count up to kHistorySize: the whole ring).
    template <typename Take>
    void forEachEntry (int from, int count, Take&& take) const
    {
        for (int k = 0; k < count; ++k)
        {
            const auto at = (std::size_t) ((from + k) % kHistorySize);
            take (histIn[at].load (std::memory_order_relaxed), histOut[at].load (std::memory_order_relaxed),
                  histGain[at].load (std::memory_order_relaxed), histLimit[at].load (std::memory_order_relaxed));
        }
    }
};
} // namespace kz
