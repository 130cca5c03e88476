#include "EngineFixture.h"
#include "common/Random.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
constexpr double kFs = 48000.0;
constexpr float kMinusOneDb = 0.891250938f; // 10^(-1/20)

// Rider off (range 0), so the limiter alone shapes the signal.
EngineRun makeLimiter (bool clean, float ceilingDb)
{
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("ceil", ceilingDb);
    e.set ("lim", clean ? 0.0f : 1.0f);
    e.prepare (kFs, 512);
    return e;
}

// Runs a mono or stereo signal through and returns channel 0 of the output.
std::vector<float> render (EngineRun& e, int channels, int samples, const Signal& signal,
                           int blockSize = 512)
{
    std::vector<float> out;
    e.run ((double) samples / kFs, channels, signal,
           blockSize,
           [&] (const AudioBuffer& b, long long)
           {
               for (int i = 0; i < b.getNumSamples(); ++i)
                   out.push_back (b.getSample (0, i));
           });
    return out;
}

constexpr int kPeakAt = 3000;

// A steady 0.1 with one full-scale sample, on every channel.
float loneSpike (int, long long i) { return i == kPeakAt ? 1.0f : 0.1f; }

TEST (Limiter, PassesUnlimitedSignalDelayedByTheLookAheadInClean)
{
    for (const bool clean : { true, false })
    {
        EngineRun e = makeLimiter (clean, -1.0f);
        const auto in = [] (int, long long i) { return (float) (0.5 * std::sin (0.01 * (double) i)); };
        const auto out = render (e, 2, 4000, in);
        const int delay = clean ? 240 : 0;
        for (int i = 0; i < 4000; ++i)
            ASSERT_EQ (out[(size_t) i], i < delay ? 0.0f : in (0, i - delay)) << "sample " << i << " clean " << clean;
    }
}

TEST (Limiter, CleanBringsALonePeakToTheCeilingWithALinearRampBeforeIt)
{
    EngineRun e = makeLimiter (true, -1.0f);
    const auto out = render (e, 2, 12000, loneSpike);
    const int L = 240;
    EXPECT_FLOAT_EQ (out[kPeakAt + L], kMinusOneDb);
    // The gain falls linearly over the L samples that lead to the peak.
    const float step = (1.0f - kMinusOneDb) / (float) L;
    for (int k : { 0, 1, L / 2, L - 2 })
        EXPECT_NEAR (out[(size_t) (kPeakAt + k)], 0.1f * (1.0f - step * (float) (k + 1)), 1e-6f) << "ramp sample " << k;
    EXPECT_EQ (out[kPeakAt - 1], 0.1f);
    // After it the gain recovers with the 80 ms release.
    const float gainAfter80ms = out[(size_t) (kPeakAt + L + 3840)] / 0.1f;
    EXPECT_NEAR (gainAfter80ms, 1.0f - (1.0f - kMinusOneDb) * std::exp (-1.0f), 0.01f);
}

TEST (Limiter, ZeroLatencyCutsThePeakInstantlyAndReleasesAfterIt)
{
    EngineRun e = makeLimiter (false, -1.0f);
    const auto out = render (e, 2, 12000, loneSpike);
    EXPECT_EQ (out[kPeakAt - 1], 0.1f);
    EXPECT_FLOAT_EQ (out[kPeakAt], kMinusOneDb);
    const float gainAfter80ms = out[(size_t) (kPeakAt + 3840)] / 0.1f;
    EXPECT_NEAR (gainAfter80ms, 1.0f - (1.0f - kMinusOneDb) * std::exp (-1.0f), 0.005f);
}

TEST (Limiter, ContinuousFullScaleSineStaysUnderTheCeilingInBothModes)
{
    const float ceiling = 0.707945764f; // -3 dB
    for (const bool clean : { true, false })
    {
        for (const int channels : { 1, 2 })
        {
            EngineRun e = makeLimiter (clean, -3.0f);
            float peak = 0.0f;
            e.run (2.0, channels, sine (1.0, 997.0, kFs), 333,
                   [&] (const AudioBuffer& b, long long)
                   {
                       for (int c = 0; c < b.getNumChannels(); ++c)
                           peak = std::max (peak, b.getMagnitude (c, 0, b.getNumSamples()));
                   });
            EXPECT_LE (peak, std::nextafter (ceiling, 1.0f)) << "clean " << clean << " channels " << channels;
            EXPECT_GT (peak, 0.7f);
        }
    }
}

TEST (Limiter, IsLinkedAcrossChannelsAndMonoFollowsChannelZeroAlone)
{
    // A peak on channel 1 only pulls channel 0 down too.
    EngineRun stereo = makeLimiter (false, -1.0f);
    std::vector<float> left, right;
    stereo.run (0.1, 2, [] (int c, long long i) { return c == 1 && i == 100 ? 1.0f : 0.1f; }, 512,
                [&] (const AudioBuffer& b, long long)
                {
                    for (int i = 0; i < b.getNumSamples(); ++i)
                    {
                        left.push_back (b.getSample (0, i));
                        right.push_back (b.getSample (1, i));
                    }
                });
    EXPECT_FLOAT_EQ (right[100], kMinusOneDb);
    EXPECT_FLOAT_EQ (left[100], 0.1f * kMinusOneDb);

    EngineRun mono = makeLimiter (true, -1.0f);
    const auto out = render (mono, 1, 4000, loneSpike);
    EXPECT_FLOAT_EQ (out[kPeakAt + 240], kMinusOneDb);
}

