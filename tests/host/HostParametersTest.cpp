#include "PluginHost.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <cmath>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
// What a host must see of each parameter. Texts are the plug-in's own (VST3 passes them through);
// numbers are what any format's text turns into.
struct ExpectedParameter
{
    const char* name;
    const char* label;
    float minimum, maximum, defaultValue;
    const char* minimumText;
    const char* maximumText;
    const char* defaultText;
};

const ExpectedParameter kExpected[] = {
    { "Target", "LUFS", -30.0f, -8.0f, -16.0f, "-30.0", "-8.0", "-16.0" },
    { "Speed", "s", 1.0f, 60.0f, 10.0f, "1.0", "60.0", "10.0" },
    { "Range", "dB", 0.0f, 24.0f, 12.0f, "0.0", "24.0", "12.0" },
    { "Ceiling", "dB", -9.0f, 0.0f, -1.0f, "-9.0", "0.0", "-1.0" },
};

class HostParameters : public testing::TestWithParam<Format>
{
protected:
    void SetUp() override { ASSERT_NE (host.plugin, nullptr) << host.error; }

    Hosted host { GetParam() };
};

float peakOf (const juce::AudioBuffer<float>& b)
{
    float peak = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        peak = std::max (peak, b.getMagnitude (c, 0, b.getNumSamples()));
    return peak;
}

// A stereo 1 kHz sine of the given peak, block after block, continuous across blocks.
struct Sine
{
    float peak;
    long long position = 0;

    void fill (juce::AudioBuffer<float>& b)
    {
        for (int i = 0; i < b.getNumSamples(); ++i, ++position)
        {
            const auto v = peak * (float) std::sin (6.283185307179586 * 1000.0 * (double) position / 48000.0);
            b.setSample (0, i, v);
            b.setSample (1, i, -v);
        }
    }
};
} // namespace

TEST_P (HostParameters, NameAndFiveParametersInHostOrder)
{
    EXPECT_EQ (host->getName(), "KZ Loudness");
    EXPECT_EQ (host->getPluginDescription().name, "KZ Loudness");
    EXPECT_EQ (host->getPluginDescription().manufacturerName, "Kestrel Zone Audio");
    EXPECT_FALSE (host->getPluginDescription().isInstrument);
    EXPECT_FALSE (host->acceptsMidi());
    EXPECT_FALSE (host->producesMidi());

    juce::StringArray names;
    for (auto* p : host->getParameters())
    {
        names.add (p->getName (100));
        EXPECT_TRUE (p->isAutomatable()) << p->getName (100);
    }

    // The five in the plug-in's order, then the host's bypass: the parameter the VST3 wrapper
    // adds, or the LV2's "enabled" port, which JUCE's hosting shows as "Bypass".
    EXPECT_EQ (names, juce::StringArray ({ "Target", "Speed", "Range", "Ceiling", "Limiter", "Bypass" }));
}

