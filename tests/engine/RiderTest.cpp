// The gain rider as the engine drives it, from audio through the K-weighting and the momentary
// average (GainRiderTest.cpp drives the rider alone).
#include "EngineFixture.h"
#include "common/Ebur128Reference.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
constexpr double kFs = 48000.0;

// An engine in "Zero Latency" with a 0 dB ceiling, so that the rider alone shapes the gain.
EngineRun makeRider (float target, float range, float speed = 10.0f)
{
    EngineRun e;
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
    EngineRun e = makeRider (c.target, c.range, 2.0f);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (c.inputLufs), 1000.0, kFs), 480);
    const double measured = kz::loudnessOf (e->inputMomentaryMs());
    EXPECT_NEAR (measured, c.inputLufs, 0.05);
    EXPECT_NEAR (e->readouts().gainDb.load(), c.expectedGainDb, 0.1);
    EXPECT_EQ (e->readouts().gainDb.load(), (float) e->rider().gainDb());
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
    EngineRun e = makeRider (-16.0f, 12.0f);
    // Blocks of 10 ms: the first block that starts with more than 0.3 s measured arms the rider.
    e.run (0.3, 2, sine (stereoSineAmplitudeFor (-30.0), 1000.0, kFs), 480);
    EXPECT_FALSE (e->rider().isArmed());
    EXPECT_EQ (e->rider().gainDb(), 0.0f);
    e.run (0.02, 2, sine (stereoSineAmplitudeFor (-30.0), 1000.0, kFs), 480);
    EXPECT_TRUE (e->rider().isArmed());
    EXPECT_GT (e->rider().gainDb(), 0.0f);
}

TEST (Rider, SilenceDoesNotCountTowardsArming)
{
    EngineRun e = makeRider (-16.0f, 12.0f);
    e.run (2.0, 2, silence(), 480);
    EXPECT_FALSE (e->rider().isArmed());
    EXPECT_EQ (e->rider().secondsHeard(), 0.0);
    EXPECT_EQ (e->readouts().gainDb.load(), 0.0f);
}

TEST (Rider, HoldsItsGainThroughDigitalSilence)
{
    EngineRun e = makeRider (-16.0f, 12.0f);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs), 480);
    ASSERT_NEAR (e->readouts().gainDb.load(), 10.0f, 0.1f);
    // Once the momentary loudness has decayed below -50 LUFS the gain is frozen; a few seconds
    // on, the 0.5 s gain smoothing has arrived at the held value.
    e.run (8.0, 2, silence(), 480);
    ASSERT_LE (kz::loudnessOf (e->inputMomentaryMs()), -50.0f);
    const float frozen = e->readouts().gainDb.load();
    e.run (30.0, 2, silence(), 480);
    EXPECT_NEAR (e->readouts().gainDb.load(), frozen, 1e-3f);
    EXPECT_NEAR (frozen, 10.0f, 1.0f);
}

// Gain after a drop from -26 LUFS by dropDb, sampled at the given times (seconds after the drop).
std::vector<float> gainsAfterDrop (double dropDb, std::initializer_list<double> times)
{
    EngineRun e = makeRider (-16.0f, 24.0f, 10.0f);
    e.run (20.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs), 480);
    std::vector<float> gains { e->readouts().gainDb.load() };
    double elapsed = 0.0;
    for (double t : times)
    {
        e.run (t - elapsed, 2, sine (stereoSineAmplitudeFor (-26.0 - dropDb), 1000.0, kFs), 480);
        elapsed = t;
        gains.push_back (e->readouts().gainDb.load());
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
        EngineRun e = makeRider (-16.0f, 12.0f, 60.0f);
        e.run (10.0, 2, sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs), 480);
        e.set ("speed", speeds[k]);
        e.run (4.0, 2, sine (stereoSineAmplitudeFor (-20.0), 1000.0, kFs), 480);
        gainAfterRise[k] = e->readouts().gainDb.load();
    }
    EXPECT_NEAR (gainAfterRise[0], 4.0f, 0.2f);
    EXPECT_GT (gainAfterRise[1], 7.0f);
}
} // namespace

