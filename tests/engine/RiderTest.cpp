#include "EngineFixture.h"

#include <gtest/gtest.h>

using namespace kztest;

namespace
{
constexpr double kFs = 48000.0;

// An engine in "Zero Latency" with a 0 dB ceiling, so that the rider alone shapes the gain.
Engine makeRider (float target, float range, float speed = 10.0f)
{
    Engine e;
    e.set ("target", target);
    e.set ("range", range);
    e.set ("speed", speed);
    e.set ("ceil", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare (kFs, 480);
    return e;
}

struct SettleCase
{
    double inputLufs;
    float target, range;
    double expectedGainDb;
};

class RiderSettles : public testing::TestWithParam<SettleCase>
{
};

TEST_P (RiderSettles, AtTargetMinusInputWithinTheRange)
{
    const auto& c = GetParam();
    Engine e = makeRider (c.target, c.range, 2.0f);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (c.inputLufs), 1000.0, kFs), 480);
    const double measured = LoudnessProcessor::loudnessOf (e->inMomentaryMs);
    EXPECT_NEAR (measured, c.inputLufs, 0.05);
    EXPECT_NEAR (e->gainDb.load(), c.expectedGainDb, 0.1);
    EXPECT_EQ (e->gainDb.load(), e->rideGainDb);
}

INSTANTIATE_TEST_SUITE_P (Cases, RiderSettles,
                          testing::Values (SettleCase { -26.0, -16.0f, 12.0f, 10.0 },
                                           SettleCase { -26.0, -16.0f, 6.0f, 6.0 },
                                           SettleCase { -26.0, -16.0f, 0.0f, 0.0 },
                                           SettleCase { -6.0, -16.0f, 12.0f, -10.0 }),
                          [] (const auto& testCase)
                          {
                              const auto& c = testCase.param;
                              return "Input" + std::to_string ((int) -c.inputLufs) + "Range" + std::to_string ((int) c.range);
                          });

TEST (Rider, WaitsForThreeTenthsOfASecondOfSignalBeforeCorrecting)
{
    Engine e = makeRider (-16.0f, 12.0f);
    // Blocks of 10 ms: the first block that starts with more than 0.3 s measured arms the rider.
    e.run (0.3, 2, sine (stereoSineAmplitudeFor (-30.0), 1000.0, kFs), 480);
    EXPECT_FALSE (e->armed);
    EXPECT_EQ (e->rideGainDb, 0.0f);
    e.run (0.02, 2, sine (stereoSineAmplitudeFor (-30.0), 1000.0, kFs), 480);
    EXPECT_TRUE (e->armed);
    EXPECT_GT (e->rideGainDb, 0.0f);
}

TEST (Rider, SilenceDoesNotCountTowardsArming)
{
    Engine e = makeRider (-16.0f, 12.0f);
    e.run (2.0, 2, silence(), 480);
    EXPECT_FALSE (e->armed);
    EXPECT_EQ (e->measuredSeconds, 0.0);
    EXPECT_EQ (e->gainDb.load(), 0.0f);
}

TEST (Rider, HoldsItsGainThroughDigitalSilence)
{
    Engine e = makeRider (-16.0f, 12.0f);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs), 480);
    ASSERT_NEAR (e->gainDb.load(), 10.0f, 0.1f);
    // Once the momentary loudness has decayed below -50 LUFS the gain is frozen.
    e.run (3.0, 2, silence(), 480);
    ASSERT_LE (LoudnessProcessor::loudnessOf (e->inMomentaryMs), -50.0f);
    const float frozen = e->gainDb.load();
    e.run (30.0, 2, silence(), 480);
    EXPECT_NEAR (e->gainDb.load(), frozen, 1e-3f);
    EXPECT_NEAR (frozen, 10.0f, 1.0f);
}

// Gain after a drop from -26 LUFS by dropDb, sampled at the given times (seconds after the drop).
std::vector<float> gainsAfterDrop (double dropDb, std::initializer_list<double> times)
{
    Engine e = makeRider (-16.0f, 24.0f, 10.0f);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs), 480);
    std::vector<float> gains { e->gainDb.load() };
    double elapsed = 0.0;
    for (double t : times)
    {
        e.run (t - elapsed, 2, sine (stereoSineAmplitudeFor (-26.0 - dropDb), 1000.0, kFs), 480);
        elapsed = t;
        gains.push_back (e->gainDb.load());
    }
    return gains;
}

TEST (Rider, HoldsForFourSecondsAfterADropOfFifteenDecibelsThenFollows)
{
    // The momentary loudness falls 12 dB below the ride level about 1.5 s after the drop; the
    // rider then holds for 4 s of audio before the integrator follows the quieter signal.
    const auto g = gainsAfterDrop (15.0, { 3.0, 5.0, 9.0 });
    EXPECT_NEAR (g[0], 10.0f, 0.1f);
    EXPECT_NEAR (g[1], g[2], 0.05f);
    EXPECT_LT (g[1], 11.0f);
    EXPECT_GT (g[3], g[2] + 1.0f);
}

TEST (Rider, FollowsADropOfElevenDecibelsAtOnce)
{
    const auto g = gainsAfterDrop (11.0, { 1.0, 4.5 });
    EXPECT_GT (g[1], g[0] + 0.2f);
    EXPECT_GT (g[2], g[0] + 1.2f);
}

TEST (Rider, SpeedSetsHowFastTheGainFollowsARise)
{
    // Both riders settle on a -26 LUFS signal; then the signal rises by 6 dB. With "speed" switched
    // to 1 s at that moment, the gain follows within a few seconds; at 60 s it lags far behind.
    float gainAfterRise[2] {};
    const float speeds[] = { 1.0f, 60.0f };
    for (int k = 0; k < 2; ++k)
    {
        Engine e = makeRider (-16.0f, 12.0f, 60.0f);
        e.run (10.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs), 480);
        e.set ("speed", speeds[k]);
        e.run (4.0, 2, sine (stereoSineAmplitudeFor (-20.0), 1000.0, kFs), 480);
        gainAfterRise[k] = e->gainDb.load();
    }
    EXPECT_NEAR (gainAfterRise[0], 4.0f, 0.2f);
    EXPECT_GT (gainAfterRise[1], 7.0f);
}
} // namespace
