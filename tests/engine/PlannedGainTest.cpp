// A gain planned beforehand (GainCurve) in place of the rider's: the curve between its points, and
// the engine applying it before the ceiling's limiter, sample for sample, with the ceiling held
// (true peak too, by libebur128's reading) and nothing else of the engine moved.
#include "EngineFixture.h"
#include "common/Ebur128Reference.h"
#include "engine/GainCurve.h"

#include <gtest/gtest.h>

#include <random>

using namespace kz::test;

namespace
{
using Point = kz::GainCurve::Point;

double factorOf (double dB) { return std::pow (10.0, dB / 20.0); }

TEST (GainCurve, MovesLinearlyInDecibelsBetweenPointsAndHoldsOutside)
{
    const kz::GainCurve curve ({ { 100, -6.0f }, { 200, 4.0f }, { 200, 10.0f }, { 300, 10.0f } });
    struct Case
    {
        std::int64_t frame;
        float dB;
    };
    for (const auto& c : { Case { 0, -6.0f }, Case { 100, -6.0f }, Case { 150, -1.0f }, Case { 199, 3.9f }, Case { 200, 10.0f },
                           Case { 250, 10.0f }, Case { 1000000, 10.0f } })
        EXPECT_NEAR (curve.gainDbAt (c.frame), c.dB, 1e-5) << "frame " << c.frame;
    EXPECT_EQ (kz::GainCurve().gainDbAt (5), 0.0f);

    EXPECT_THROW (kz::GainCurve ({ { 10, 0.0f }, { 5, 0.0f } }), std::invalid_argument);
    EXPECT_THROW (kz::GainCurve ({ { 10, std::numeric_limits<float>::quiet_NaN() } }), std::invalid_argument);
}

TEST (GainCurve, TheReaderGivesEachFramesGainInBlocksOfAnySize)
{
    const kz::GainCurve curve ({ { 7, -20.0f }, { 1007, 12.0f }, { 1007, -3.0f }, { 1500, 0.5f }, { 3000, 0.5f } });
    kz::GainCurve::Reader reader (curve);
    std::vector<float> gains (4000);
    int done = 0;
    for (int size : { 1, 17, 500, 6, 3476 })
    {
        reader.fill (gains.data() + done, size);
        done += size;
    }
    ASSERT_EQ (reader.position(), 4000);
    for (int i = 0; i < 4000; ++i)
        ASSERT_NEAR (gains[(size_t) i], factorOf (curve.gainDbAt (i)), 2e-6 * factorOf (curve.gainDbAt (i))) << "frame " << i;
}

TEST (GainCurve, FromBlocksHoldsEachBlocksGainAndRampsIntoTheNext)
{
    const auto curve = kz::GainCurve::fromBlocks ({ 0.0f, 0.0f, 6.0f, -4.0f }, 100, 20);
    EXPECT_EQ (curve.gainDbAt (179), 0.0f);
    EXPECT_NEAR (curve.gainDbAt (190), 3.0f, 1e-5);
    EXPECT_EQ (curve.gainDbAt (200), 6.0f);
    EXPECT_EQ (curve.gainDbAt (280), 6.0f);
    EXPECT_EQ (curve.gainDbAt (300), -4.0f);
    const auto steps = kz::GainCurve::fromBlocks ({ 1.0f, 2.0f }, 10);
    EXPECT_EQ (steps.gainDbAt (9), 1.0f);
    EXPECT_EQ (steps.gainDbAt (10), 2.0f);
    EXPECT_THROW (kz::GainCurve::fromBlocks ({ 1.0f }, 10, 11), std::invalid_argument);
}

// Renders signal through processPlanned with curve, in blocks of blockSize, and gives the output.
struct PlannedRender
{
    std::vector<std::vector<float>> out;
    float publishedGainDb = 0.0f;
    std::vector<float> historyGainDb;
    double riderSeconds = -1.0;
    int latency = 0;
};

PlannedRender renderPlanned (const kz::EngineSettings& settings, const kz::GainCurve& curve, double seconds, double fs,
                             const Signal& signal, int blockSize = 512)
{
    kz::Engine engine;
    engine.prepare (fs, settings);
    kz::GainCurve::Reader reader (curve);
    std::vector<float> gains ((size_t) blockSize);
    PlannedRender r;
    r.out.assign (2, {});
    r.latency = engine.latencySamples();
    const auto total = (long long) (seconds * fs);
    int historyRead = engine.readouts().histPos.load();
    feedBlocks (total, 2, blockSize, 0, signal,
                [&] (AudioBuffer& b, long long)
                {
                    reader.fill (gains.data(), b.getNumSamples());
                    engine.processPlanned (b.getArrayOfWritePointers(), 2, b.getNumSamples(), settings, gains.data());
                    for (int c = 0; c < 2; ++c)
                        r.out[(size_t) c].insert (r.out[(size_t) c].end(), b.getReadPointer (c), b.getReadPointer (c) + b.getNumSamples());
                    for (const int end = engine.readouts().histPos.load(); historyRead != end;
                         historyRead = (historyRead + 1) % kz::Readouts::kHistorySize)
                        r.historyGainDb.push_back (engine.readouts().histGain[(size_t) historyRead].load());
                });
    r.publishedGainDb = engine.readouts().gainDb.load();
    r.riderSeconds = engine.rider().secondsHeard();
    return r;
}

Signal quietNoise (double level)
{
    auto noise = std::make_shared<std::vector<float>> ((size_t) 2 * 48000 * 4);
    std::mt19937 random (33);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    for (auto& v : *noise)
        v = (float) level * uniform (random);
    return [noise] (int c, long long i) { return (*noise)[(size_t) ((2 * i + c) % (long long) noise->size())]; };
}

TEST (PlannedGain, EachSampleIsMultipliedByItsGainAndOnlyDelayedByTheLookahead)
{
    // Far under the ceiling, so the limiter leaves it: the output is the input times the curve's
    // gain, computed here in double precision, in both limiter modes.
    const kz::GainCurve curve ({ { 4800, -10.0f }, { 9600, 12.0f }, { 30000, 12.0f }, { 30000, -30.0f } });
    const auto signal = quietNoise (0.01);
    for (const auto mode : { kz::LimiterMode::clean, kz::LimiterMode::zeroLatency })
    {
        kz::EngineSettings settings;
        settings.limiter = mode;
        settings.targetLufs = -8.0f; // the rider's settings must not matter
        settings.rangeDb = 24.0f;
        const auto r = renderPlanned (settings, curve, 1.0, 48000.0, signal, 300);
        EXPECT_EQ (r.latency, mode == kz::LimiterMode::clean ? 240 : 0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i + r.latency < 48000; ++i)
            {
                const double expected = (double) signal (c, i) * factorOf (curve.gainDbAt (i));
                ASSERT_NEAR (r.out[(size_t) c][(size_t) (i + r.latency)], expected, 1e-6 * std::abs (expected) + 1e-12)
                    << "channel " << c << ", sample " << i;
            }
        EXPECT_EQ (r.riderSeconds, 0.0) << "the rider rests";
        EXPECT_NEAR (r.publishedGainDb, -30.0f, 1e-3);
        ASSERT_EQ (r.historyGainDb.size(), 20u);
        EXPECT_NEAR (r.historyGainDb[0], -10.0f, 1e-3);  // 50 ms: before the ramp
        EXPECT_NEAR (r.historyGainDb[4], 12.0f, 1e-3);   // 250 ms: after it
        EXPECT_NEAR (r.historyGainDb[19], -30.0f, 1e-3); // 1 s
    }
}

TEST (PlannedGain, TheCeilingHoldsWhateverThePlanAsks)
{
    // Full-scale noise and a 997 Hz tone lifted 20 dB: the sample peak stays at the ceiling, and
    // with true peak on so does libebur128's true peak; off, it goes over (the signal tests it).
    const double fs = 48000.0;
    const auto loud = [noise = quietNoise (0.5)] (int c, long long i)
    { return noise (c, i) + 0.5f * (float) std::sin (kTwoPi * 997.0 * (double) i / 48000.0 + c); };
    const kz::GainCurve curve ({ { 0, 0.0f }, { 24000, 20.0f } });
    for (const bool truePeak : { false, true })
    {
        kz::EngineSettings settings;
        settings.ceilingDb = -1.0f;
        settings.truePeak = truePeak;
        const auto r = renderPlanned (settings, curve, 2.0, fs, loud);
        Ebur128Reference meter (2, fs, EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
        const float* planar[] = { r.out[0].data(), r.out[1].data() };
        meter.addPlanar (planar, r.out[0].size());
        EXPECT_LE (20.0 * std::log10 (meter.samplePeak()), -1.0 + 1e-4);
        if (truePeak)
            EXPECT_LE (20.0 * std::log10 (meter.truePeak()), -1.0) << "true peak on";
        else
            EXPECT_GT (20.0 * std::log10 (meter.truePeak()), -1.0 + 0.1) << "sample peaks alone let inter-sample overs through";
    }
}

TEST (PlannedGain, GainsThatAreNotUsableSilenceTheirSamples)
{
    kz::Engine engine;
    kz::EngineSettings settings;
    settings.limiter = kz::LimiterMode::zeroLatency;
    engine.prepare (48000.0, settings);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> gains { 1.0f, nan, inf, -2.0f, 0.0f, 2.0f };
    std::vector<float> left (gains.size(), 0.1f), right (gains.size(), -0.1f);
    float* channels[] = { left.data(), right.data() };
    engine.processPlanned (channels, 2, (int) gains.size(), settings, gains.data());
    const std::vector<float> expected { 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f };
    for (size_t i = 0; i < gains.size(); ++i)
    {
        EXPECT_FLOAT_EQ (left[i], expected[i]) << i;
        EXPECT_FLOAT_EQ (right[i], -expected[i]) << i;
    }
    EXPECT_TRUE (std::isfinite (engine.readouts().gainDb.load()));
}

TEST (PlannedGain, ARiderRenderAfterwardsIsTheRiderRenderAlone)
{
    // The planned path leaves nothing behind in the rider: an engine prepared again after it
    // renders with its rider exactly as a fresh one.
    const auto signal = quietNoise (0.05);
    const auto riderRender = [&] (kz::Engine& engine)
    {
        kz::EngineSettings settings;
        engine.prepare (48000.0, settings);
        std::vector<float> out;
        feedBlocks (48000, 2, 512, 0, signal,
                    [&] (AudioBuffer& b, long long)
                    {
                        engine.process (b.getArrayOfWritePointers(), 2, b.getNumSamples(), settings, false);
                        out.insert (out.end(), b.getReadPointer (0), b.getReadPointer (0) + b.getNumSamples());
                    });
        return out;
    };
    kz::Engine fresh, used;
    kz::EngineSettings settings;
    used.prepare (48000.0, settings);
    std::vector<float> gains (512, 4.0f);
    feedBlocks (48000, 2, 512, 0, signal,
                [&] (AudioBuffer& b, long long)
                { used.processPlanned (b.getArrayOfWritePointers(), 2, b.getNumSamples(), settings, gains.data()); });
    EXPECT_EQ (riderRender (fresh), riderRender (used));
}
} // namespace
