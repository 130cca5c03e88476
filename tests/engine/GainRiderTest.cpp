// The gain rider on its own, fed sample by sample as the engine feeds it, with K-weighted powers
// the test computes: for a steady signal the power and the momentary mean square are the same,
// given by the loudness they read.
#include "engine/GainRider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr double kFs = 48000.0;
constexpr double kSilence = -std::numeric_limits<double>::infinity();

// The K-weighted mean square that reads `lufs` (BS.1770: -0.691 + 10 log10 of it); 0 for kSilence.
float meanSquareFor (double lufs) { return (float) std::pow (10.0, (lufs + 0.691) / 10.0); }

// A rider at 48 kHz with the settings its blocks are given, fed blocks of up to blockSize samples.
struct Ride
{
    kz::GainRider rider;
    float target = -16.0f, speed = 10.0f, range = 12.0f;
    int blockSize = 480;

    // Feeds samples of a steady signal that reads `lufs`. Returns the largest magnitude of the
    // gain over them.
    double feed (long long samples, double lufs)
    {
        const float power = meanSquareFor (lufs);
        double largest = 0.0;
        for (long long done = 0; done < samples;)
        {
            const int n = (int) std::min<long long> (blockSize, samples - done);
            rider.beginBlock (kFs, target, speed, range);
            for (int i = 0; i < n; ++i)
                largest = std::max (largest, std::abs (rider.next (power, power)));
            rider.endBlock (kFs);
            done += n;
        }
        return largest;
    }

    double feedSeconds (double seconds, double lufs) { return feed (std::llround (seconds * kFs), lufs); }
};

// Nothing is corrected until more than 0.3 s of signal has been heard, counted in whole blocks
// and never counting silence; then the rider arms at once. Blocks of 1/32 s (1500 samples at
// 48 kHz) or 1/32768 s (one sample at 32 768 Hz) add up without rounding, so the sample that arms
// it is known exactly: the first of the first block that starts with more than 0.3 s heard.
TEST (GainRider, ArmsAfterThreeTenthsOfASecondOfSignal)
{
    struct Case
    {
        double fs;
        int blockSize;
        long long unarmedSignalSamples; // samples of signal heard before the one that arms it
    };
    const Case cases[] = { { 48000.0, 1500, 15000 }, { 32768.0, 1, 9831 } };
    const float signal = meanSquareFor (-26.0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "blocks of " << c.blockSize << " at " << c.fs << " Hz");
        kz::GainRider rider;
        long long signalSamples = 0;
        for (int block = 0; ! rider.isArmed(); ++block)
        {
            ASSERT_LT (block, 100000) << "never armed";
            const bool silent = block % 3 == 2; // every third block digital silence
            rider.beginBlock (c.fs, -16.0f, 10.0f, 12.0f);
            for (int i = 0; i < c.blockSize; ++i)
            {
                const double gain = silent ? rider.next (0.0f, 0.0) : rider.next (signal, signal);
                signalSamples += silent ? 0 : 1;
                if (signalSamples <= c.unarmedSignalSamples)
                {
                    ASSERT_FALSE (rider.isArmed()) << "signal sample " << signalSamples;
                    ASSERT_EQ (gain, 0.0) << "signal sample " << signalSamples;
                }
                else
                {
                    ASSERT_TRUE (rider.isArmed()) << "signal sample " << signalSamples;
                    ASSERT_GT (gain, 0.0) << "signal sample " << signalSamples;
                }
            }
            rider.endBlock (c.fs);
        }
        EXPECT_EQ (rider.secondsHeard(), (double) signalSamples / c.fs) << "silence is not heard";
    }
}

