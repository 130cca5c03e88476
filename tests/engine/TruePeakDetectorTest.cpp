#include "common/AudioThreadCalls.h"
#include "common/Ebur128Reference.h"
#include "common/Signals.h"
#include "common/TruePeakReference.h"
#include "engine/TruePeakDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using kz::test::kTwoPi;

using Signal = std::vector<std::vector<float>>; // [channel][frame]

float decibels (double gain) { return (float) (20.0 * std::log10 (gain)); }

// The largest estimate over a whole signal, the detector flushed by delay() frames of silence.
double detectorPeak (const Signal& s, double rate = 48000.0)
{
    kz::TruePeakDetector d;
    d.prepare ((int) s.size(), rate);
    double peak = 0.0;
    std::vector<float> frame (s.size());
    const size_t n = s[0].size();
    for (size_t i = 0; i < n + (size_t) d.delay(); ++i)
    {
        for (size_t c = 0; c < s.size(); ++c)
            frame[c] = i < n ? s[c][i] : 0.0f;
        peak = std::max (peak, (double) d.process (frame.data()));
    }
    return peak;
}

double libebur128Peak (const Signal& s, unsigned long rate)
{
    kz::test::Ebur128Reference meter ((int) s.size(), (double) rate, EBUR128_MODE_TRUE_PEAK);
    std::vector<const float*> channels;
    for (const auto& ch : s)
        channels.push_back (ch.data());
    meter.addPlanar (channels.data(), s[0].size());
    return meter.truePeak();
}

// Tones from low in the band to 0.4535 of the rate (20 kHz at 44.1 kHz), at phases across a
// cycle, at 44.1, 48 and 96 kHz: every crest is read within 0.01 dB of the band-limited peak, the
// tone's amplitude, by the estimates of the intervals around it, where the samples beside the
// crest read up to 16 dB under it. Never under it; over it by no more than BS.1770-4's own
// interpolator reads (up to 0.11 dB near a third of the rate), whose points the estimate holds too.
TEST (TruePeakDetector, ReadsEveryCrestOfTonesAtEveryPhase)
{
    double samplesUnder = 0.0; // the furthest the samples beside a crest read under it, in dB
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const double relative : { 0.05, 0.23, 0.3333, 0.41, 0.4535 })
            for (int k = 0; k < 8; ++k)
            {
                const double phase = kTwoPi * k / 16.0, amplitude = 0.7;
                SCOPED_TRACE (testing::Message() << relative * rate << " Hz at " << rate << " Hz, phase " << k << "/16 of a cycle");
                const int n = (int) (0.05 * rate), fade = (int) (0.01 * rate);
                std::vector<float> tone ((size_t) n);
                for (int i = 0; i < n; ++i)
                {
                    const double edge = std::min (1.0, std::min (i, n - 1 - i) / (double) fade);
                    tone[(size_t) i] = (float) (amplitude * (0.5 - 0.5 * std::cos (kTwoPi / 2.0 * edge)) * std::sin (kTwoPi * relative * i + phase));
                }
                kz::TruePeakDetector d;
                d.prepare (1, rate);
                std::vector<float> estimate ((size_t) n); // of the interval from sample j to j + 1
                for (int i = 0; i < n + d.delay(); ++i)
                {
                    const float x = i < n ? tone[(size_t) i] : 0.0f;
                    const float e = d.process (&x);
                    if (i >= d.delay())
                        estimate[(size_t) (i - d.delay())] = e;
                }
                // Crests where the tone is at its full amplitude: sin (...) = ±1.
                for (int m = 0;; ++m)
                {
                    const double t = (kTwoPi / 4.0 + kTwoPi / 2.0 * m - phase) / (kTwoPi * relative);
                    if (t >= n - fade - 1)
                        break;
                    if (t < fade + 1)
                        continue;
                    const auto j = (size_t) t;
                    const float around = std::max ({ estimate[j - 1], estimate[j], estimate[j + 1] });
                    ASSERT_GE (decibels (around), decibels (amplitude) - 0.01) << "crest at " << t;
                    ASSERT_LE (decibels (around), decibels (amplitude) + 0.12) << "crest at " << t;
                    samplesUnder = std::min (samplesUnder, (double) decibels (std::max (std::abs (tone[j]), std::abs (tone[j + 1]))) - decibels (amplitude));
                }
            }
    EXPECT_LT (samplesUnder, -10.0) << "the samples beside the crests hide them";
}

