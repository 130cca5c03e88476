#pragma once

#include "speech/Resampler.h"
#include "speech/SileroVad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kz::speech
{
// A sample that is not a number, infinite or beyond ±100 (+40 dBFS) counts as silence, as the
// engine takes it: one such sample would otherwise stay in the filters' and the model's state.
inline float usable (float x) noexcept { return std::abs (x) <= 100.0f ? x : 0.0f; }

// Tells speech from everything else, 100 ms at a time, in audio at any rate with any number of
// channels. The channels are mixed to mono, resampled to 16 kHz and run through Silero VAD v5
// (SileroVad) in windows of 32 ms. A 100 ms block is speech when most of the windows in the 400 ms
// that end with it (the BS.1770 gating block ending there) reach the threshold, or when one of the
// few blocks before it was: a hangover that bridges the gaps between words.
//
// Blocks are frames [b × blockFrames(), (b + 1) × blockFrames()) of the input, blockFrames() being
// 100 ms rounded to whole frames as BS.1770 meters round it. A block's flag is known a little after
// the block has been fed (the resampler looks 1 ms ahead and a model window spans 32 ms); finish()
// settles every complete block. Allocates only when made: process() and finish() never do.
// Samples that are not usable() count as silence.
class SpeechDetector
{
public:
    struct Settings
    {
        float threshold = 0.5f;  // a model window whose probability reaches this is speech
        int majorityBlocks = 4;  // a block is voiced when most windows of the last this many blocks are speech
        int hangoverBlocks = 3;  // blocks that stay speech after the last voiced one
    };

    SpeechDetector (int channels, double sampleRate) : SpeechDetector (channels, sampleRate, Settings {}) {}
    SpeechDetector (int channels, double sampleRate, Settings settings);

    // Frames start ... start + frames of each channel (planar). For every block whose flag becomes
    // known, in order, calls decided (long long block, bool speech).
    template <typename Decided>
    void process (const float* const* channels, int start, int frames, Decided&& decided)
    {
        while (frames > 0)
        {
            const int now = frames < kChunk ? frames : kChunk;
            feed (channels, start, now);
            start += now;
            frames -= now;
            hand (decided);
        }
    }

    // After the last frames: settles every complete block (a last incomplete block is dropped, as
    // BS.1770 meters drop it).
    template <typename Decided>
    void finish (Decided&& decided)
    {
        settle();
        hand (decided);
    }

    int blockFrames() const { return framesPerBlock; }
    // 100 ms at sampleRate, rounded to whole frames.
    static int blockFramesAt (double sampleRate) { return std::max (1, (int) std::lround (sampleRate * 0.1)); }
    std::int64_t blocksDecided() const { return decidedBlocks; }
    // The model's probabilities so far, for measurements and tests: windows counted and the last one.
    std::int64_t windows() const { return windowsRun; }
    float lastProbability() const { return probability; }

    // Starts again, as if new.
    void reset() noexcept;

private:
    static constexpr int kRate = 16000;
    static constexpr int kChunk = 2048;        // frames fed at a time; fewer than one block's decisions each
    static constexpr int kMaxBlocksAhead = 64; // majority window (and decisions waiting to be handed)

    void feed (const float* const* channels, int start, int frames) noexcept;
    void settle() noexcept;
    void addSample (float x) noexcept;
    void runWindow() noexcept;
    void closeBlocksBefore (std::int64_t windowEnd) noexcept;
    void decide() noexcept;
    std::int64_t blockEnd (std::int64_t block) const noexcept; // in 16 kHz samples

    template <typename Decided>
    void hand (Decided& decided)
    {
        for (; handed < decidedBlocks; ++handed)
            decided (handed, flags[(std::size_t) (handed % kMaxBlocksAhead)] != 0);
    }

    const int numChannels;
    const std::int64_t inputRate;
    const int framesPerBlock;
    const Settings settings;
    Resampler resampler;
    SileroVad model;
    std::vector<float> resampled; // one push's outputs
    std::array<float, SileroVad::kWindow> window {};
    int windowFill = 0;

    std::int64_t framesIn = 0;       // input frames fed
    std::int64_t samplesOut = 0;     // 16 kHz samples made
    std::int64_t windowsRun = 0;
    float probability = 0.0f;

    // Per block: its model windows (those ending inside it) and how many of them are speech.
    std::int64_t openBlock = 0;      // the block the next window ends in, unless it ends later
    std::array<int, kMaxBlocksAhead> windowsIn {}, speechIn {};
    std::int64_t lastVoiced = -1000000;
    std::int64_t decidedBlocks = 0, handed = 0;
    std::array<std::uint8_t, kMaxBlocksAhead> flags {};
};
} // namespace kz::speech
