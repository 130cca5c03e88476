// Host bypass: the audio passes unprocessed through the same delay line, so that it keeps the
// reported latency, and the meters show what enters and leaves.
#include "EngineFixture.h"
#include "common/Random.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
constexpr double kFs = 48000.0;

// A signal that never needs limiting under a 0 dB ceiling, with the rider off: processing is then
// a pure delay, and so must bypass be.
float tone (int channel, long long i) { return (float) (0.5 * std::sin (0.013 * (double) i + channel)); }

TEST (Bypass, EngagingAndReleasingMovesNothingInTime)
{
    for (const auto& [clean, truePeak] : { std::pair { true, false }, { true, true }, { false, false } })
    {
        SCOPED_TRACE (clean ? (truePeak ? "Clean, true peak" : "Clean") : "Zero Latency");
        EngineRun e;
        e.set ("range", 0.0f);
        e.set ("ceil", 0.0f);
        e.set ("lim", clean ? 0.0f : 1.0f);
        e.settings.truePeak = truePeak;
        e.prepare (kFs, 4096);
        const int delay = clean ? 240 : 0;

        Random random (9);
        AudioBuffer buffer (2, 4096);
        long long done = 0;
        for (int block = 0; block < 200; ++block)
        {
            const int n = random.nextInt (1000);
            buffer.setSize (2, n);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, tone (c, done + i));

            // Bypass changes every few blocks, sometimes for a single block shorter than the delay.
            if (block % 3 == 0 || block % 7 == 0)
                e.processBypassed (buffer);
            else
                e.process (buffer);
            EXPECT_EQ (e->latencySamples(), delay);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                {
                    const long long at = done + i - delay;
                    ASSERT_EQ (buffer.getSample (c, i), at < 0 ? 0.0f : tone (c, at)) << "block " << block << " sample " << i;
                }
            done += n;
        }
    }
}

TEST (Bypass, SwitchingIntoCleanWhileBypassedStartsTheLineAfresh)
{
    EngineRun e;
    e.set ("lim", 1.0f);
    e.prepare (kFs, 512);
    AudioBuffer buffer (2, 512);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (c, i, 0.25f);
    e.processBypassed (buffer);
    EXPECT_EQ (buffer.getSample (1, 0), 0.25f);

    e.set ("lim", 0.0f);
    e.processBypassed (buffer);
    EXPECT_EQ (e->latencySamples(), 240);
    EXPECT_EQ (buffer.getSample (0, 239), 0.0f);
    EXPECT_EQ (buffer.getSample (0, 240), 0.25f);
}

TEST (Bypass, MetersShowTheUnprocessedAudioAndTheRiderHolds)
{
    // The rider lifts a -26 LUFS tone by 10 dB. Bypassed, the meters show the tone as it passes:
    // no gain, no limiting, input and output at -26 LUFS. Released, the rider carries on where it was.
    EngineRun e;
    e.set ("speed", 2.0f);
    e.prepare (kFs, 480);
    const auto in = sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs);
    e.run (20.0, 2, in, 480);
    ASSERT_NEAR (e->readouts().gainDb.load(), 10.0f, 0.1f);
    const double heldGain = e->rider().gainDb();
    const double heldRide = e->rider().meanSquare();

    AudioBuffer buffer (2, 480);
    for (int block = 0; block < 2000; ++block) // 20 s: the 3 s output average forgets the lifted tone
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 480; ++i)
                buffer.setSample (c, i, in (c, e.samplesDone + i));
        e.processBypassed (buffer);
        e.samplesDone += 480;
    }
    const int newest = (e->readouts().histPos.load() + 599) % 600;
    EXPECT_EQ (e->readouts().gainDb.load(), 0.0f);
    EXPECT_EQ (e->readouts().histGain[(size_t) newest].load(), 0.0f);
    EXPECT_EQ (e->readouts().histLimit[(size_t) newest].load(), 0.0f);
    EXPECT_NEAR (e->readouts().histIn[(size_t) newest].load(), -26.0f, 0.1f);
    EXPECT_NEAR (e->readouts().histOut[(size_t) newest].load(), -26.0f, 0.1f);
    EXPECT_NEAR (e->readouts().outLufs.load(), -26.0f, 0.2f);
    EXPECT_EQ (e->rider().gainDb(), heldGain);
    EXPECT_EQ (e->rider().meanSquare(), heldRide);

    e.run (0.01, 2, in, 480);
    EXPECT_NEAR (e->readouts().gainDb.load(), 10.0f, 0.1f);
}