// Signals made to go over between samples, and hot programme material, at the common rates: the
// estimate is never under libebur128's true peak (BS.1770-4's points are among its own), reads
// what the samples alone hide, and lies within 0.05 dB of the test's own 16 × reconstruction.
TEST (TruePeakDetector, AtLeastLibebur128AndWithinAHairOfASixteenTimesReconstruction)
{
    constexpr int n = 24000;
    Signal quarterRate (1, std::vector<float> (n)), squares (2, std::vector<float> (n)), noise (2, std::vector<float> (n)),
        master (2, std::vector<float> (n));
    std::mt19937 random (5);
    std::uniform_real_distribution<float> full (-1.0f, 1.0f);
    for (int i = 0; i < n; ++i)
    {
        // fs/4 at 45°: every sample at ±0.7071 of a full-scale sine.
        quarterRate[0][(size_t) i] = (float) std::sin (kTwoPi / 4.0 * i + kTwoPi / 8.0);
        // 1 kHz and 1.7 kHz sines (at 48 kHz), 4× overdriven, clipped at full scale.
        squares[0][(size_t) i] = std::clamp (4.0f * (float) std::sin (kTwoPi * 1000.0 * i / 48000.0), -1.0f, 1.0f);
        squares[1][(size_t) i] = std::clamp (4.0f * (float) std::sin (kTwoPi * 1700.0 * i / 48000.0 + 0.3), -1.0f, 1.0f);
        noise[0][(size_t) i] = full (random);
        noise[1][(size_t) i] = full (random);
        // A hot master: chords and a beat pushed 12 dB into a clip at full scale.
        const double t = i / 48000.0;
        const double chord = std::sin (kTwoPi * 220.0 * t) + 0.7 * std::sin (kTwoPi * 277.2 * t + 1.0) + 0.5 * std::sin (kTwoPi * 3520.0 * t);
        const double beat = std::exp (-40.0 * std::fmod (t, 0.25)) * std::sin (kTwoPi * 60.0 * t);
        for (int c = 0; c < 2; ++c)
            master[(size_t) c][(size_t) i] = (float) std::clamp (4.0 * (0.3 * chord + 0.4 * beat + 0.1 * noise[(size_t) c][(size_t) i]), -1.0, 1.0);
    }
    const kz::test::TruePeakReference reference;
    const struct
    {
        const char* name;
        const Signal& signal;
    } cases[] { { "quarter-rate sine at 45 degrees", quarterRate }, { "clipped squares", squares }, { "a hot master", master },
                { "full-scale noise", noise } };
    for (const auto& c : cases)
        for (const unsigned long rate : { 44100ul, 48000ul, 96000ul, 192000ul })
        {
            SCOPED_TRACE (testing::Message() << c.name << " at " << rate << " Hz");
            const double ours = detectorPeak (c.signal, (double) rate);
            EXPECT_GE (ours, libebur128Peak (c.signal, rate) * (1.0 - 1e-6));
            std::vector<const float*> channels;
            for (const auto& ch : c.signal)
                channels.push_back (ch.data());
            EXPECT_NEAR (decibels (ours), decibels (reference.peakOf (channels, (size_t) n)), 0.05);
            float samplePeak = 0.0f;
            for (const auto& ch : c.signal)
                for (float v : ch)
                    samplePeak = std::max (samplePeak, std::abs (v));
            EXPECT_GT (decibels (ours), decibels (samplePeak) + 0.3f) << "over the samples' own peak";
        }
}

