#include "PluginFixture.h"

#include <gtest/gtest.h>

using kz::LoudnessProcessor;

using namespace kz::test;

namespace
{
juce::MemoryBlock saved (LoudnessProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

void restore (LoudnessProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// Wraps XML text in the binary envelope the host stores: magic, length, text, zero byte.
juce::MemoryBlock envelope (const juce::String& xmlText, int lengthField = -1)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    const auto utf8 = xmlText.toUTF8();
    const int length = (int) std::strlen (utf8);
    out.writeInt (lengthField >= 0 ? lengthField : length + 1);
    out.write (utf8, (size_t) length);
    out.writeByte (0);
    return out.getMemoryBlock();
}

// The same envelope around bytes as they are, which need not be UTF-8.
juce::MemoryBlock envelopeOfBytes (const std::string& bytes)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt ((int) bytes.size() + 1);
    out.write (bytes.data(), bytes.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

struct Values
{
    float target, speed, range, ceil, lim;
};

void setValues (Plugin& e, Values v)
{
    e.set ("target", v.target);
    e.set ("speed", v.speed);
    e.set ("range", v.range);
    e.set ("ceil", v.ceil);
    e.set ("lim", v.lim);
}

void expectValues (Plugin& e, Values v)
{
    EXPECT_FLOAT_EQ (e.get ("target"), v.target);
    EXPECT_FLOAT_EQ (e.get ("speed"), v.speed);
    EXPECT_FLOAT_EQ (e.get ("range"), v.range);
    EXPECT_FLOAT_EQ (e.get ("ceil"), v.ceil);
    EXPECT_FLOAT_EQ (e.get ("lim"), v.lim);
}

const Values kDefaults { kz::kParameters[kz::kTarget].defaultValue, kz::kParameters[kz::kSpeed].defaultValue,
                         kz::kParameters[kz::kRange].defaultValue, kz::kParameters[kz::kCeiling].defaultValue,
                         kz::kParameters[kz::kLimiter].defaultValue };

// v with one value changed.
Values with (Values v, float Values::*value, float changed)
{
    v.*value = changed;
    return v;
}

TEST (State, FreshInstanceSavesItsFiveDefaultsInTheEnvelope)
{
    Plugin e;
    const auto block = saved (*e);
    const auto* bytes = static_cast<const uint8_t*> (block.getData());
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (bytes[0], 0x56);
    EXPECT_EQ (bytes[1], 0x43);
    EXPECT_EQ (bytes[2], 0x32);
    EXPECT_EQ (bytes[3], 0x21);
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const juce::String text (juce::CharPointer_UTF8 ((const char*) bytes + 8));
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KZLoudness>"));
    EXPECT_FALSE (text.containsChar ('\n'));

    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumChildElements(), (int) kz::kParameters.size());
    for (const auto& info : kz::kParameters)
    {
        const auto id = stringOf (info.id);
        auto* child = xml->getChildByAttribute ("id", id);
        ASSERT_NE (child, nullptr) << id;
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_DOUBLE_EQ (child->getDoubleAttribute ("value"), info.defaultValue) << id;
    }
}

TEST (State, RoundTripBringsBackEveryValueInAnotherInstance)
{
    Plugin a;
    const Values changed { -23.5f, 33.3f, 6.5f, -4.2f, 1.0f };
    setValues (a, changed);
    const auto block = saved (*a);

    a.set ("target", -10.0f);
    a.set ("lim", 0.0f);
    restore (*a, block);
    expectValues (a, changed);

    Plugin b;
    restore (*b, block);
    expectValues (b, changed);
}

// Restoring a saved text: each case starts from its own values and must end with the expected ones.
struct RestoreCase
{
    const char* what;
    Values before;
    const char* xml;
    Values after;
};

const Values kChanged { -20.0f, 40.0f, 6.0f, -3.0f, 1.0f };

const RestoreCase kRestoreCases[] = {
    { "the root name is compared without case", kDefaults,
      "<kzloudness extra=\"1\"><PARAM id=\"range\" value=\"3\"/><Other keep=\"yes\"/></kzloudness>",
      with (kDefaults, &Values::range, 3.0f) },
    // A value tree has no text: text between the elements is dropped and the parameters still load.
    { "text between the elements is dropped", kDefaults,
      "<KZLoudness>stray<PARAM id=\"target\" value=\"-20\">text<Inner>more</Inner></PARAM>tail</KZLoudness>",
      with (kDefaults, &Values::target, -20.0f) },
    // A processing instruction followed by text inside an element sends JUCE's XML parser into an
    // endless loop; such a state counts as damaged.
    { "a processing instruction inside the tree is damage", kChanged,
      "<KZLoudness><PARAM id=\"target\" value=\"-25\"/><?xml version=\"1.0\"?>text</KZLoudness>", kChanged },
    { "missing parameters return to their defaults", kChanged,
      "<KZLoudness><PARAM id=\"target\" value=\"-20\"/><PARAM id=\"ceil\"/></KZLoudness>",
      with (kDefaults, &Values::target, -20.0f) },
    { "values out of range are brought into range", kDefaults,
      "<KZLoudness><PARAM id=\"target\" value=\"-99\"/><PARAM id=\"speed\" value=\"1000\"/></KZLoudness>",
      with (with (kDefaults, &Values::target, kz::kParameters[kz::kTarget].lowest), &Values::speed, kz::kParameters[kz::kSpeed].highest) },
    // A value that is no finite number counts as missing, whatever the parameter would make of it.
    { "nan takes the default", kChanged,
      "<KZLoudness><PARAM id=\"target\" value=\"nan\"/><PARAM id=\"lim\" value=\"NaN\"/><PARAM id=\"speed\" value=\"40\"/>"
      "<PARAM id=\"range\" value=\"6\"/><PARAM id=\"ceil\" value=\"-3\"/></KZLoudness>",
      with (with (kChanged, &Values::target, kDefaults.target), &Values::lim, kDefaults.lim) },
    { "infinities take the default", kChanged,
      "<KZLoudness><PARAM id=\"target\" value=\"inf\"/><PARAM id=\"lim\" value=\"-inf\"/></KZLoudness>", kDefaults },
    // An attribute given twice: the first counts, and a second that is no number changes nothing.
    { "a repeated value attribute takes the first", kDefaults,
      "<KZLoudness><PARAM id=\"target\" value=\"-20\" value=\"nan\"/><PARAM id=\"ceil\" value=\"nan\" value=\"-3\"/></KZLoudness>",
      with (kDefaults, &Values::target, -20.0f) },
};

TEST (State, RestoringATextGivesTheExpectedValues)
{
    for (const auto& c : kRestoreCases)
    {
        SCOPED_TRACE (c.what);
        Plugin e;
        setValues (e, c.before);
        restore (*e, envelope (c.xml));
        expectValues (e, c.after);
    }
}

TEST (State, UnknownContentIsKept)
{
    Plugin e;
    restore (*e, envelope ("<KZLoudness extra=\"1\"><PARAM id=\"range\" value=\"3\"/><Other keep=\"yes\"/></KZLoudness>"));
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved (*e).getData(), (int) saved (*e).getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_NE (xml->getChildByName ("Other"), nullptr);
}

TEST (State, DamagedDataLeavesEveryParameterUnchanged)
{
    Plugin reference;
    const auto good = saved (*reference);

    juce::MemoryBlock truncatedEnvelope (good.getData(), good.getSize() / 2);
    juce::MemoryBlock wrongMagic (good);
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    juce::MemoryBlock shortLength (good); // its length field claims half the text
    const int halfText = (int) (good.getSize() - 9) / 2;
    std::memcpy (static_cast<char*> (shortLength.getData()) + 4, &halfText, 4);

    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "empty", juce::MemoryBlock() },
        { "header only", juce::MemoryBlock (good.getData(), 8) },
        { "truncated envelope", truncatedEnvelope },
        { "length field cut short", shortLength },
        { "wrong magic", wrongMagic },
        { "zero length", envelope ("<KZLoudness/>", 0) },
        { "not XML", envelope ("this is not xml") },
        { "other root", envelope ("<Other><PARAM id=\"target\" value=\"-20\"/></Other>") },
        { "cut inside a tag", envelope ("<KZLoudness><PARAM id=\"target\" val") },
        // A state that would restore but for bytes that are not UTF-8 (in a comment, where a
        // decoder that took them would still find the parameter).
        { "a byte no UTF-8 holds", envelopeOfBytes ("<KZLoudness><!-- \xff     --><PARAM id=\"target\" value=\"-20\"/></KZLoudness>") },
        { "a continuation byte alone", envelopeOfBytes ("<KZLoudness><!-- \x80     --><PARAM id=\"target\" value=\"-20\"/></KZLoudness>") },
        { "a sequence cut short", envelopeOfBytes ("<KZLoudness><!-- \xe2\x82     --><PARAM id=\"target\" value=\"-20\"/></KZLoudness>") },
    };

    for (const auto& [name, data] : cases)
    {
        Plugin e;
        const Values changed { -12.0f, 5.0f, 20.0f, -6.0f, 1.0f };
        setValues (e, changed);
        e->setStateInformation (data.getData(), (int) data.getSize());
        SCOPED_TRACE (name);
        expectValues (e, changed);
    }
}

TEST (State, RestoreKeepsTheRiderWhereItIs)
{
    Plugin e;
    e.prepare();
    juce::AudioBuffer<float> buffer (2, 480);
    for (int block = 0; block < 200; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 480; ++i)
                buffer.setSample (c, i, (float) (0.05 * std::sin (kTwoPi * 1000.0 * (block * 480 + i) / 48000.0)));
        e->processBlock (buffer, e.midi);
    }
    const float gainBefore = e->readouts().gainDb.load();
    ASSERT_GT (gainBefore, 1.0f);
    Plugin other;
    restore (*e, saved (*other));
    juce::AudioBuffer<float> empty (2, 0);
    e->processBlock (empty, e.midi); // publishes the rider's gain again, moving nothing
    EXPECT_EQ (e->readouts().gainDb.load(), gainBefore);
}
} // namespace
