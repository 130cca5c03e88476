#pragma once

#include "cli/AudioBuffer.h"
#include "cli/ChannelLayout.h"
#include "speech/DialogueLoudness.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kz::cli
{
// The dialogue-gated loudness of a programme as the report gives it: BS.1770's integrated
// loudness over the 400 ms gating blocks that end in speech, and the share of its 100 ms blocks
// that are speech.
struct DialogueStats
{
    double dialogueLufs = -std::numeric_limits<double>::infinity();
    double share = 0.0; // 0 … 1
    std::int64_t blocks = 0, speechBlocks = 0;

    // At or under this share a programme has too little speech for its dialogue to stand for it
    // (deliveries then measure the whole programme).
    static constexpr double kLeastShare = 0.15;
    bool enoughSpeech() const { return share > kLeastShare && std::isfinite (dialogueLufs); }
};

// Finds the speech in a programme and measures its dialogue-gated loudness, keeping each 100 ms
// block's flag so that a levelled copy of the programme (which keeps its timing) can be gated
// alike. Channels weigh as the layout's roles do in BS.1770.
class DialogueDetector
{
public:
    DialogueDetector (const ChannelLayout& layout, double sampleRate);

    void add (const float* const* channels, int start, int n);
    void addInterleaved (const float* frames, int n);

    // After the last audio.
    DialogueStats finish();
    const std::vector<bool>& speechFlags() const { return flags; }

private:
    void keep (std::int64_t block, bool speech);

    speech::DialogueLoudness meter;
    std::vector<bool> flags;
    AudioBuffer planar;
    std::vector<const float*> pointers;
};

// Measures a programme whose speech was found before, in audio of the same timing (a render's
// output against its input's flags): each 100 ms block's K-weighted power is kept, and the gating
// applied at the end.
class DialogueGate
{
public:
    DialogueGate (const ChannelLayout& layout, double sampleRate);

    void add (const float* const* channels, int start, int n);
    void addInterleaved (const float* frames, int n);

    DialogueStats gatedBy (const std::vector<bool>& speechFlags) const;

private:
    speech::BlockPower power;
    std::vector<double> blockPowers;
    AudioBuffer planar;
};
} // namespace kz::cli