// The estimate for a sample arrives exactly delay() frames after it, on every channel, linked.
TEST (TruePeakDetector, FixedDelayAndLinkedChannels)
{
    for (const double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        kz::TruePeakDetector d;
        d.prepare (2, rate);
        EXPECT_LE (d.delay(), kz::TruePeakDetector::kLongestDelay);
        int at = -1;
        float best = 0.0f;
        for (int i = 0; i < 20 + kz::TruePeakDetector::kLongestDelay; ++i)
        {
            const float frame[2] { 0.0f, i == 10 ? -0.5f : 0.0f };
            const float v = d.process (frame);
            if (v > best)
            {
                best = v;
                at = i;
            }
        }
        EXPECT_EQ (at, 10 + d.delay());
        EXPECT_FLOAT_EQ (best, 0.5f) << "the sample itself is one of the points";
    }
}

// A meter feeds whole blocks, planar or interleaved: the largest estimate over a signal is the one
// frame by frame gives, whatever the block sizes, at 4 × and 2 ×, and frames may follow blocks.
TEST (TruePeakDetector, BlocksGiveWhatFramesGive)
{
    std::mt19937 random (9);
    std::uniform_real_distribution<float> full (-1.0f, 1.0f);
    Signal s (2, std::vector<float> (20000));
    for (auto& ch : s)
        for (auto& v : ch)
            v = full (random);
    for (const double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        kz::TruePeakDetector byFrame, byBlock;
        byFrame.prepare (2, rate);
        byBlock.prepare (2, rate);
        const int sizes[] { 1, 7, 1024, 1025, 3000, 13, 2 };
        size_t at = 0;
        for (int b = 0; at < s[0].size(); ++b)
        {
            const auto n = std::min ((size_t) sizes[b % 7], s[0].size() - at);
            float expected = 0.0f;
            for (size_t i = at; i < at + n; ++i)
            {
                const float frame[2] { s[0][i], s[1][i] };
                expected = std::max (expected, byFrame.process (frame));
            }
            const float* block[2] { s[0].data() + at, s[1].data() + at };
            // Every fourth stretch goes frame by frame through the block detector too, and every
            // other one comes interleaved, as files hold it.
            float got = 0.0f;
            if (b % 4 == 3)
                for (size_t i = at; i < at + n; ++i)
                {
                    const float frame[2] { s[0][i], s[1][i] };
                    got = std::max (got, byBlock.process (frame));
                }
            else if (b % 2 == 1)
            {
                std::vector<float> interleaved;
                for (size_t i = at; i < at + n; ++i)
                    interleaved.insert (interleaved.end(), { s[0][i], s[1][i] });
                got = byBlock.processInterleaved (interleaved.data(), (int) n);
            }
            else
                got = byBlock.processBlock (block, (int) n);
            ASSERT_EQ (got, expected) << "block " << b << " of " << n << " frames";
            at += n;
        }
    }
}

