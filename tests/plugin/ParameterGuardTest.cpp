// Parameter values as hosts deliver them: JUCE's ranges and the format wrappers pass a host's NaN
// and out-of-range values on unchecked. The plug-in reads each block's settings through
// kz::SettingsReader (SettingsReaderTest.cpp), so the engine rides on as if the bad value never came.
#include "PluginFixture.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A -26 LUFS tone that the rider lifts, through the plug-in. For a stretch of blocks one raw
// parameter value is NaN (or infinite) as a host's automation can make it: the output is the same,
// bit for bit, as with the value left where it was, so it stays finite and sounding and rides on.
TEST (ParameterGuard, ANonFiniteValueFromTheHostChangesNothing)
{
    const auto tone = sine (stereoSineAmplitudeFor (-26.0), 1000.0, 48000.0);
    // id empty: no bad value.
    const auto render = [&] (const juce::String& id, float bad)
    {
        Plugin p;
        p.set ("speed", 2.0f);
        p.prepare (48000.0, 480);
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, 480);
        for (int block = 0; block < 1000; ++block) // 10 s
        {
            if (id.isNotEmpty() && block == 300)
                p->apvts.getRawParameterValue (id)->store (bad);
            if (id.isNotEmpty() && block == 600)
                p.set (id, p->apvts.getParameter (id)->convertFrom0to1 (p->apvts.getParameter (id)->getValue()));
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 480; ++i)
                    buffer.setSample (c, i, tone (c, block * 480 + i));
            p->processBlock (buffer, p.midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 480);
        }
        return out;
    };

    const auto reference = render ({}, 0.0f);
    float peak = 0.0f;
    for (size_t i = 6 * 48000; i < reference.size(); ++i)
        peak = std::max (peak, std::abs (reference[i]));
    ASSERT_GT (peak, 0.1f) << "the rider lifts the tone";

    for (const auto& info : kz::kParameters)
        for (const float bad : { kNaN, kInf, -kInf })
        {
            const auto id = stringOf (info.id);
            SCOPED_TRACE (id + " = " + juce::String (bad));
            const auto out = render (id, bad);
            ASSERT_EQ (out.size(), reference.size());
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ (out[i], reference[i]) << "sample " << i;
        }
}
} // namespace
