#include "EngineFixture.h"
#include "engine/Parameters.h"

#include <gtest/gtest.h>

#include <complex>

using kz::LoudnessProcessor;

using namespace kz::test;

namespace
{
struct CoefficientCase
{
    double fs;
    float shelf[5]; // b0 b1 b2 a1 a2
    bool checkHighPass;
    float highPass[5];
};

class KWeightingCoefficients : public testing::TestWithParam<CoefficientCase>
{
};

TEST_P (KWeightingCoefficients, MatchTheReferenceValues)
{
    const auto& c = GetParam();
    const auto k = kz::makeKWeighting (c.fs);
    const float shelf[] = { k.shelf.b0, k.shelf.b1, k.shelf.b2, k.shelf.a1, k.shelf.a2 };
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR (shelf[i], c.shelf[i], 2e-7) << "shelf coefficient " << i;
    if (c.checkHighPass)
    {
        const float hp[] = { k.highPass.b0, k.highPass.b1, k.highPass.b2, k.highPass.a1, k.highPass.a2 };
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR (hp[i], c.highPass[i], 2e-7) << "high-pass coefficient " << i;
    }
    EXPECT_EQ (k.shelf.s1, 0.0f);
    EXPECT_EQ (k.highPass.s2, 0.0f);
}

INSTANTIATE_TEST_SUITE_P (
    Rates, KWeightingCoefficients,
    testing::Values (
        CoefficientCase { 48000.0,
                          { 1.53512486f, -2.69169619f, 1.19839281f, -1.69065929f, 0.73248077f },
                          true,
                          { 0.99502993f, -1.99005985f, 0.99502993f, -1.99004745f, 0.99007225f } },
        CoefficientCase { 44100.0, { 1.53084123f, -2.65098000f, 1.16907908f, -1.66365511f, 0.71259543f }, false, {} }),
    [] (const auto& testCase) { return "At" + std::to_string ((int) testCase.param.fs) + "Hz"; });

TEST (KWeighting, HighPassHasUnityGainInThePassBand)
{
    // The high-pass numerator is normalised so that its pass band (here at fs / 4) is not lifted.
    const auto k = kz::makeKWeighting (48000.0);
    const std::complex<double> z = std::polar (1.0, -juce::MathConstants<double>::pi / 2.0);
    const auto& h = k.highPass;
    const auto gain = std::abs (((double) h.b0 + (double) h.b1 * z + (double) h.b2 * z * z)
                                / (1.0 + (double) h.a1 * z + (double) h.a2 * z * z));
    EXPECT_NEAR (gain, 1.0, 1e-4);
}

TEST (KWeighting, StableAtEveryRateFromOneKilohertz)
{
    // The shelf's design frequency (about 1.68 kHz) passes Nyquist under about 3.4 kHz; there it
    // is held below Nyquist so that both sections keep their poles inside the unit circle.
    for (const double fs : { 1000.0, 2000.0, 3000.0, 3363.0, 3364.0, 3500.0, 3737.0, 3738.0, 4000.0, 8000.0, 22050.0,
                             44100.0, 192000.0, 384000.0 })
    {
        const auto k = kz::makeKWeighting (fs);
        for (const auto* q : { &k.shelf, &k.highPass })
        {
            EXPECT_LT (std::abs (q->a2), 1.0f) << fs;
            EXPECT_LT (std::abs (q->a1), 1.0f + q->a2) << fs;
            for (const float v : { q->b0, q->b1, q->b2 })
                EXPECT_TRUE (std::isfinite (v)) << fs;
        }
        // The shelf still lifts high frequencies: its gain at Nyquist is above its gain at DC.
        const auto& h = k.shelf;
        EXPECT_GT (std::abs ((h.b0 - h.b1 + h.b2) / (1.0f - h.a1 + h.a2)), std::abs ((h.b0 + h.b1 + h.b2) / (1.0f + h.a1 + h.a2))) << fs;
    }
}

TEST (KWeighting, CoefficientsAtCommonRatesAreTheDesignsExactly)
{
    // Holding the shelf below Nyquist at low rates leaves every rate from 3.74 kHz up untouched,
    // to the last bit.
    struct Case
    {
        double fs;
        float shelf[5];
    };
    const Case cases[] = { { 44100.0, { 1.5308412f, -2.65098f, 1.1690791f, -1.6636552f, 0.7125954f } },
                           { 96000.0, { 1.5597142f, -2.9267416f, 1.3782612f, -1.8446095f, 0.8558433f } },
                           { 384000.0, { 1.5785317f, -3.1082757f, 1.5304868f, -1.9610875f, 0.9618304f } } };
    for (const auto& c : cases)
    {
        const auto k = kz::makeKWeighting (c.fs);
        const float shelf[] = { k.shelf.b0, k.shelf.b1, k.shelf.b2, k.shelf.a1, k.shelf.a2 };
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ (shelf[i], c.shelf[i]) << c.fs << " coefficient " << i;
    }
}

TEST (Loudness, SilenceReadsTheFloorNeverMinusInfinity)
{
    EXPECT_NEAR (kz::loudnessOf (0.0f), -120.691f, 1e-3f);
}

struct SineCase
{
    int channels;
    double expectedLufs;
};

class SteadySine : public testing::TestWithParam<SineCase>
{
};

TEST_P (SteadySine, SettlesAtTheExpectedMomentaryLoudness)
{
    Engine e;
    e.set ("range", 0.0f);
    e.set ("ceil", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare (48000.0);
    e.run (3.0, GetParam().channels, sine (1.0, 1000.0, 48000.0));
    EXPECT_NEAR (kz::loudnessOf (e->inputMomentaryMs()), GetParam().expectedLufs, 0.03);
}

INSTANTIATE_TEST_SUITE_P (Buses, SteadySine, testing::Values (SineCase { 1, -3.05 }, SineCase { 2, -0.04 }),
                          [] (const auto& testCase) { return testCase.param.channels == 1 ? "Mono" : "Stereo"; });

TEST (Loudness, AveragesReachSixtyThreePercentOfAStepAfterTheirTimeConstantWhateverTheBlockSize)
{
    for (int block : { 1, 64, 480, 4096 })
    {
        Engine e;
        e.set ("range", 0.0f);
        e.set ("lim", 1.0f);
        e.prepare (48000.0);
        // The settled reference: ten time constants of the 3 s average.
        e.run (30.0, 2, sine (0.1, 1000.0, 48000.0), block);
        const float settledMomentary = e->inputMomentaryMs();
        Engine step;
        step.set ("range", 0.0f);
        step.set ("lim", 1.0f);
        step.prepare (48000.0);
        step.run (0.4, 2, sine (0.1, 1000.0, 48000.0), block);
        EXPECT_NEAR (step->inputMomentaryMs() / settledMomentary, 1.0 - std::exp (-1.0), 0.01) << "block " << block;
        step.run (2.6, 2, sine (0.1, 1000.0, 48000.0), block);
        EXPECT_NEAR (step->outputShortMs() / e->outputShortMs(), 1.0 - std::exp (-1.0), 0.01) << "block " << block;
    }
}

//==============================================================================
TEST (Parameters, HostSeesFiveParametersWithTheirRangesDefaultsAndTexts)
{
    LoudnessProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 5);

    struct Expected
    {
        const char* id;
        const char* name;
        float start, end, defaultValue;
        const char* label;
        const char* defaultText;
    };
    const Expected expected[] = {
        { "target", "Target", -30.0f, -8.0f, -16.0f, "LUFS", "-16.0" },
        { "speed", "Speed", 1.0f, 60.0f, 10.0f, "s", "10.0" },
        { "range", "Range", 0.0f, 24.0f, 12.0f, "dB", "12.0" },
        { "ceil", "Ceiling", -9.0f, 0.0f, -1.0f, "dB", "-1.0" },
        { "lim", "Limiter", 0.0f, 1.0f, 0.0f, "", "Clean" },
    };

    for (int i = 0; i < 5; ++i)
    {
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (param, nullptr);
        const auto& e = expected[i];
        EXPECT_EQ (param->getParameterID(), e.id);
        EXPECT_EQ (param->getName (64), e.name);
        EXPECT_EQ (param->getLabel(), e.label);
        EXPECT_EQ (param->getNormalisableRange().start, e.start);
        EXPECT_EQ (param->getNormalisableRange().end, e.end);
        EXPECT_FLOAT_EQ (param->convertFrom0to1 (param->getDefaultValue()), e.defaultValue);
        EXPECT_EQ (param->getCurrentValueAsText(), e.defaultText);
        EXPECT_EQ (p.apvts.getRawParameterValue (e.id)->load(), e.defaultValue) << "starts exactly at its default";
        EXPECT_TRUE (param->isAutomatable());
    }
}

// kz-loudness, the tools and the tests run the engine with the parameter table's held values; they
// are the plug-in's parameter values to the last bit, across each range and beyond it.
TEST (Parameters, TheTableHoldsWhatThePluginsParametersHold)
{
    LoudnessProcessor p;
    juce::Random random (5);
    for (const auto& info : kz::kParameters)
    {
        auto* parameter = p.apvts.getParameter (juce::String (info.id.data(), info.id.size()));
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

//==============================================================================
TEST (Shell, IdentityProgramsAndMidi)
{
    LoudnessProcessor p;
    EXPECT_EQ (p.getName(), "KZ Loudness");
    EXPECT_STREQ (JUCE_STRINGIFY (JucePlugin_CFBundleIdentifier), "audio.kestrelzone.kzloudness");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p.getNumPrograms(), 1);
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
}

struct LayoutCase
{
    juce::AudioChannelSet in, out;
    bool accepted;
};

TEST (Shell, AcceptsOnlyMatchingMonoOrStereoBuses)
{
    LoudnessProcessor p;
    const LayoutCase cases[] = {
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false },
        { juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false },
        { juce::AudioChannelSet::disabled(), juce::AudioChannelSet::disabled(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (Shell, ExtraChannelsAreClearedAndOnlyTheFirstTwoProcessed)
{
    Engine e;
    e.set ("range", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare();
    juce::AudioBuffer<float> buffer (4, 256);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.25f);
    e.process (buffer);
    for (int i = 0; i < 256; ++i)
    {
        EXPECT_EQ (buffer.getSample (0, i), 0.25f);
        EXPECT_EQ (buffer.getSample (1, i), 0.25f);
        EXPECT_EQ (buffer.getSample (2, i), 0.0f);
        EXPECT_EQ (buffer.getSample (3, i), 0.0f);
    }
}

TEST (Shell, BuffersWithoutChannelsStillAdvanceTheClocks)
{
    Engine e;
    e.prepare (48000.0);
    juce::AudioBuffer<float> empty (0, 2400);
    e.process (empty);
    EXPECT_EQ (e->readouts().histPos.load(), 1);
    EXPECT_EQ (e->ceilingLimiter().position(), 0); // 2400 steps round a 240-sample ring
    EXPECT_FLOAT_EQ (e->readouts().histIn[0].load(), -120.691f);

    juce::AudioBuffer<float> none (2, 0);
    const int before = e->samplesSinceTick();
    e.process (none);
    EXPECT_EQ (e->samplesSinceTick(), before);
}
} // namespace
