#pragma once

#include "cli/AudioBuffer.h"
#include "cli/ChannelLayout.h"
#include "speech/DialogueLoudness.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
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

class Meter;

// Finds the speech in a programme and measures its dialogue-gated loudness, keeping each 100 ms
// block's flag so that a levelled copy of the programme (which keeps its timing) can be gated
// alike. Channels weigh as the layout's roles do in BS.1770.
class DialogueDetector
{
public:
    DialogueDetector (const ChannelLayout& layout, double sampleRate);

    // Takes each 100 ms block's power from the meter's own 10 ms readings (the same K-weighting
    // and channel weights as its loudness) instead of filtering the audio again, where ten of its
    // readings make one block (at 44.1, 48, 88.2, 96 kHz ...). Before the first audio; the meter
    // must measure the same audio and outlive finish().
    void takePowersFrom (Meter& meter);

    void add (const float* const* channels, int start, int n);
    void addInterleaved (const float* frames, int n);

    // After the last audio (and while the meter whose readings it takes still exists); called
    // again, gives the same.
    DialogueStats finish();
    const std::vector<bool>& speechFlags() const { return flags; }
    // Each 100 ms block's K-weighted power (the channels weighted by their roles), after finish().
    const std::vector<double>& keptBlockPowers() const { return blockPowers; }

private:
    void keep (std::int64_t block, bool speech);

    std::optional<DialogueStats> finished;
    speech::SpeechDetector detector;
    speech::BlockPower ownPower; // when no meter's readings serve
    std::vector<double> blockPowers;
    const Meter* readings = nullptr;
    std::vector<bool> flags;
    AudioBuffer planar;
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
