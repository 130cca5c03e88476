#include "EngineFixture.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
TEST (Readouts, PublishedValuesBeforeAndAfterTheFirstBlock)
{
    EngineRun e;
    EXPECT_EQ (e->readouts().gainDb.load(), 0.0f);
    EXPECT_EQ (e->readouts().outLufs.load(), -70.0f);
    EXPECT_EQ (e->readouts().histIn[5].load(), 0.0f);
    e.prepare();
    EXPECT_EQ (e->readouts().histIn[5].load(), -100.0f);
    EXPECT_EQ (e->readouts().histOut[599].load(), -100.0f);
    EXPECT_EQ (e->readouts().histGain[0].load(), 0.0f);
    e.run (0.01, 2, silence());
    EXPECT_NEAR (e->readouts().outLufs.load(), -120.691f, 1e-3f);
}

TEST (Readouts, LongSilenceApproachesTheFloor)
{
    EngineRun e;
    e.set ("lim", 1.0f);
    e.prepare();
    e.run (2.0, 2, sine (0.5, 1000.0, 48000.0));
    e.run (120.0, 2, silence(), 4096);
    EXPECT_NEAR (e->readouts().outLufs.load(), -120.691f, 0.01f);
    const int newest = (e->readouts().histPos.load() + 599) % 600;
    EXPECT_NEAR (e->readouts().histIn[(size_t) newest].load(), -120.691f, 0.01f);
    EXPECT_NEAR (e->readouts().histOut[(size_t) newest].load(), -120.691f, 0.01f);
}

TEST (Readouts, TicksComeEveryFiftyMillisecondsWhateverTheBlocks)
{
    for (const double fs : { 44100.0, 48000.0 })
    {
        EngineRun e;
        e.prepare (fs);
        const int tick = (int) (fs * 0.05);
        e.run ((tick * 3 - 1) / fs, 2, silence(), 1000);
        EXPECT_EQ (e->readouts().histPos.load(), 2) << fs;
        EXPECT_EQ (e->samplesSinceTick(), tick - 1);
        e.run (1.0 / fs, 2, silence(), 1000);
        EXPECT_EQ (e->readouts().histPos.load(), 3) << fs;
        EXPECT_EQ (e->samplesSinceTick(), 0);
    }
}

TEST (Readouts, LimiterEntryIsTheLargestReductionOfTheTick)
{
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("ceil", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare (48000.0);
    // One sample of 2.0 against a 0 dB ceiling needs a gain of exactly 0.5.
    e.run (0.05, 2, [] (int, long long i) { return i == 100 ? 2.0f : 0.0f; });
    EXPECT_NEAR (e->readouts().histLimit[0].load(), 6.0206f, 1e-4f);
    e.run (0.05, 2, silence());
    EXPECT_GT (e->readouts().histLimit[1].load(), 0.0f); // still releasing
    e.run (3.0, 2, silence());
    // The single-precision release settles within a few thousandths of a decibel of unity.
    const int newest = (e->readouts().histPos.load() + 599) % 600;
    EXPECT_NEAR (e->readouts().histLimit[(size_t) newest].load(), 0.0f, 0.01f);
}

TEST (Readouts, HistoryIsARingThatSurvivesRepreparation)
{
    EngineRun e;
    e.prepare (48000.0);
    e.run (0.05 * 7, 2, sine (0.3, 1000.0, 48000.0), 2400);
    ASSERT_EQ (e->readouts().histPos.load(), 7);
    e.run (30.0, 2, sine (0.3, 1000.0, 48000.0), 2400);
    EXPECT_EQ (e->readouts().histPos.load(), 7); // 600 ticks later it is back where it was
    EXPECT_GT (e->readouts().histIn[3].load(), -30.0f);

    e.prepare (44100.0);
    EXPECT_EQ (e->readouts().histPos.load(), 7);
    for (int i = 0; i < kz::Readouts::kHistorySize; ++i)
    {
        ASSERT_EQ (e->readouts().histIn[(size_t) i].load(), -100.0f);
        ASSERT_EQ (e->readouts().histGain[(size_t) i].load(), 0.0f);
        ASSERT_EQ (e->readouts().histLimit[(size_t) i].load(), 0.0f);
    }
}

TEST (Readouts, GainHistoryFollowsTheRider)
{
    EngineRun e;
    e.set ("speed", 2.0f);
    e.prepare (48000.0);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, 48000.0), 480);
    const int newest = (e->readouts().histPos.load() + 599) % 600;
    EXPECT_NEAR (e->readouts().histGain[(size_t) newest].load(), 10.0f, 0.1f);
    EXPECT_NEAR (e->readouts().histIn[(size_t) newest].load(), -26.0f, 0.1f);
    EXPECT_NEAR (e->readouts().histOut[(size_t) newest].load(), -16.0f, 0.1f);
    EXPECT_NEAR (e->readouts().outLufs.load(), -16.0f, 0.2f);
}
} // namespace