namespace
{
struct TargetCase
{
    double fs;
    float speed;
    double seconds;
};

class RiderReachesTheTarget : public testing::TestWithParam<TargetCase>
{
};

// Steady white noise at -20 to -24 LUFS (depending on how much of it the K-weighting's shelf
// lifts) with target -16: over the last 5 s the output is at the target, by libebur128's integrated
// loudness (a meter of its own design: its high-pass, as BS.1770's, is not scaled to unit gain
// and reads 20 log10 (1 + K/Q + K²) dB more, 0.043 at 48 kHz, where K and Q are that filter's
// pre-warped frequency and its Q). Under 3.74 kHz, where the engine holds the shelf below Nyquist
// and libebur128's design breaks down, the output is K-weighted with the engine's own coefficients
// instead, run in double precision. A single-precision integrator with a coefficient a few steps
// below 1 stalls short of the mean and misses by up to several decibels at high rates and slow
// speeds; at rates under about 3.4 kHz an unstable shelf would leave the rider stuck at +range.
TEST_P (RiderReachesTheTarget, WithinATenthOfAUnitOnSteadyNoise)
{
    const auto& c = GetParam();
    EngineRun e;
    e.set ("target", -16.0f);
    e.set ("range", 12.0f);
    e.set ("speed", c.speed);
    e.set ("ceil", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare (c.fs, 4096);

    const bool byLibebur128 = c.fs >= 3740.0;
    kz::test::Ebur128Reference reference (2, c.fs, EBUR128_MODE_I);
    const auto weighting = kz::makeKWeighting (c.fs);
    struct Section // the engine's coefficients, run in double precision
    {
        double b0, b1, b2, a1, a2, s1 = 0.0, s2 = 0.0;
        explicit Section (const kz::Biquad& q) : b0 (q.b0), b1 (q.b1), b2 (q.b2), a1 (q.a1), a2 (q.a2) {}
        double process (double x)
        {
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };
    Section shelf[2] { Section (weighting.shelf), Section (weighting.shelf) };
    Section highPass[2] { Section (weighting.highPass), Section (weighting.highPass) };

    uint32_t state = 12345;
    const auto noise = [&state] (int, long long)
    {
        state = state * 1664525u + 1013904223u;
        return 0.1f * ((float) (state >> 8) * (2.0f / 16777216.0f) - 1.0f);
    };

    const long long measureFrom = (long long) ((c.seconds - 5.0) * c.fs);
    double powerSum = 0.0;
    long long measured = 0;
    e.run (c.seconds, 2, noise, 4096,
           [&] (const AudioBuffer& b, long long first)
           {
               const int skip = (int) std::clamp<long long> (measureFrom - first, 0, b.getNumSamples());
               if (byLibebur128)
               {
                   const float* tail[] { b.getReadPointer (0) + skip, b.getReadPointer (1) + skip };
                   reference.addPlanar (tail, (size_t) (b.getNumSamples() - skip));
                   return;
               }
               for (int i = skip; i < b.getNumSamples(); ++i)
               {
                   double power = 0.0;
                   for (int ch = 0; ch < 2; ++ch)
                   {
                       const double z = highPass[ch].process (shelf[ch].process (b.getSample (ch, i)));
                       power += z * z;
                   }
                   powerSum += power;
                   ++measured;
               }
           });

    if (byLibebur128)
    {
        const double K = std::tan (3.14159265358979323846 * 38.13547087602444 / c.fs), Q = 0.5003270373238773;
        EXPECT_NEAR (reference.integratedLufs(), -16.0 + 20.0 * std::log10 (1.0 + K / Q + K * K), 0.1);
    }
    else
    {
        EXPECT_NEAR (10.0 * std::log10 (powerSum / (double) measured) - 0.691, -16.0, 0.1);
    }
    EXPECT_LT (e->readouts().gainDb.load(), 11.9f); // not stuck at +range
}

INSTANTIATE_TEST_SUITE_P (RatesAndSpeeds, RiderReachesTheTarget,
                          // Past "speed" seconds the integrator runs at its full time constant; the
                          // shorter runs at 60 s still reach one of 25 s, where a float average stalls.
                          testing::Values (TargetCase { 1000.0, 10.0f, 30.0 }, TargetCase { 3000.0, 10.0f, 30.0 },
                                           TargetCase { 8000.0, 60.0f, 70.0 }, TargetCase { 44100.0, 1.0f, 10.0 },
                                           TargetCase { 44100.0, 60.0f, 30.0 }, TargetCase { 96000.0, 10.0f, 20.0 },
                                           TargetCase { 192000.0, 10.0f, 20.0 }, TargetCase { 192000.0, 60.0f, 30.0 },
                                           TargetCase { 384000.0, 1.0f, 10.0 }, TargetCase { 384000.0, 60.0f, 30.0 }),
                          [] (const auto& testCase)
                          {
                              const auto& c = testCase.param;
                              return "At" + std::to_string ((int) c.fs) + "HzSpeed" + std::to_string ((int) c.speed);
                          });
} // namespace

namespace
{
// Steady tones, one under the K-weighting's shelf and one on it, with the rider settled on them:
// the output's loudness by libebur128 over the last 5 s is the target (plus the 20 log10 (1 + K/Q
// + K²) dB libebur128's unscaled high-pass reads more) within 0.01 LU, so a weighting 0.04 dB off
// anywhere in the band, which the rider would follow, shows.
TEST (Rider, OutputOfSteadyTonesIsAtTheTargetByLibebur128)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
        for (const double hz : { 997.0, 9000.0 })
        {
            SCOPED_TRACE (testing::Message() << hz << " Hz at " << fs << " Hz");
            EngineRun e;
            e.set ("target", -16.0f);
            e.set ("range", 12.0f);
            e.set ("speed", 1.0f);
            e.set ("ceil", 0.0f);
            e.set ("lim", 1.0f);
            e.prepare (fs, 4096);
            kz::test::Ebur128Reference reference (2, fs, EBUR128_MODE_I);
            const double seconds = 25.0;
            const auto measureFrom = (long long) ((seconds - 5.0) * fs);
            e.run (seconds, 2, sine (0.05, hz, fs), 4096,
                   [&] (const AudioBuffer& b, long long first)
                   {
                       const int skip = (int) std::clamp<long long> (measureFrom - first, 0, b.getNumSamples());
                       const float* tail[] { b.getReadPointer (0) + skip, b.getReadPointer (1) + skip };
                       reference.addPlanar (tail, (size_t) (b.getNumSamples() - skip));
                   });
            const double K = std::tan (3.14159265358979323846 * 38.13547087602444 / fs), Q = 0.5003270373238773;
            EXPECT_NEAR (reference.integratedLufs(), -16.0 + 20.0 * std::log10 (1.0 + K / Q + K * K), 0.01);
            EXPECT_LT (e->readouts().gainDb.load(), 11.9f) << "within the range, not stuck at its end";
        }
}
} // namespace
