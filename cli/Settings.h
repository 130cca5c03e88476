#pragma once

#include "cli/Tags.h"
#include "engine/Parameters.h"
#include "level/LevelPlan.h"

#include <optional>

namespace kz::cli
{
// How the loudness is brought to the target: the engine's rider moving the gain, one static gain
// with the ceiling's limiter as the only other change, or the leveller's gain planned for the whole
// file (each talker to the target, music slowly) under the ceiling's limiter.
enum class Mode
{
    ride,
    linear,
    level
};

// Level mode's bounds and how it treats music, as level::LevelSettings takes them.
struct LevellerSettings
{
    double maxCorrectionDb = level::LevelSettings {}.maxCorrectionDb;       // the largest gain either way
    double maxRateDbPerSecond = level::LevelSettings {}.maxRateDbPerSecond; // the fastest the gain moves
    double musicOffsetLu = level::LevelSettings {}.musicOffsetLu;           // music to the target + this
    double musicRangeLossLu = level::LevelSettings {}.musicRangeReductionLu; // the most music's loudness range may lose
};

// What the target is the loudness of: the whole programme, or its dialogue (BS.1770's loudness of
// the gating blocks that hold speech).
enum class Anchor
{
    programme,
    dialogue
};

// The engine's settings as the command line gives them (the plug-in's parameters, with their
// defaults, and the true-peak ceiling), and how to drive the engine and write the output.
struct Settings : EngineSettings
{
    int blockFrames = 512;     // frames per processBlock call
    bool exact = false;        // re-render until the output's integrated loudness is within 0.1 LU of the target
    int bits = 0;              // PCM output's bits (16, 24, 32 = float), 0 for the format's default
    bool meterOnThread = true; // the output's meter on a thread beside the engine; inline when --jobs leaves no thread for it
    bool dualMono = false;     // a mono file's loudness as on two speakers (+3 dB), not BS.1770's one channel

    Mode mode = Mode::ride;
    // Linear mode: the deepest gain reduction the static gain may ask of the limiter, judged from
    // IN's peak (its true peak with truePeak). A gain that would ask more stops there, short of
    // the target.
    float maxLimitingDb = kDefaultMaxLimitingDb;
    // Linear mode: this gain (an album's, for every track) instead of one from the file's loudness.
    std::optional<double> staticGainDb;
    bool broadcastWave = false; // a WAV OUT gets a broadcast extension even when IN has none
    // The report gives the dialogue-gated loudness: IN's speech found, OUT gated with IN's flags
    // (it keeps IN's timing).
    bool dialogue = false;
    // With dialogue: the target is the dialogue's loudness. A programme with too little speech is
    // brought to fewSpeechTargetLufs (when given, else the target) over the whole programme.
    Anchor anchor = Anchor::programme;
    std::optional<float> fewSpeechTargetLufs;
    GainTags gainTags = GainTags::none;
    LevellerSettings leveller; // level mode's

    static constexpr int kMaxBlockFrames = 16384;
    static constexpr int kMaxExactPasses = 4;
    static constexpr double kExactToleranceLu = 0.1;
    static constexpr float kDefaultMaxLimitingDb = 2.0f;
    // A lossy OUT with true peak: renders in all while its decoded true peak is over the ceiling,
    // and what each lowers the ceiling by beyond the overshoot.
    static constexpr int kMaxEncodedRenders = 4;
    static constexpr double kEncodedPeakMarginDb = 0.3;
};

} // namespace kz::cli