TEST_P (HostParameters, RangesDefaultsAndTexts)
{
    const bool vst3 = GetParam() == Format::vst3;

    for (int i = 0; i < 4; ++i)
    {
        const auto& e = kExpected[i];
        SCOPED_TRACE (e.name);
        auto* p = host.parameter (e.name);
        ASSERT_NE (p, nullptr);

        EXPECT_NEAR (p->getText (0.0f, 100).getFloatValue(), e.minimum, 1e-4);
        EXPECT_NEAR (p->getText (1.0f, 100).getFloatValue(), e.maximum, 1e-4);
        EXPECT_NEAR (p->getText (p->getDefaultValue(), 100).getFloatValue(), e.defaultValue, 1e-4);
        EXPECT_NEAR (p->getText (p->getValue(), 100).getFloatValue(), e.defaultValue, 1e-4);
        EXPECT_FALSE (p->isDiscrete());

        // Text to value and back lands on the same setting.
        const auto mid = juce::String (0.5f * (e.minimum + e.maximum), 1);
        EXPECT_NEAR (p->getText (p->getValueForText (mid), 100).getFloatValue(), mid.getFloatValue(), 1e-4);

        if (vst3)
        {
            // VST3 shows the plug-in's own texts and units.
            EXPECT_EQ (p->getText (0.0f, 100), e.minimumText);
            EXPECT_EQ (p->getText (1.0f, 100), e.maximumText);
            EXPECT_EQ (p->getText (p->getDefaultValue(), 100), e.defaultText);
            EXPECT_EQ (p->getLabel(), e.label);
            EXPECT_EQ (p->getText (p->getValueForText (mid), 100), mid);
        }
    }

    auto* limiter = host.parameter ("Limiter");
    ASSERT_NE (limiter, nullptr);
    EXPECT_TRUE (limiter->isDiscrete());
    EXPECT_EQ (limiter->getNumSteps(), 2);
    EXPECT_EQ (limiter->getText (0.0f, 100), "Clean");
    EXPECT_EQ (limiter->getText (1.0f, 100), "Zero Latency");
    EXPECT_EQ (limiter->getText (limiter->getDefaultValue(), 100), "Clean");
    EXPECT_EQ (limiter->getValueForText ("Zero Latency"), 1.0f);
    EXPECT_EQ (limiter->getValueForText ("Clean"), 0.0f);

    if (vst3)
    {
        // The host automates "speed" on a quadratic curve: 10 s sits at sqrt (9 / 59).
        auto* speed = host.parameter ("Speed");
        ASSERT_NE (speed, nullptr);
        EXPECT_NEAR (speed->getDefaultValue(), std::sqrt (9.0 / 59.0), 1e-4);
        EXPECT_NEAR (speed->getValueForText ("10.0"), std::sqrt (9.0 / 59.0), 1e-4);
        EXPECT_EQ (speed->getText (0.25f, 100), "4.7"); // 1 + 59 / 16 = 4.6875
    }
}

// Changes made through the host's parameter interface reach the engine at the next block.
TEST_P (HostParameters, AutomationReachesTheEngineAtTheNextBlock)
{
    host->prepareToPlay (48000.0, 480);

    host.set ("Range", "0.0");          // range 0: the rider stays at 0 dB
    host.set ("Limiter", "Zero Latency");

    Sine sine { 0.8f };
    juce::AudioBuffer<float> buffer (2, 480), input (2, 480);

    // Under the default -1 dB ceiling the signal passes unchanged, without delay.
    for (int block = 0; block < 20; ++block)
    {
        sine.fill (buffer);
        input.makeCopyOf (buffer);
        host.process (buffer);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_NEAR (buffer.getSample (c, i), input.getSample (c, i), 1e-6f)
                    << "block " << block << ", channel " << c << ", sample " << i;
    }

    // A -6 dB ceiling holds from the very next block.
    host.set ("Ceiling", "-6.0");
    sine.fill (buffer);
    host.process (buffer);
    EXPECT_LE (peakOf (buffer), 0.501188f);
    EXPECT_GT (peakOf (buffer), 0.45f);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostParameters, testing::Values (Format::vst3, Format::lv2), kzhost::FormatName());

// Audio Unit hosts want a plug-in code with exactly one capital, the first. The VST3 class IDs
// carry both codes, so the built bundle shows which it was given.
TEST (HostIdentity, Vst3ClassIdCarriesTheManufacturerAndPluginCodes)
{
    Hosted host (Format::vst3);
    ASSERT_NE (host.plugin, nullptr) << host.error;

    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            Steinberg::TUID id {};
            if (client.getIComponentPtr()->getControllerClassId (id) == Steinberg::kResultOk)
                codes = std::string (id + 8, id + 16);
        }
        std::string codes;
    } visitor;
    host->getExtensions (visitor);
    EXPECT_EQ (visitor.codes, "KzauKzld");
}
