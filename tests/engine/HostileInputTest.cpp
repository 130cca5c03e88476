// Input that no real signal produces: NaN, infinities and absurd magnitudes, and audio before the
// engine has been prepared.
#include "EngineFixture.h"
#include "common/Random.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
constexpr double kFs = 48000.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A -20 LUFS programme of two tones on both channels.
float programme (int channel, long long i)
{
    const double t = (double) i / kFs;
    return (float) (0.1 * std::sin (kTwoPi * 440.0 * t + channel) + 0.05 * std::sin (kTwoPi * 3100.0 * t));
}

// The faults of one bad block: which samples and what they hold.
float fault (int channel, long long i)
{
    const long long k = i - 3 * 48000;
    if (k < 0 || k >= 512)
        return 0.0f;
    const float faults[] = { kNaN, kInf, -kInf, 1.0e30f, -2.0e19f, 5.0e10f };
    return (k + channel) % 3 == 0 ? faults[(size_t) (k / 3 % 6)] : 0.0f;
}

bool isFault (int channel, long long i) { return std::fpclassify (fault (channel, i)) != FP_ZERO; }

struct Run
{
    std::vector<float> out;
    bool publishedFinite = true;
};

Run render (bool clean, const Signal& signal)
{
    EngineRun e;
    e.set ("lim", clean ? 0.0f : 1.0f);
    e.set ("speed", 2.0f);
    e.prepare (kFs, 512);
    Run run;
    e.run (10.0, 2, signal, 512,
           [&] (const AudioBuffer& b, long long)
           {
               for (int i = 0; i < b.getNumSamples(); ++i)
                   for (int c = 0; c < 2; ++c)
                       run.out.push_back (b.getSample (c, i));
               run.publishedFinite = run.publishedFinite && std::isfinite (e->readouts().gainDb.load()) && std::isfinite (e->readouts().outLufs.load());
           });
    for (int k = 0; k < kz::Readouts::kHistorySize; ++k)
        for (auto* ring : { &e->readouts().histIn, &e->readouts().histOut, &e->readouts().histGain, &e->readouts().histLimit })
            run.publishedFinite = run.publishedFinite && std::isfinite ((*ring)[(size_t) k].load());
    return run;
}

TEST (HostileInput, FaultySamplesAreTakenAsSilence)
{
    // A block of NaN, infinities and magnitudes whose squares overflow, in the middle of a
    // programme: the output is, sample for sample, what the programme with those samples silenced
    // gives, so the bad block included it stays finite and under the ceiling.
    for (const bool clean : { true, false })
    {
        SCOPED_TRACE (clean ? "Clean" : "Zero Latency");
        const auto withFaults = render (clean, [] (int c, long long i) { return isFault (c, i) ? fault (c, i) : programme (c, i); });
        const auto silenced = render (clean, [] (int c, long long i) { return isFault (c, i) ? 0.0f : programme (c, i); });

        ASSERT_EQ (withFaults.out.size(), silenced.out.size());
        for (size_t i = 0; i < withFaults.out.size(); ++i)
            ASSERT_EQ (withFaults.out[i], silenced.out[i]) << "sample " << i / 2 << " channel " << i % 2;
        EXPECT_TRUE (withFaults.publishedFinite);

        const auto peak = std::abs (*std::max_element (withFaults.out.begin(), withFaults.out.end(),
                                                       [] (float a, float b) { return std::abs (a) < std::abs (b); }));
        EXPECT_LE (peak, 0.8912510f);
    }
}

TEST (HostileInput, TheLargestAcceptedSamplesOverflowNothing)
{
    // Full swings between the largest magnitudes still taken as signal, at the lowest and a common
    // rate, with the rider at its largest boost: every value stays finite and the ceiling holds.
    for (const double fs : { 1000.0, 48000.0 })
    {
        EngineRun e;
        e.set ("range", 24.0f);
        e.set ("target", -8.0f);
        e.prepare (fs, 512);
        e.run (1.0, 2, sine (0.001, 100.0, fs));
        bool finite = true;
        float peak = 0.0f;
        const float top = kz::Engine::kLargestInput;
        e.run (0.5, 2, [top] (int, long long i) { return i % 2 == 0 ? top : -top; }, 512,
               [&] (const AudioBuffer& b, long long)
               {
                   for (int c = 0; c < 2; ++c)
                       for (int i = 0; i < b.getNumSamples(); ++i)
                       {
                           finite = finite && std::isfinite (b.getSample (c, i));
                           peak = std::max (peak, std::abs (b.getSample (c, i)));
                       }
               });
        EXPECT_TRUE (finite) << fs;
        EXPECT_LE (peak, 0.8912510f) << fs;
        EXPECT_TRUE (std::isfinite (e->rider().meanSquare()) && std::isfinite (e->outputShortMs()) && std::isfinite (e->inputWeighting (0).shelf.s1)) << fs;
        EXPECT_TRUE (std::isfinite (e->readouts().outLufs.load())) << fs;
    }
}

TEST (HostileInput, AudioBeforePrepareToPlayPassesUntouched)
{
    // Outside the host contract, but nothing is indexed before the look-ahead exists.
    EngineRun e;
    AudioBuffer buffer (3, 300);
    Random random (3);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 300; ++i)
            buffer.setSample (c, i, random.nextFloat() * 4.0f - 2.0f);
    AudioBuffer original (buffer);

    e.process (buffer);
    e.processBypassed (buffer);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ (buffer.getSample (c, i), original.getSample (c, i));
    EXPECT_EQ (e->readouts().gainDb.load(), 0.0f);
    EXPECT_FALSE (e->isPrepared());
}
// One block of +100 dBFS in a -26 LUFS programme, finite but absurd: it disturbs the output
// loudness no longer than the averaging times. 12 s later the output is within 0.5 LU of the same
// programme with that block silenced.
TEST (HostileInput, OneAbsurdBlockDisturbsTheLoudnessNoLongerThanTheAveraging)
{
    for (const bool clean : { true, false })
    {
        SCOPED_TRACE (clean ? "Clean" : "Zero Latency");
        const auto tone = sine (stereoSineAmplitudeFor (-26.0), 1000.0, kFs);
        const long long blockAt = 10 * 48000;
        const auto outputLoudnessAt22s = [&] (float blockLevel)
        {
            EngineRun e;
            e.set ("lim", clean ? 0.0f : 1.0f);
            e.prepare (kFs, 512);
            e.run (22.0, 2, [&] (int c, long long i)
                   { return i >= blockAt && i < blockAt + 512 ? blockLevel * (i % 2 == 0 ? 1.0f : -1.0f) : tone (c, i); });
            return kz::loudnessOf (e->outputMomentaryMs());
        };
        const float silenced = outputLoudnessAt22s (0.0f);
        EXPECT_NEAR (outputLoudnessAt22s (1.0e5f), silenced, 0.5f);
        EXPECT_NEAR (silenced, -16.0f, 0.5f); // the rider had reached the target
    }
}

// Genuine hot floating-point signals are measured as they are: +24 dBFS reads 24 dB louder.
TEST (HostileInput, HotSignalsAreMeasuredAsTheyAre)
{
    const auto inputLoudness = [] (double amplitude)
    {
        EngineRun e;
        e.prepare (kFs, 512);
        e.run (2.0, 2, sine (amplitude, 997.0, kFs));
        return kz::loudnessOf (e->inputMomentaryMs());
    };
    const double hot = std::pow (10.0, 24.0 / 20.0); // peaks at +24 dBFS
    EXPECT_NEAR (inputLoudness (hot) - inputLoudness (1.0), 24.0, 0.01);
}
} // namespace
