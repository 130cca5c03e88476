#pragma once

#include "engine/GainCurve.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kz::level
{
// What the leveller knows of a programme before it plans: every 100 ms block's K-weighted power
// (the channels' weighted sum of mean squares, as the dialogue measurement keeps it) and the
// speech detector's flag for it (the 400 ms gating block ending with it holds speech), and, where
// known, each block's sample peak (a factor) for the limiter's expected share.
struct LevelAnalysis
{
    double sampleRate = 48000.0;
    int blockFrames = 4800;
    std::int64_t frames = 0;
    std::vector<double> blockPowers;
    std::vector<bool> speech;
    std::vector<float> blockPeaks; // empty when not known
};

struct LevelSettings
{
    double targetLufs = -16.0;
    double musicOffsetLu = 0.0;        // music and other sound that is not speech is brought to target + this
    double maxCorrectionDb = 24.0;     // the largest gain either way: enough for a talker 20 LU off and more
    double maxRateDbPerSecond = 30.0;  // the largest rate the gain moves at
    double musicRangeReductionLu = 2.0; // the most a music part's loudness range may lose
    double ceilingDb = -1.0;           // the limiter's ceiling, for its expected share of the loudness
    bool anchorOnSpeech = false;       // the whole's target is the speech's loudness, not the programme's
};

enum class SegmentKind
{
    speech,
    music,
    pause
};

const char* segmentKindName (SegmentKind kind);

// A stretch of the programme and what the plan does to it: a speech stretch holds one gain, a
// music part moves slowly around its mean, a pause glides from the gain before it to the one after.
struct LevelSegment
{
    double startSeconds = 0.0, endSeconds = 0.0;
    SegmentKind kind = SegmentKind::pause;
    double gainDb = 0.0;                       // the mean over the segment
    double startGainDb = 0.0, endGainDb = 0.0; // at its two ends
    double inputLufs = 0.0;                    // the segment's own loudness in the input (speech-gated for speech); -inf for a pause
};

struct LevelPlan
{
    kz::GainCurve curve; // over the programme's frames
    std::vector<LevelSegment> segments;
    std::vector<std::string> notes;
    double expectedLufs = 0.0; // the whole's loudness (as anchored) the plan leads to, the limiter's share included
    double shiftDb = 0.0;      // the last correction every gain took to bring the whole to the target
};

// Plans the gain for a whole programme: each stretch of one talker's level to the target (its
// speech-gated loudness), the moves between them in the pauses before the speech they are for, no
// rise inside a pause, music slowly towards target + offset keeping its range, within the bounds,
// and the whole at the target. A programme without speech is levelled as music; one shorter than a
// gating block (400 ms), or silent, gets 0 dB and a note.
LevelPlan planLevels (const LevelAnalysis& analysis, const LevelSettings& settings);
} // namespace kz::level
