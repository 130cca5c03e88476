#pragma once

#include "speech/SpeechDetector.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace kz::speech
{
// BS.1770 gating over 400 ms blocks given one at a time by their K-weighted power (the channel
// sum of mean squares): blocks at or under -70 LUFS are left out, then blocks not more than 10 LU
// under the loudness of the rest. Powers are kept in bins of 0.01 LU with their exact sums, so
// memory does not grow with the programme and the result is exact but for the blocks in the one
// bin the relative gate falls in. Allocates only when made.
class GatedLoudness
{
public:
    GatedLoudness();

    void add (double power) noexcept;
    // The integrated loudness in LUFS; minus infinity when no block passes the gates.
    double integratedLufs() const noexcept;
    std::int64_t blocks() const noexcept { return added; }

    void reset() noexcept;

private:
    static constexpr double kAbsoluteGate = -70.0, kTop = 20.0, kBinWidth = 0.01;
    struct Bin
    {
        double power = 0.0;
        std::int64_t count = 0;
    };
    std::vector<Bin> bins;
    std::int64_t added = 0;
};

// BS.1770's K-weighting in double precision, as its tables give it at 48 kHz and libebur128
// designs it at any rate: the high-frequency shelf, then the high-pass whose numerator is
// 1, -2, 1 (not scaled to unit gain: the standard's filter passes high frequencies 0.04 dB up, and
// integrated loudness read here agrees with libebur128's to 0.01 LU).
struct Bs1770Weighting
{
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0, s1 = 0.0, s2 = 0.0;
        double process (double x) noexcept
        {
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };
    explicit Bs1770Weighting (double sampleRate);
    double process (double x) noexcept { return highPass.process (shelf.process (x)); }

    Biquad shelf, highPass;
};

// The K-weighted power of consecutive 100 ms blocks (as SpeechDetector counts them): each channel's
// mean square times its loudness weight, summed over the channels. Feed planar audio as it comes;
// done (double power) is called as each block completes. Allocates only when made.
class BlockPower
{
public:
    // weights: one per channel (BS.1770's: 1 for front channels, 1.41 for surrounds, 0 for the
    // LFE); empty for 1 on every channel.
    BlockPower (int channels, double sampleRate, int blockFrames, const std::vector<double>& weights = {});

    template <typename Done>
    void process (const float* const* channels, int start, int frames, Done&& done)
    {
        while (frames > 0)
        {
            const int now = frames < framesToBlockEnd ? frames : framesToBlockEnd;
            square (channels, start, now);
            start += now;
            frames -= now;
            if ((framesToBlockEnd -= now) == 0)
            {
                framesToBlockEnd = framesPerBlock;
                done (takeBlock());
            }
        }
    }

    int blockFrames() const { return framesPerBlock; }

private:
    void square (const float* const* channels, int start, int frames) noexcept;
    double takeBlock() noexcept;

    std::vector<Bs1770Weighting> weighting;
    std::vector<double> channelWeights;
    std::vector<double> channelSums; // K-weighted squares of the open block
    int framesPerBlock, framesToBlockEnd;
};

// The integrated and the dialogue-gated loudness from every 100 ms block's power (BlockPower's)
// and a flag per block saying whether it is speech: the gating block of 400 ms ending with a block
// counts for the dialogue when that block is speech. For audio whose speech was found before, in
// a programme with the same timing (a levelled copy of it).
struct DialogueResult;
DialogueResult gatedByFlags (const std::vector<double>& blockPowers, const std::vector<bool>& speech);

// What DialogueLoudness finds in a programme.
struct DialogueResult
{
    double integratedLufs = -std::numeric_limits<double>::infinity(); // over the whole programme
    double dialogueLufs = -std::numeric_limits<double>::infinity();   // over the blocks that hold speech
    double dialogueShare = 0.0;  // speech blocks ÷ all complete 100 ms blocks, 0 … 1
    std::int64_t blocks = 0, speechBlocks = 0; // complete 100 ms blocks
};

// Dialogue-gated loudness: the BS.1770 integrated loudness of the 400 ms gating blocks that hold
// speech, as SpeechDetector tells them (the gating block ending with each 100 ms block the detector
// flags), beside the integrated loudness of the whole programme, and the share of the programme's
// 100 ms blocks that are speech. Feed the audio as it comes (planar float, any rate the detector
// takes, any channel count, channels weighted as BlockPower weighs them: by default 1.0, as BS.1770
// weighs mono, left and right), then call finish() once. Allocates only when made.
class DialogueLoudness
{
public:
    DialogueLoudness (int channels, double sampleRate, SpeechDetector::Settings settings = {}, const std::vector<double>& weights = {});

    // As SpeechDetector::process: decided (block, speech) is called for each 100 ms block as its
    // flag becomes known.
    template <typename Decided>
    void process (const float* const* channels, int start, int frames, Decided&& decided)
    {
        // A piece at a time, so that a gating block's power is still kept when its flag comes.
        while (frames > 0)
        {
            const int now = frames < kPiece ? frames : kPiece;
            measure (channels, start, now);
            detector.process (channels, start, now, [&] (std::int64_t block, bool speech) {
                take (block, speech);
                decided (block, speech);
            });
            start += now;
            frames -= now;
        }
    }
    void process (const float* const* channels, int start, int frames)
    {
        process (channels, start, frames, [] (std::int64_t, bool) {});
    }

    template <typename Decided>
    void finish (Decided&& decided)
    {
        detector.finish ([&] (std::int64_t block, bool speech) {
            take (block, speech);
            decided (block, speech);
        });
    }
    void finish()
    {
        finish ([] (std::int64_t, bool) {});
    }

    // After finish().
    DialogueResult result() const noexcept;

    int blockFrames() const { return detector.blockFrames(); }
    const SpeechDetector& speechDetector() const { return detector; }

private:
    static constexpr int kGatingBlocks = 4; // 400 ms
    static constexpr int kPending = 128;    // gating blocks kept until their flag is known
    static constexpr int kPiece = 4096;     // frames measured ahead of the detector at most

    void measure (const float* const* channels, int start, int frames) noexcept;
    void take (std::int64_t block, bool speech) noexcept;

    void addBlock (double completedPower) noexcept;

    SpeechDetector detector;
    BlockPower blockPower;
    std::array<double, kGatingBlocks> lastBlocks {}; // mean squares of the last 100 ms blocks
    std::array<double, kPending> gatingPower {};  // of the gating block ending with each recent block
    std::int64_t blocksMeasured = 0, speechBlocks = 0;
    GatedLoudness programme, dialogue;
};
} // namespace kz::speech