TEST (Bypass, FaultySamplesLeaveAsSilence)
{
    for (const bool clean : { true, false })
    {
        EngineRun e;
        e.set ("lim", clean ? 0.0f : 1.0f);
        e.prepare (kFs, 64);
        AudioBuffer buffer (2, 64);
        for (int block = 0; block < 10; ++block)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    buffer.setSample (c, i, i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : 1.0e30f);
            e.processBypassed (buffer);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ (buffer.getSample (c, i), 0.0f);
        }
        EXPECT_TRUE (std::isfinite (e->readouts().outLufs.load()));
    }
}
} // namespace

namespace
{
// A quiet programme (peaks about -18 dBFS) that the rider lifts towards -8 LUFS into a -6 dB
// ceiling, with bypass toggled at block boundaries: every sample leaves in the state it
// entered in, at exactly the latency. One that entered bypassed leaves raw, bit for bit; one
// that entered processed leaves under the ceiling. No sample leaves above the larger of the
// ceiling and its own raw value.
TEST (Bypass, EverySampleLeavesInTheStateItEnteredIn)
{
    const auto quiet = [] (int c, long long i)
    { return (float) (0.12 * std::sin (0.031 * (double) i + c) * (0.6 + 0.4 * std::sin ((double) i / 9000.0))); };
    const float ceiling = (float) gainOfDecibels (-6.0) * 1.000001f; // to within the last bit

    for (const bool clean : { true, false })
        for (const int toggleEvery : { 1, 2, 5 })
            for (const int blockSize : { 1, 37, 512 })
            {
                SCOPED_TRACE (testing::Message() << (clean ? "Clean" : "Zero Latency") << ", toggle every " << toggleEvery
                                                 << " blocks of " << blockSize);
                EngineRun e;
                e.set ("range", 24.0f);
                e.set ("speed", 1.0f);
                e.set ("target", -8.0f);
                e.set ("ceil", -6.0f);
                e.set ("lim", clean ? 0.0f : 1.0f);
                e.prepare (kFs, blockSize);
                const int latency = e->latencySamples();

                e.run (6.0, 2, quiet, 512); // the rider arms and boosts into the limiter
                ASSERT_GT (e->rider().gainDb(), 6.0);

                std::vector<bool> enteredBypassed;
                std::vector<float> raw[2];
                const long long first = e.samplesDone;
                AudioBuffer buffer (2, blockSize);
                bool sawLimited = false;
                for (int block = 0; block * blockSize < 48000; ++block)
                {
                    const bool bypassed = (block / toggleEvery) % 2 == 1;
                    for (int c = 0; c < 2; ++c)
                        for (int i = 0; i < blockSize; ++i)
                        {
                            buffer.setSample (c, i, quiet (c, e.samplesDone + i));
                            raw[c].push_back (buffer.getSample (c, i));
                        }
                    enteredBypassed.resize (enteredBypassed.size() + (size_t) blockSize, bypassed);
                    e.process (buffer, bypassed);

                    for (int c = 0; c < 2; ++c)
                        for (int i = 0; i < blockSize; ++i)
                        {
                            const long long at = e.samplesDone + i - first - latency;
                            const float out = buffer.getSample (c, i);
                            ASSERT_LE (std::abs (out), std::max (ceiling, at >= 0 ? std::abs (raw[c][(size_t) at]) : 0.0f));
                            if (at < 0)
                                continue;
                            if (enteredBypassed[(size_t) at])
                                ASSERT_EQ (out, raw[c][(size_t) at]) << "block " << block << " sample " << i;
                            else
                            {
                                ASSERT_LE (std::abs (out), ceiling) << "block " << block << " sample " << i;
                                sawLimited = sawLimited || std::abs (out) > 0.9f * ceiling;
                            }
                        }
                    e.samplesDone += blockSize;
                }
                EXPECT_TRUE (sawLimited) << "the rider should drive the limiter";
            }
}
} // namespace
