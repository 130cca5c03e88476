// The LV2's reader of KZ Loudness 1.0's state string, against JUCE: the 1.0 LV2 stored the JUCE
// processor's state as JUCE's base64, and the processor, with JUCE's own decoder and XML parser,
// is what read it back. Whatever that processor writes, the reader must read to the same values.
#include "lv2/SavedState.h"
#include "plugin/Processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace
{
std::string base64Of (const juce::MemoryBlock& block) { return block.toBase64Encoding().toStdString(); }

float heldByTheProcessor (kz::LoudnessProcessor& p, size_t index)
{
    auto* parameter = p.getParameters()[(int) index];
    return dynamic_cast<juce::RangedAudioParameter&> (*parameter).convertFrom0to1 (parameter->getValue());
}
} // namespace

// JUCE's base64 and the reader's decoder agree on every byte, for blocks of every length up to
// 70 and of every byte value.
TEST (Version1State, Base64DecodesAsJuceEncodes)
{
    juce::Random random (34);
    for (int size = 0; size <= 70; ++size)
    {
        juce::MemoryBlock block ((size_t) size);
        for (int i = 0; i < size; ++i)
            block[(size_t) i] = (char) (i < 3 ? 255 - i : random.nextInt (256));
        const auto decoded = kz::lv2::decodeJuceBase64 (base64Of (block));
        ASSERT_TRUE (decoded.has_value()) << size;
        EXPECT_EQ (*decoded, std::string (static_cast<const char*> (block.getData()), (size_t) size)) << size;
    }
}

// Random settings, saved by the processor as the 1.0 LV2 saved them: the reader gives, for each
// parameter, the value the processor holds.
TEST (Version1State, ReadsEveryStateTheProcessorWrites)
{
    juce::Random random (2026);
    for (int round = 0; round < 300; ++round)
    {
        kz::LoudnessProcessor written;
        for (auto* p : written.getParameters())
            p->setValueNotifyingHost (round == 0 ? 0.0f : round == 1 ? 1.0f : random.nextFloat());
        juce::MemoryBlock state;
        written.getStateInformation (state);

        const auto values = kz::lv2::readJuceStateString (base64Of (state));
        ASSERT_TRUE (values.has_value()) << round;
        for (size_t i = 0; i < kz::kParameters.size(); ++i)
        {
            const float held = heldByTheProcessor (written, i);
            EXPECT_EQ (kz::kParameters[i].heldValue ((*values)[i]), held) << kz::kParameters[i].id << ", round " << round;
        }
    }
}

// The state string of the fixture (saved through JUCE's LV2 hosting by the 1.0 LV2) restores the
// same five values into the processor as into the reader.
TEST (Version1State, TheFixtureReadsAsTheProcessorReadsIt)
{
    std::ifstream in (KZ_LV2_TEST_DATA "/kz-loudness-1.0-state.ttl");
    std::stringstream text;
    text << in.rdbuf();
    const auto all = text.str();
    const auto open = all.find ('"', all.find ("StateString>"));
    const auto string = all.substr (open + 1, all.find ('"', open + 1) - open - 1);

    const auto values = kz::lv2::readJuceStateString (string);
    ASSERT_TRUE (values.has_value());
    const float expected[] = { -23.0f, 5.0f, 15.0f, -2.0f, 1.0f };
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ ((*values)[i], expected[i]) << kz::kParameters[i].id;

    juce::MemoryBlock block;
    ASSERT_TRUE (block.fromBase64Encoding (string));
    kz::LoudnessProcessor restored;
    restored.setStateInformation (block.getData(), (int) block.getSize());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ (heldByTheProcessor (restored, i), kz::kParameters[i].heldValue ((*values)[i])) << kz::kParameters[i].id;
}