TEST (Limiter, PerSampleResultDoesNotDependOnTheBlockSize)
{
    // With the rider off, output, histories and published values are the same for any blocking.
    const auto signal = [] (int c, long long i)
    {
        const double burst = (i / 7000) % 2 == 0 ? 1.6 : 0.2;
        return (float) (burst * std::sin (0.031 * (double) i + c));
    };
    struct Result
    {
        std::vector<float> out;
        std::vector<float> limitHistory;
        float outLufs;
    };
    const auto runWith = [&] (bool clean, std::function<int (int)> blockSizeOf)
    {
        EngineRun e = makeLimiter (clean, -2.0f);
        Result r;
        AudioBuffer buffer (2, 4096);
        long long at = 0;
        for (int k = 0; at < 96000; ++k)
        {
            const int n = (int) std::min<long long> (blockSizeOf (k), 96000 - at);
            buffer.setSize (2, n);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, signal (c, at + i));
            e.process (buffer);
            for (int i = 0; i < n; ++i)
                r.out.push_back (buffer.getSample (1, i));
            at += n;
        }
        for (auto& v : e->readouts().histLimit)
            r.limitHistory.push_back (v.load());
        r.outLufs = e->readouts().outLufs.load();
        return r;
    };
    for (const bool clean : { true, false })
    {
        const auto reference = runWith (clean, [] (int) { return 512; });
        Random random (42);
        const std::function<int (int)> blockings[] = {
            [] (int) { return 1; },
            [] (int) { return 4096; },
            [&random] (int) { return 1 + random.nextInt (4096); },
        };
        for (const auto& blocking : blockings)
        {
            const auto other = runWith (clean, blocking);
            ASSERT_EQ (other.out.size(), reference.out.size());
            EXPECT_TRUE (other.out == reference.out) << "clean " << clean;
            EXPECT_TRUE (other.limitHistory == reference.limitHistory);
            EXPECT_EQ (other.outLufs, reference.outLufs);
        }
    }
}

//==============================================================================
TEST (Latency, ReportedAtPrepareForEachRateAndMode)
{
    struct Case
    {
        double fs;
        int clean;
    };
    const Case cases[] = { { 44100.0, 220 }, { 48000.0, 240 }, { 96000.0, 480 }, { 192000.0, 960 },
                           { 1799.0, 8 },    { 1000.0, 8 } };
    for (const auto& c : cases)
    {
        EngineRun e;
        EXPECT_FALSE (e->isPrepared());
        e.prepare (c.fs);
        EXPECT_EQ (e->latencySamples(), c.clean) << c.fs;
        EXPECT_EQ (e->lookaheadSamples(), c.clean);

        EngineRun zero;
        zero.set ("lim", 1.0f);
        zero.prepare (c.fs);
        EXPECT_EQ (zero->latencySamples(), 0) << c.fs;
    }
}

TEST (Latency, FollowsTheModeAtTheNextBlock)
{
    EngineRun e = makeLimiter (true, -1.0f);
    e.run (0.01, 2, sine (0.5, 440.0, kFs));
    EXPECT_EQ (e->latencySamples(), 240);
    e.set ("lim", 1.0f);
    EXPECT_EQ (e->latencySamples(), 240);
    e.run (0.01, 2, sine (0.5, 440.0, kFs));
    EXPECT_EQ (e->latencySamples(), 0);
    e.set ("lim", 0.0f);
    AudioBuffer empty (2, 0);
    e.process (empty);
    EXPECT_EQ (e->latencySamples(), 240);
}

TEST (Latency, ReturningToCleanStartsTheLookAheadAfresh)
{
    // Loud audio in "Clean" fills the delay line and the limiter's windows; after "Zero Latency"
    // and two seconds of silence, "Clean" must neither replay that audio nor its gain reduction.
    EngineRun e = makeLimiter (true, -1.0f);
    e.run (0.5, 2, sine (2.0, 440.0, kFs));
    e.set ("lim", 1.0f);
    e.run (2.0, 2, silence());
    e.set ("lim", 0.0f);

    std::vector<float> out;
    const auto quiet = [] (int, long long i) { return i < 480 ? 0.0f : 0.1f; };
    e.samplesDone = 0;
    e.run (0.1, 2, quiet, 512,
           [&] (const AudioBuffer& b, long long)
           {
               for (int i = 0; i < b.getNumSamples(); ++i)
                   out.push_back (b.getSample (0, i));
           });
    for (int i = 0; i < 480 + 240; ++i)
        ASSERT_EQ (out[(size_t) i], 0.0f) << "sample " << i;
    // The quiet signal then comes through delayed and unreduced (the release has long recovered).
    for (size_t i = 480 + 240; i < out.size(); ++i)
        ASSERT_NEAR (out[i], 0.1f, 1e-4f) << "sample " << i;
}
} // namespace
