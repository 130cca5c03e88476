// Parameter values as hosts deliver them: JUCE's ranges and the format wrappers pass a host's NaN
// and out-of-range values on unchecked. Each block's settings keep the last finite value and
// clamp to the parameter's range, so the engine rides on as if the bad value never came.
#include "EngineFixture.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ReadCase
{
    const char* what;
    float raw[5];            // target, speed, range, ceil, lim as read
    kz::EngineSettings then; // the settings given
};

TEST (SettingsReader, KeepsTheLastFiniteValueAndClampsToTheRange)
{
    // Read in order by one reader: each row starts from what the rows before left.
    const ReadCase cases[] = {
        { "not finite at first: the defaults", { kNaN, kInf, -kInf, kNaN, kNaN }, { -16.0f, 10.0f, 12.0f, -1.0f, kz::LimiterMode::clean } },
        { "finite values pass", { -20.0f, 3.0f, 6.0f, -2.0f, 1.0f }, { -20.0f, 3.0f, 6.0f, -2.0f, kz::LimiterMode::zeroLatency } },
        { "NaN keeps the last", { kNaN, kNaN, kNaN, kNaN, kNaN }, { -20.0f, 3.0f, 6.0f, -2.0f, kz::LimiterMode::zeroLatency } },
        { "infinities keep the last", { kInf, -kInf, kInf, -kInf, kInf }, { -20.0f, 3.0f, 6.0f, -2.0f, kz::LimiterMode::zeroLatency } },
        { "beyond the range: the nearer end", { 5.0f, 0.0f, 1.0e9f, -50.0f, -3.0f }, { -8.0f, 1.0f, 24.0f, -9.0f, kz::LimiterMode::clean } },
        { "below the range: the nearer end", { -1.0e30f, 1.0e30f, -1.0f, 7.0f, 9.0f }, { -30.0f, 60.0f, 0.0f, 0.0f, kz::LimiterMode::zeroLatency } },
    };
    kz::SettingsReader reader;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto s = reader.read (c.raw[0], c.raw[1], c.raw[2], c.raw[3], c.raw[4]);
        EXPECT_EQ (s.targetLufs, c.then.targetLufs);
        EXPECT_EQ (s.speedSeconds, c.then.speedSeconds);
        EXPECT_EQ (s.rangeDb, c.then.rangeDb);
        EXPECT_EQ (s.ceilingDb, c.then.ceilingDb);
        EXPECT_EQ (s.limiter, c.then.limiter);
    }
}

// A -26 LUFS tone that the rider lifts, through the plug-in. For a stretch of blocks one raw
// parameter value is NaN (or infinite) as a host's automation can make it: the output is the same,
// bit for bit, as with the value left where it was, so it stays finite and sounding and rides on.
TEST (ParameterGuard, ANonFiniteValueFromTheHostChangesNothing)
{
    const auto tone = sine (stereoSineAmplitudeFor (-26.0), 1000.0, 48000.0);
    const auto render = [&] (const char* id, float bad)
    {
        Plugin p;
        p.set ("speed", 2.0f);
        p.prepare (48000.0, 480);
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, 480);
        for (int block = 0; block < 1000; ++block) // 10 s
        {
            if (id != nullptr && block == 300)
                p->apvts.getRawParameterValue (id)->store (bad);
            if (id != nullptr && block == 600)
                p.set (id, p->apvts.getParameter (id)->convertFrom0to1 (p->apvts.getParameter (id)->getValue()));
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 480; ++i)
                    buffer.setSample (c, i, tone (c, block * 480 + i));
            p->processBlock (buffer, p.midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 480);
        }
        return out;
    };

    const auto reference = render (nullptr, 0.0f);
    float peak = 0.0f;
    for (size_t i = 6 * 48000; i < reference.size(); ++i)
        peak = std::max (peak, std::abs (reference[i]));
    ASSERT_GT (peak, 0.1f) << "the rider lifts the tone";

    for (const char* id : { "target", "speed", "range", "ceil", "lim" })
        for (const float bad : { kNaN, kInf, -kInf })
        {
            SCOPED_TRACE (juce::String (id) + " = " + juce::String (bad));
            const auto out = render (id, bad);
            ASSERT_EQ (out.size(), reference.size());
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ (out[i], reference[i]) << "sample " << i;
        }
}
} // namespace
