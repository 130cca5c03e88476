#pragma once

#include "cli/Settings.h"
#include "level/LevelPlan.h"

#include <string>
#include <vector>

namespace kz::cli
{
// Level mode's part of a render: what the measurement of IN keeps for the plan, the plan made from
// it with the render's settings, and what the report says of it. The plan is level/LevelPlan's;
// the render applies it in one engine pass (renderPass with the planned curve).

// Each 100 ms block's sample peak (the largest of its channels, a factor) of interleaved audio,
// for the plan's reckoning of what the limiter will take.
class BlockPeaks
{
public:
    BlockPeaks (int channels, int blockFrames);
    void addInterleaved (const float* frames, int n);
    // The blocks' peaks, a last block cut short by the end included.
    std::vector<float> peaks() const;

private:
    const int channels, blockFrames;
    std::vector<float> whole;
    float peak = 0.0f;
    int inBlock = 0;
};

// The plan for a programme of these blocks: its target the render's (its dialogue's where anchored
// on it), the ceiling's limiter reckoned with, within the leveller's bounds.
level::LevelPlan planFor (const level::LevelAnalysis& blocks, const Settings& settings, bool anchoredOnDialogue);

// How many of the plan's segments are of each kind: "23 segments (9 speech, 2 music, 12 pause)".
std::string segmentsSummary (const level::LevelPlan& plan);
} // namespace kz::cli
