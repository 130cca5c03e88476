#include "PluginHost.h"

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

// Finds the plug-in's own state bytes inside a host's state, lets damage change them and puts
// them back in place, so that the wrapper passes them on as if they were intact.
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

    // LV2 state is Turtle text; the plug-in's bytes are the base64 string of its state property.
    const auto text = hostState.toString();
    const auto key = text.indexOf ("StateString>");
    const auto open = key < 0 ? -1 : text.indexOfChar (key, '"');
    const auto close = open < 0 ? -1 : text.indexOfChar (open + 1, '"');
    if (close < 0)
        return {};
    juce::MemoryBlock inner;
    inner.fromBase64Encoding (text.substring (open + 1, close));
    damage (inner);
    const auto damaged = text.substring (0, open + 1) + inner.toBase64Encoding() + text.substring (close);
    return juce::MemoryBlock (damaged.toRawUTF8(), damaged.getNumBytesAsUTF8());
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

// A state that reaches the plug-in intact as far as the wrapper can tell, but whose content is
// damaged, leaves the plug-in's settings as they were.
TEST_P (HostState, DamagedPluginStateIsIgnored)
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
