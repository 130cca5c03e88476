#include "PluginHost.h"

#include <cmath>
#include <cstring>
#include <functional>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
// Every parameter away from its default, as the texts a user would type, in host order.
const char* const kTexts[] = { "-20.0", "30.0", "6.0", "-3.0", "Zero Latency" };

class HostState : public testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        ASSERT_NE (saved.plugin, nullptr) << saved.error;
        ASSERT_NE (restored.plugin, nullptr) << restored.error;
        saved->prepareToPlay (48000.0, 256);
        restored->prepareToPlay (48000.0, 256);
    }

    static void expectSettings (Hosted& host, bool changed)
    {
        for (int i = 0; i < kzhost::kNumParameters; ++i)
        {
            auto* p = host.parameter (kzhost::kNames[i]);
            ASSERT_NE (p, nullptr);
            const auto wanted = changed ? p->getText (p->getValueForText (kTexts[i]), 100)
                                        : p->getText (p->getDefaultValue(), 100);
            EXPECT_EQ (p->getText (p->getValue(), 100), wanted) << p->getName (100);
        }
    }

    juce::MemoryBlock saveChangedSettings()
    {
        for (int i = 0; i < kzhost::kNumParameters; ++i)
            saved.set (kzhost::kNames[i], kTexts[i]);
        saved.processSilence (2, 256); // the plug-in takes the changes with the next block
        juce::MemoryBlock state;
        saved->getStateInformation (state);
        return state;
    }

    void restore (const juce::MemoryBlock& state)
    {
        restored->setStateInformation (state.getData(), (int) state.getSize());
        restored.processSilence (2, 256);
        kzhost::pumpMessages (50);
    }

    Hosted saved { GetParam() }, restored { GetParam() };
};

// Finds the plug-in's own state bytes inside a VST3 host's state, lets damage change them and puts
// them back in place, so that the wrapper passes them on as if they were intact. (The LV2's
// parameters are ports, whose values the host keeps; see HostStateLv2 below.)
juce::MemoryBlock withDamagedPluginState (Format format, const juce::MemoryBlock& hostState,
                                          const std::function<void (juce::MemoryBlock&)>& damage)
{
    if (format == Format::vst3)
    {
        // JUCE's VST3 host keeps the component's state as base64 text in an XML envelope.
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
        if (component == nullptr)
            return {};
        juce::MemoryBlock inner;
        inner.fromBase64Encoding (component->getAllSubText());
        damage (inner);
        component->deleteAllTextElements();
        component->addTextElement (inner.toBase64Encoding());
        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary (*xml, result);
        return result;
    }

    return {};
}

void replaceAll (juce::MemoryBlock& block, const char* from, const char* to)
{
    const auto n = std::strlen (from);
    auto* bytes = static_cast<char*> (block.getData());
    for (size_t i = 0; i + n <= block.getSize(); ++i)
        if (std::memcmp (bytes + i, from, n) == 0)
            std::memcpy (bytes + i, to, n);
}
} // namespace

TEST_P (HostState, AllFiveSettingsSurviveSaveAndRestoreThroughTheWrapper)
{
    const auto state = saveChangedSettings();
    ASSERT_GT (state.getSize(), 0u);
    expectSettings (restored, false);

    restore (state);
    expectSettings (restored, true);

    // The restored limiter mode reaches the engine: no latency any more.
    EXPECT_EQ (restored.latencyAfterMessages (0), 0);
}

TEST_P (HostState, GarbageStateIsIgnored)
{
    juce::MemoryBlock garbage (300);
    juce::Random random (7);
    for (size_t i = 0; i < garbage.getSize(); ++i)
        garbage[i] = (char) random.nextInt (256);

    restore (garbage);
    expectSettings (restored, false);
    restore (juce::MemoryBlock());
    expectSettings (restored, false);
}

class HostPluginState : public HostState
{
};

// A state that reaches the plug-in intact as far as the wrapper can tell, but whose content is
// damaged, leaves the plug-in's settings as they were.
TEST_P (HostPluginState, DamagedPluginStateIsIgnored)
{
    const auto state = saveChangedSettings();

    const struct { const char* what; std::function<void (juce::MemoryBlock&)> damage; } cases[] = {
        { "another tree", [] (juce::MemoryBlock& b) { replaceAll (b, "KZLoudness", "KZLoudnesZ"); } },
        { "bad envelope", [] (juce::MemoryBlock& b) { replaceAll (b, "VC2!", "VC2?"); } },
        { "broken XML", [] (juce::MemoryBlock& b) { replaceAll (b, "<PARAM", "<PA<AM"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto damaged = withDamagedPluginState (GetParam(), state, c.damage);
        ASSERT_GT (damaged.getSize(), 0u);
        restore (damaged);
        expectSettings (restored, false);
        EXPECT_EQ (restored.latencyAfterMessages (240), 240);
    }

    // The same state undamaged is taken.
    restore (withDamagedPluginState (GetParam(), state, [] (juce::MemoryBlock&) {}));
    expectSettings (restored, true);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostState, testing::Values (Format::vst3, Format::lv2), kzhost::FormatName());
INSTANTIATE_TEST_SUITE_P (Formats, HostPluginState, testing::Values (Format::vst3), kzhost::FormatName());

namespace
{
// The state JUCE's hosting saved of KZ Loudness 1.0's LV2, which kept its five parameters in a
// string of its own: Target -23, Speed 5, Range 15, Ceiling -2, Limiter "Zero Latency".
juce::String version1State() { return juce::File (KZ_LV2_TEST_DATA "/kz-loudness-1.0-state.ttl").loadFileAsString(); }

// The loudest sample of a second of a 1 kHz sine peaking at +3 dBFS.
float peakOfHotSine (Hosted& host)
{
    float peak = 0.0f;
    juce::AudioBuffer<float> buffer (2, 480);
    for (int block = 0; block < 100; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 480; ++i)
                buffer.setSample (c, i, 1.4f * (float) std::sin (6.283185307179586 * 1000.0 * (block * 480 + i) / 48000.0));
        host.process (buffer);
        peak = std::max (peak, buffer.getMagnitude (0, 480));
    }
    return peak;
}
} // namespace

// A session saved with 1.0 opens with its five settings in effect (the latency of "Zero Latency",
// the -2 dB ceiling), although the host's controls show the ports' defaults, which that state did
// not hold. Damaged, the same state changes nothing.
TEST (HostStateLv2, AVersion1StateTakesEffectAndADamagedOneChangesNothing)
{
    const auto intact = version1State();
    ASSERT_TRUE (intact.contains ("StateString>"));
    const auto key = intact.indexOf ("StateString>");
    const auto open = intact.indexOfChar (key, '"');

    struct Case { const char* what; juce::String state; int latency; float ceiling; };
    const Case cases[] = {
        { "intact", intact, 0, 0.7943282f },
        { "damaged envelope", intact.replaceSection (open + 5, 4, "AAAA"), 240, 0.8912509f },
        { "cut short", intact.substring (0, open + 100) + "\" ] .", 240, 0.8912509f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Hosted host (Format::lv2);
        ASSERT_NE (host.plugin, nullptr) << host.error;
        host->prepareToPlay (48000.0, 480);
        host->setStateInformation (c.state.toRawUTF8(), (int) c.state.getNumBytesAsUTF8());
        host.processSilence (2, 480);
        EXPECT_EQ (host->getLatencySamples(), c.latency);
        const float peak = peakOfHotSine (host);
        EXPECT_LE (peak, c.ceiling * 1.000001f);
        EXPECT_GT (peak, c.ceiling * 0.95f);
    }
}
