// The engine's loudness measurement: the floor, steady tones on mono and stereo buses, and the
// time constants of its averages.
#include "EngineFixture.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
TEST (Loudness, SilenceReadsTheFloorNeverMinusInfinity)
{
    EXPECT_NEAR (kz::loudnessOf (0.0f), -120.691f, 1e-3f);
}

struct SineCase
{
    int channels;
    double expectedLufs;
};

class SteadySine : public testing::TestWithParam<SineCase>
{
};

TEST_P (SteadySine, SettlesAtTheExpectedMomentaryLoudness)
{
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("ceil", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare (48000.0);
    e.run (3.0, GetParam().channels, sine (1.0, 1000.0, 48000.0));
    EXPECT_NEAR (kz::loudnessOf (e->inputMomentaryMs()), GetParam().expectedLufs, 0.03);
}

INSTANTIATE_TEST_SUITE_P (Buses, SteadySine, testing::Values (SineCase { 1, -3.05 }, SineCase { 2, -0.04 }),
                          [] (const auto& testCase) { return testCase.param.channels == 1 ? "Mono" : "Stereo"; });

TEST (Loudness, AveragesReachSixtyThreePercentOfAStepAfterTheirTimeConstantWhateverTheBlockSize)
{
    for (int block : { 1, 64, 480, 4096 })
    {
        EngineRun e;
        e.set ("range", 0.0f);
        e.set ("lim", 1.0f);
        e.prepare (48000.0);
        // The settled reference: ten time constants of the 3 s average.
        e.run (30.0, 2, sine (0.1, 1000.0, 48000.0), block);
        const float settledMomentary = (float) e->inputMomentaryMs();
        EngineRun step;
        step.set ("range", 0.0f);
        step.set ("lim", 1.0f);
        step.prepare (48000.0);
        step.run (0.4, 2, sine (0.1, 1000.0, 48000.0), block);
        EXPECT_NEAR (step->inputMomentaryMs() / settledMomentary, 1.0 - std::exp (-1.0), 0.01) << "block " << block;
        step.run (2.6, 2, sine (0.1, 1000.0, 48000.0), block);
        EXPECT_NEAR (step->outputShortMs() / e->outputShortMs(), 1.0 - std::exp (-1.0), 0.01) << "block " << block;
    }
}
} // namespace