// Once armed, the gain moves towards the correction (target minus the loudness ridden) with a
// 0.5 s time constant: on a steady signal the integrator stays where it is, so after arming, and
// after a change of target, the gap to the correction closes as exp (-t / 0.5 s).
TEST (GainRider, GainFollowsTheCorrectionWithAHalfSecondTimeConstant)
{
    Ride r; // target -16, and the signal at -26: a correction of +10 dB
    r.blockSize = 1500; // 1/32 s: the 11th block arms the rider at its first sample
    r.feed (10 * 1500, -26.0);
    ASSERT_FALSE (r.rider.isArmed());
    double elapsed = 0.0;
    for (const double t : { 0.125, 0.5, 1.0, 2.0 })
    {
        r.feed (std::llround ((t - elapsed) * kFs), -26.0);
        elapsed = t;
        EXPECT_NEAR (r.rider.gainDb(), 10.0 * (1.0 - std::exp (-t / 0.5)), 1e-4) << t << " s after arming";
    }

    r.feedSeconds (10.0, -26.0);
    ASSERT_NEAR (r.rider.gainDb(), 10.0, 1e-4);
    r.target = -20.0f; // a correction of +6 dB from the next block on
    elapsed = 0.0;
    for (const double t : { 0.25, 0.5, 1.0, 2.0 })
    {
        r.feed (std::llround ((t - elapsed) * kFs), -26.0);
        elapsed = t;
        EXPECT_NEAR (r.rider.gainDb(), 6.0 + 4.0 * std::exp (-t / 0.5), 1e-4) << t << " s after the change";
    }
}

// The correction is target minus the loudness ridden, never more than Range either way, and a
// change of Range applies from the next block. Range 0 keeps the gain at exactly 0 dB.
TEST (GainRider, CorrectionStaysWithinTheRange)
{
    struct Case
    {
        double inputLufs;
        float target, range;
    };
    const Case cases[] = { { -26.0, -16.0f, 12.0f }, { -26.0, -16.0f, 6.0f }, { -40.0, -8.0f, 24.0f }, { -40.0, -30.0f, 24.0f },
                           { -6.0, -16.0f, 12.0f },  { -6.0, -30.0f, 12.0f }, { -6.0, -30.0f, 24.0f }, { -26.0, -16.0f, 0.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "input " << c.inputLufs << " LUFS, target " << c.target << ", range " << c.range);
        Ride r;
        r.target = c.target;
        for (const float range : { c.range, c.range / 2.0f })
        {
            r.range = range;
            const double largest = r.feedSeconds (10.0, c.inputLufs);
            const double correction = std::clamp ((double) c.target - c.inputLufs, (double) -range, (double) range);
            EXPECT_NEAR (r.rider.gainDb(), correction, 1e-3) << "range " << range;
            if (range == 0.0f)
            {
                EXPECT_EQ (largest, 0.0);
            }
        }
    }
}

// At or below -50 LUFS momentary loudness the rider freezes: the integrator keeps its value, the
// quiet does not count as heard, and the gain stays at the correction it was heading for. Just
// above -50 LUFS it follows the quieter signal.
TEST (GainRider, FreezesAtOrBelowMinusFiftyLufs)
{
    for (const double quiet : { -50.05, -70.0, kSilence })
    {
        SCOPED_TRACE (testing::Message() << "quiet at " << quiet << " LUFS");
        Ride r;
        r.target = -30.0f;
        r.range = 24.0f;
        r.feedSeconds (20.0, -40.0);
        ASSERT_NEAR (r.rider.gainDb(), 10.0, 1e-3);
        const double ridden = r.rider.meanSquare(), heard = r.rider.secondsHeard();

        r.feedSeconds (30.0, quiet);
        EXPECT_EQ (r.rider.meanSquare(), ridden);
        EXPECT_EQ (r.rider.secondsHeard(), heard);
        EXPECT_NEAR (r.rider.gainDb(), 10.0, 1e-3);
    }

    Ride r;
    r.target = -30.0f;
    r.range = 24.0f;
    r.feedSeconds (20.0, -40.0);
    const double ridden = r.rider.meanSquare(), heard = r.rider.secondsHeard();
    r.feedSeconds (120.0, -49.95); // 9.95 dB down: no hold either
    EXPECT_LT (r.rider.meanSquare(), ridden);
    EXPECT_NEAR (r.rider.secondsHeard(), heard + 120.0, 1e-9);
    EXPECT_NEAR (r.rider.gainDb(), 19.95, 0.01);
}