// Estimates that cannot exceed what is asked about may be passed over, and only those: frame by
// frame every estimate over the level is the one computed in full, the others come back as a bound
// between it and the level (so a limiter that later compares them with a lower ceiling still
// holds it); a block given a floor finds the same largest estimate when it lies over the floor. On
// programme-like audio (bursts far under the level, single loud samples, a NaN) at 4 × and 2 ×,
// mono and stereo, with the level moved now and then.
TEST (TruePeakDetector, PassesOverOnlyWhatCannotExceedTheLevel)
{
    std::mt19937 random (11);
    std::uniform_real_distribution<float> full (-1.0f, 1.0f);
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, " << channels << " channels");
            constexpr int n = 30000;
            Signal s ((size_t) channels, std::vector<float> (n));
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                {
                    const float level = (i / 2000) % 3 == 0 ? 0.9f : ((i / 2000) % 3 == 1 ? 0.3f : 0.05f);
                    s[(size_t) c][(size_t) i] = level * full (random);
                }
            s[0][7001] = 1.2f;                                       // a lone over in a quiet stretch
            s[(size_t) (channels - 1)][9500] = -0.8f;                // and one under the level
            s[0][15003] = std::numeric_limits<float>::quiet_NaN(); // a fault upstream

            kz::TruePeakDetector computing, passing;
            computing.prepare (channels, rate);
            passing.prepare (channels, rate);
            std::vector<float> frame ((size_t) channels);
            int passedOver = 0;
            for (int i = 0; i < n; ++i)
            {
                const float level = i < n / 2 ? 0.5f : 0.7f;
                passing.passOverAtOrBelow (level);
                for (int c = 0; c < channels; ++c)
                    frame[(size_t) c] = s[(size_t) c][(size_t) i];
                const float exact = computing.process (frame.data()), got = passing.process (frame.data());
                if (exact > level)
                {
                    ASSERT_EQ (got, exact) << "frame " << i;
                }
                else
                {
                    ASSERT_LE (got, level) << "frame " << i;
                    ASSERT_GE (got, exact) << "frame " << i;
                }
                passedOver += got != exact ? 1 : 0;
            }
            EXPECT_GT (passedOver, n / 4) << "the quiet stretches are passed over";

            for (const float floor : { 0.0f, 0.4f, 0.95f, 3.0f })
            {
                kz::TruePeakDetector whole, withFloor;
                whole.prepare (channels, rate);
                withFloor.prepare (channels, rate);
                std::vector<const float*> block;
                for (const auto& ch : s)
                    block.push_back (ch.data());
                const float largest = whole.processBlock (block.data(), n);
                const float got = withFloor.processBlock (block.data(), n, floor);
                if (largest > floor)
                    EXPECT_EQ (got, largest) << "floor " << floor;
                else
                    EXPECT_LE (got, floor) << "floor " << floor;
            }
        }
}

// A NaN among the samples a block's skipping looks at hides none of the others: the loud sample
// beside it is still one of the points measured, wherever it falls in a group of frames.
TEST (TruePeakDetector, ANaNHidesNoLoudSampleFromTheBlocks)
{
    for (int loudAt = 4; loudAt < 20; ++loudAt)
    {
        std::vector<float> block (64, 0.0f);
        block[3] = std::numeric_limits<float>::quiet_NaN();
        block[(size_t) loudAt] = 1.0f;
        kz::TruePeakDetector d;
        d.prepare (1);
        const float* channels[] { block.data() };
        EXPECT_GE (d.processBlock (channels, (int) block.size()), 1.0f) << "loud sample at " << loudAt;
    }
}

// A channel given no samples counts as silent, bit for bit as if fed zeros: while its filter still
// rings with what came before, and when it comes back.
TEST (TruePeakDetector, AnAbsentChannelIsSilence)
{
    kz::TruePeakDetector fedZeros, absent;
    fedZeros.prepare (2);
    absent.prepare (2);
    for (int i = 0; i < 3000; ++i)
    {
        const bool stereo = (i / 250) % 3 != 1 && i % 997 != 5; // long mono stretches, and single frames
        const float frame[2] { 0.6f * (float) std::sin (0.37 * i), stereo ? 0.9f * (float) std::sin (0.71 * i + 1.0) : 0.0f };
        ASSERT_EQ (absent.process (frame, stereo ? 2 : 1), fedZeros.process (frame)) << "frame " << i;
    }
}

// After prepare() the detector neither allocates nor locks.
TEST (TruePeakDetector, NoAllocationAfterPrepare)
{
    kz::TruePeakDetector d;
    d.prepare (2);
    const auto calls = kz::test::countAudioThreadCalls (
        [&]
        {
            float frame[2] {};
            for (int i = 0; i < 4800; ++i)
            {
                frame[0] = frame[1] = (float) std::sin (0.1 * i);
                d.process (frame);
            }
            const float* block[2] { frame, frame };
            d.processBlock (block, 1);
            d.reset();
        });
    EXPECT_EQ (calls.allocations, 0);
    EXPECT_EQ (calls.lockAttempts, 0);
}
} // namespace
