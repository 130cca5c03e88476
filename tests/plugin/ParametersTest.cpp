// The five parameters as a host sees them through the plug-in.
#include "PluginFixture.h"
#include "common/Random.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
// What the host sees is the parameter table (engine/Parameters.h), whose values ParameterTableTest
// pins.
TEST (Parameters, HostSeesFiveParametersWithTheirRangesDefaultsAndTexts)
{
    LoudnessProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), (int) kz::kParameters.size());

    // The text a host shows for each default, in the table's order.
    const char* defaultTexts[] = { "-16.0", "10.0", "12.0", "-1.0", "Clean" };
    ASSERT_EQ (std::size (defaultTexts), kz::kParameters.size());

    for (size_t i = 0; i < kz::kParameters.size(); ++i)
    {
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[(int) i]);
        ASSERT_NE (param, nullptr);
        const auto& info = kz::kParameters[i];
        const auto id = stringOf (info.id);
        SCOPED_TRACE (id);
        EXPECT_EQ (param->getParameterID(), id);
        EXPECT_EQ (param->getName (64), stringOf (info.name));
        EXPECT_EQ (param->getLabel(), stringOf (info.unit));
        EXPECT_EQ (param->getNormalisableRange().start, info.lowest);
        EXPECT_EQ (param->getNormalisableRange().end, info.highest);
        EXPECT_EQ (param->getNormalisableRange().interval, info.step);
        EXPECT_FLOAT_EQ (param->convertFrom0to1 (param->getDefaultValue()), info.defaultValue);
        EXPECT_EQ (param->getCurrentValueAsText(), defaultTexts[i]);
        EXPECT_EQ (p.apvts.getRawParameterValue (id)->load(), info.defaultValue) << "starts exactly at its default";
        EXPECT_TRUE (param->isAutomatable());
    }
}

// kz-loudness, the tools and the tests run the engine with the parameter table's held values; they
// are the plug-in's parameter values to the last bit, across each range and beyond it.
TEST (Parameters, TheTableHoldsWhatThePluginsParametersHold)
{
    LoudnessProcessor p;
    kz::test::Random random (5);
    for (const auto& info : kz::kParameters)
    {
        auto* parameter = p.apvts.getParameter (stringOf (info.id));
        ASSERT_NE (parameter, nullptr);
        std::vector<float> plain;
        for (float v = info.lowest - 1.0f; v <= info.highest + 1.0f; v += 0.01f)
            plain.push_back (v);
        for (int i = 0; i < 20000; ++i)
            plain.push_back (info.lowest - 5.0f + (info.highest - info.lowest + 10.0f) * random.nextFloat());
        for (const float v : plain)
        {
            parameter->setValue (parameter->convertTo0to1 (v));
            const float held = parameter->convertFrom0to1 (parameter->getValue());
            ASSERT_EQ (info.heldValue (v), held) << info.id << " set to " << v;
        }
    }
}

TEST (Parameters, SpeedIsQuadraticAndTheOthersLinear)
{
    LoudnessProcessor p;
    auto* speed = p.apvts.getParameter ("speed");
    EXPECT_NEAR (speed->convertFrom0to1 (0.5f), 15.8f, 1e-4f); // 15.75 snapped to the 0.1 grid
    EXPECT_NEAR (speed->convertFrom0to1 (0.25f), 4.7f, 1e-4f); // 4.6875
    EXPECT_EQ (speed->convertFrom0to1 (0.0f), 1.0f);
    EXPECT_EQ (speed->convertFrom0to1 (1.0f), 60.0f);
    EXPECT_NEAR (speed->getDefaultValue(), std::sqrt (9.0f / 59.0f), 1e-4f);
    EXPECT_EQ (speed->getText (speed->convertTo0to1 (33.3f), 0), "33.3");
    EXPECT_NEAR (p.apvts.getParameter ("target")->convertFrom0to1 (0.5f), -19.0f, 1e-4f);
}

TEST (Parameters, ChoiceTextSelectsItsIndex)
{
    Plugin e;
    auto* lim = e->apvts.getParameter ("lim");
    lim->setValueNotifyingHost (lim->getValueForText ("Zero Latency"));
    EXPECT_EQ (e.get ("lim"), 1.0f);
    EXPECT_EQ (lim->getCurrentValueAsText(), "Zero Latency");
    EXPECT_EQ (e->apvts.getParameter ("target")->getValueForText ("-20.0"),
               e->apvts.getParameter ("target")->convertTo0to1 (-20.0f));
}
} // namespace
