// Level mode's stage: the blocks the plan needs, the plan, its summary.
#include "cli/Level.h"

#include <algorithm>
#include <cmath>

namespace kz::cli
{
BlockPeaks::BlockPeaks (int channelCount, int framesPerBlock) : channels (channelCount), blockFrames (framesPerBlock) {}

// A block may span several calls: peak and inBlock carry over, so the way the audio is cut into
// calls does not change the blocks. With blockFrames 480, two calls of 300 frames close one block
// at the 480th frame and leave 120 frames in the open one.
void BlockPeaks::addInterleaved (const float* frames, int n)
{
    for (int i = 0; i < n; ++i)
    {
        for (int c = 0; c < channels; ++c)
            peak = std::max (peak, std::abs (frames[(size_t) i * (size_t) channels + (size_t) c]));
        if (++inBlock == blockFrames)
        {
            whole.push_back (peak);
            peak = 0.0f;
            inBlock = 0;
        }
    }
}

std::vector<float> BlockPeaks::peaks() const
{
    // A copy, so the open block's peak goes into the result alone and more audio can still be
    // added afterwards.
    auto all = whole;
    if (inBlock > 0)
        all.push_back (peak);
    return all;
}

level::LevelPlan planFor (const level::LevelAnalysis& blocks, const Settings& settings, bool anchoredOnDialogue)
{
    level::LevelSettings s;
    s.targetLufs = settings.targetLufs;
    s.ceilingDb = settings.ceilingDb;
    s.anchorOnSpeech = anchoredOnDialogue;
    s.maxCorrectionDb = settings.leveller.maxCorrectionDb;
    s.maxRateDbPerSecond = settings.leveller.maxRateDbPerSecond;
    s.musicOffsetLu = settings.leveller.musicOffsetLu;
    s.musicRangeReductionLu = settings.leveller.musicRangeLossLu;
    return level::planLevels (blocks, s);
}

std::string segmentsSummary (const level::LevelPlan& plan)
{
    int speech = 0, music = 0, pause = 0;
    // The conditional picks one of the three counters by reference and ++ raises it. A kind that
    // is neither speech nor music counts as a pause, so the three add up to n.
    for (const auto& segment : plan.segments)
        ++(segment.kind == level::SegmentKind::speech ? speech : segment.kind == level::SegmentKind::music ? music : pause);
    const auto n = plan.segments.size();
    return std::to_string (n) + (n == 1 ? " segment (" : " segments (") + std::to_string (speech) + " speech, " + std::to_string (music)
           + " music, " + std::to_string (pause) + " pause)";
}
} // namespace kz::cli
