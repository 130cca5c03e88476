// The true-peak ceiling: with it on, the output's true peak as libebur128 measures it stays at or
// under the ceiling on signals made to produce inter-sample overs, with the rider boosting them
// into the limiter, and a 16 × reconstruction of the output's last second reads no more than
// 0.05 dB over it; with it off, the same renders go over (so the signals do test something).
#include "EngineFixture.h"
#include "common/Ebur128Reference.h"
#include "common/TruePeakReference.h"

#include <gtest/gtest.h>

#include <random>

using namespace kz::test;

namespace
{
struct Rendered
{
    double truePeakDb = -200.0;   // libebur128's, over the channels
    double samplePeakDb = -200.0;
    double referenceDb = -200.0;  // the 16 × reconstruction's, over the last second
    double riderGainDb = 0.0;     // at the end
};

Rendered render (double fs, float ceilingDb, float rangeDb, bool truePeak, const Signal& signal, double seconds = 4.0)
{
    EngineRun e;
    e.set ("target", -8.0f);
    e.set ("speed", 1.0f);
    e.set ("range", rangeDb);
    e.set ("ceil", ceilingDb);
    e.settings.truePeak = truePeak;
    e.prepare (fs);

    Ebur128Reference meter (2, fs, EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    std::vector<float> last[2];
    const auto lastFrom = (long long) ((seconds - 1.0) * fs);
    e.run (seconds, 2, signal, 512,
           [&] (const AudioBuffer& b, long long first)
           {
               meter.addPlanar (b.getArrayOfReadPointers(), (size_t) b.getNumSamples());
               for (int c = 0; c < 2; ++c)
                   for (int i = 0; i < b.getNumSamples(); ++i)
                       if (first + i >= lastFrom)
                           last[c].push_back (b.getSample (c, i));
           });
    Rendered r;
    r.truePeakDb = 20.0 * std::log10 (std::max (meter.truePeak(), 1e-10));
    r.samplePeakDb = 20.0 * std::log10 (std::max (meter.samplePeak(), 1e-10));
    r.referenceDb = TruePeakReference::decibels (TruePeakReference().peakOf ({ last[0].data(), last[1].data() }, last[0].size(), true));
    r.riderGainDb = e->rider().gainDb();
    return r;
}

// Full-scale signals that make inter-sample overs.
Signal quarterRateSine (double)
{
    // Every sample at ±0.707 of the sine's peak: 3 dB of true peak above the samples.
    return [] (int, long long i) { return (float) std::sin (kTwoPi * 0.25 * (double) i + kTwoPi / 8.0); };
}

// Full scale at 0.4535 of the rate (20 kHz at 44.1 kHz), where the samples can lie far under the
// crests between them, at the given phase.
Signal nearNyquist (double phase)
{
    return [phase] (int, long long i) { return (float) std::sin (kTwoPi * 0.4535 * (double) i + phase); };
}

Signal clippedSquares (double fs)
{
    return [fs] (int c, long long i)
    {
        const double hz = c == 0 ? 1000.0 : 1700.0;
        return (float) std::clamp (4.0 * std::sin (kTwoPi * hz * (double) i / fs + 0.3 * c), -1.0, 1.0);
    };
}

Signal fullScaleNoise (double fs)
{
    auto noise = std::make_shared<std::vector<float>> ((size_t) (2 * 4 * fs + 2));
    std::mt19937 random (11);
    std::uniform_real_distribution<float> full (-1.0f, 1.0f);
    for (auto& v : *noise)
        v = full (random);
    return [noise] (int c, long long i) { return (*noise)[(size_t) (2 * i + c)]; };
}

// The signal 12 dB down in bursts of 25 ms every half second over a bed of itself 40 dB down: the
// rider lifts the quiet whole, and the bursts with it into the ceiling.
Signal inBursts (Signal (*make) (double), double fs)
{
    return [signal = make (fs), burst = (long long) (0.025 * fs), period = (long long) (0.5 * fs)] (int c, long long i)
    { return signal (c, i) * (i % period < burst ? 0.25f : 0.01f); };
}

struct Case
{
    const char* name;
    Signal (*make) (double fs);
    bool boosted; // in bursts the rider lifts; else steady at full scale with the rider off
    double fs;
    float ceilingDb;
};

TEST (TruePeakCeiling, HoldsInterSamplePeaksOnSignalsMadeToProduceThem)
{
    const Case cases[] {
        { "quarter-rate sine at 45 degrees", quarterRateSine, false, 48000.0, -1.0f },
        { "quarter-rate sine at 45 degrees", quarterRateSine, false, 44100.0, -2.0f },
        { "quarter-rate sine at 45 degrees", quarterRateSine, true, 44100.0, -1.0f },
        { "quarter-rate sine at 45 degrees", quarterRateSine, true, 96000.0, -1.0f },
        { "clipped squares", clippedSquares, false, 48000.0, -1.0f },
        { "clipped squares", clippedSquares, true, 48000.0, -2.0f },
        { "clipped squares", clippedSquares, true, 44100.0, -1.0f },
        { "clipped squares", clippedSquares, false, 96000.0, -1.0f },
        { "full-scale noise", fullScaleNoise, false, 48000.0, -1.0f },
        { "full-scale noise", fullScaleNoise, false, 44100.0, 0.0f },
        { "full-scale noise", fullScaleNoise, true, 48000.0, -1.0f },
        { "full-scale noise", fullScaleNoise, true, 44100.0, -1.0f },
        { "full-scale noise", fullScaleNoise, true, 96000.0, -1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.name << (c.boosted ? " in bursts" : "") << " at " << c.fs << " Hz, ceiling " << c.ceilingDb << " dB");
        const auto signal = c.boosted ? inBursts (c.make, c.fs) : c.make (c.fs);
        const float rangeDb = c.boosted ? 24.0f : 0.0f;
        const auto on = render (c.fs, c.ceilingDb, rangeDb, true, signal);
        const auto off = render (c.fs, c.ceilingDb, rangeDb, false, signal);

        EXPECT_LE (on.truePeakDb, c.ceilingDb) << "true peak on";
        EXPECT_LE (on.referenceDb, c.ceilingDb + 0.05) << "true peak on, by the 16 × reconstruction";
        EXPECT_GT (on.truePeakDb, c.ceilingDb - 0.5) << "the limiter holds peaks at the ceiling, not far under it";
        EXPECT_GT (off.truePeakDb, c.ceilingDb + 0.3) << "sample peaks alone let inter-sample overs through";
        EXPECT_LE (off.samplePeakDb, c.ceilingDb + 1e-4);
        if (c.boosted)
        {
            EXPECT_GT (on.riderGainDb, 6.0) << "the rider lifts the signal into the ceiling";
        }
        testing::Test::RecordProperty (std::string (c.name) + (c.boosted ? " in bursts@" : "@") + std::to_string ((int) c.fs),
                                       testing::PrintToString (on.truePeakDb - c.ceilingDb) + " dB to ceiling, off: "
                                           + testing::PrintToString (off.truePeakDb - c.ceilingDb) + ", rider "
                                           + testing::PrintToString (on.riderGainDb));
    }
}

// Full-scale tones at 0.4535 of the rate, at phases across a cycle and at 44.1, 48 and 96 kHz,
// steady into the ceiling: libebur128 and the 16 × reconstruction read the output at or under the
// ceiling (+0.05 dB for the reconstruction), and not far under it.
TEST (TruePeakCeiling, HoldsNearNyquistTonesAtEveryPhase)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
        for (int k = 0; k < 4; ++k)
        {
            SCOPED_TRACE (testing::Message() << 0.4535 * fs << " Hz at " << fs << " Hz, phase " << k << "/8 of a cycle");
            const auto on = render (fs, -1.0f, 0.0f, true, nearNyquist (kTwoPi * k / 8.0), 1.5);
            EXPECT_LE (on.truePeakDb, -1.0);
            EXPECT_LE (on.referenceDb, -1.0 + 0.05);
            EXPECT_GT (on.referenceDb, -1.0 - 0.2) << "held at the ceiling, not far under it";
        }
}

// The ceiling lowered from the highest to the lowest while true peak is on: what the look-ahead
// already holds is brought under the new ceiling as it leaves, its inter-sample peaks included, so
// the output's true peak after the drop stays within a little of the new ceiling (the gain steps
// down between samples that went in for the old one: about 0.1 dB over).
TEST (TruePeakCeiling, ALoweredCeilingHoldsWhatTheLookaheadHolds)
{
    for (const double fs : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (fs);
        EngineRun e;
        e.set ("range", 0.0f);
        e.set ("ceil", 0.0f);
        e.settings.truePeak = true;
        e.prepare (fs);
        const Signal sine = [] (int, long long i) { return 0.7f * (float) std::sin (kTwoPi * 0.25 * (double) i + kTwoPi / 8.0); };
        e.run (1.0, 2, sine, 512);
        e.set ("ceil", -9.0f);
        ASSERT_EQ (e.settings.ceilingDb, -9.0f);
        Ebur128Reference meter (2, fs, EBUR128_MODE_TRUE_PEAK);
        e.run (0.5, 2, sine, 512, [&] (const AudioBuffer& b, long long) { meter.addPlanar (b.getArrayOfReadPointers(), (size_t) b.getNumSamples()); });
        EXPECT_LE (20.0 * std::log10 (meter.truePeak()), -9.0 + 0.25);
    }
}

// "Zero Latency" has no look-ahead to hold inter-sample peaks with: true peak is ignored there, and
// the output is that of true peak off.
TEST (TruePeakCeiling, IgnoredInZeroLatency)
{
    const auto signal = clippedSquares (48000.0);
    std::vector<float> outputs[2];
    for (const bool truePeak : { false, true })
    {
        EngineRun e;
        e.set ("target", -8.0f);
        e.set ("lim", 1.0f);
        e.settings.truePeak = truePeak;
        e.prepare (48000.0);
        e.run (1.0, 2, signal, 512,
               [&] (const AudioBuffer& b, long long)
               {
                   for (int i = 0; i < b.getNumSamples(); ++i)
                       outputs[truePeak].push_back (b.getSample (0, i));
               });
    }
    EXPECT_EQ (outputs[0], outputs[1]);
}
} // namespace