// When the momentary loudness drops 12 dB or more below the level ridden, the integrator and the
// gain hold for 4 s of audio (192 000 samples at 48 kHz); then the integrator follows. A smaller
// drop it follows at once.
TEST (GainRider, HoldsForFourSecondsAfterADropOfTwelveDecibelsOrMore)
{
    constexpr long long kHold = 4 * 48000;
    struct Case
    {
        double dropDb;
        bool holds;
    };
    for (const auto& c : { Case { 11.9, false }, Case { 12.1, true }, Case { 20.0, true } })
    {
        SCOPED_TRACE (testing::Message() << "a drop of " << c.dropDb << " dB");
        Ride r;
        r.range = 24.0f;
        r.feedSeconds (20.0, -26.0);
        const double ridden = r.rider.meanSquare(), gain = r.rider.gainDb();
        const double dropped = -26.0 - c.dropDb;

        r.feed (1, dropped);
        if (! c.holds)
        {
            EXPECT_LT (r.rider.meanSquare(), ridden);
            continue;
        }
        r.feed (kHold - 1, dropped);
        EXPECT_EQ (r.rider.meanSquare(), ridden) << "held for 4 s";
        EXPECT_NEAR (r.rider.gainDb(), gain, 1e-6);
        r.feed (1, dropped);
        EXPECT_LT (r.rider.meanSquare(), ridden) << "following after 4 s";
    }
}

// A return above the hold level, or silence, ends the hold, and the next drop holds for a full
// 4 s again.
TEST (GainRider, EveryDropHoldsForAFullFourSeconds)
{
    constexpr long long kHold = 4 * 48000;
    for (const double between : { -26.0, kSilence })
    {
        SCOPED_TRACE (testing::Message() << "between the drops: " << between << " LUFS");
        Ride r;
        r.feedSeconds (20.0, -26.0);
        r.feedSeconds (3.0, -40.0);
        r.feedSeconds (0.01, between);
        const double ridden = r.rider.meanSquare();
        r.feed (kHold, -40.0);
        EXPECT_EQ (r.rider.meanSquare(), ridden);
        r.feed (1, -40.0);
        EXPECT_LT (r.rider.meanSquare(), ridden);
    }
}

// The integrator's time constant is 0.4 s at first and then the seconds of signal heard, up to
// Speed. Measured from the integrator's response to a 3 dB rise over 10 ms, after `heard` seconds of a
// steady signal: it moves by 1 - exp (-10 ms / time constant) of the way.
TEST (GainRider, IntegratorTimeConstantGrowsFromFourTenthsOfASecondToSpeed)
{
    struct Case
    {
        float speed;
        double heard, timeConstant;
    };
    const Case cases[] = { { 10.0f, 0.35, 0.4 }, { 1.0f, 0.35, 0.4 }, { 10.0f, 2.0, 2.0 }, { 10.0f, 6.5, 6.5 },
                           { 10.0f, 30.0, 10.0 }, { 1.0f, 30.0, 1.0 },  { 60.0f, 90.0, 60.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "speed " << c.speed << " s, " << c.heard << " s heard");
        Ride r;
        r.speed = c.speed;
        r.feedSeconds (c.heard, -26.0);
        ASSERT_TRUE (r.rider.isArmed());

        const double before = r.rider.meanSquare();
        const double rise = meanSquareFor (-23.0);
        r.feed (480, -23.0);
        const double moved = (r.rider.meanSquare() - rise) / (before - rise);
        EXPECT_NEAR (-0.01 / std::log (moved), c.timeConstant, c.timeConstant * 1e-6);
    }
}
} // namespace
