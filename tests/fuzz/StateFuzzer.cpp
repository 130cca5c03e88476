// Restores arbitrary bytes as saved state, as a host does with a shared or damaged project file.
// Bytes that are not a readable state (JUCE's binary envelope around XML whose root is
// "KZLoudness", case aside) must leave every parameter exactly as it was; a readable one must
// take effect, every parameter at the value the fuzzer's own reading of the state gives, finite
// and within its range, and the engine must still make finite audio.
// Built with libFuzzer in the sanitizer build (make sanitize); elsewhere ReplayMain.cpp runs the
// same check on the committed seed corpus.
#include "FuzzerJuce.h"
#include "engine/Parameters.h"
#include "plugin/Processor.h"

#include <algorithm>
#include <optional>
#include <string>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using kz::LoudnessProcessor;

namespace
{
void require (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "state fuzzer: %s\n", what);
        std::abort();
    }
}

// The oracle's own reading of a saved state, byte by byte rather than through the plug-in's reader.
// Readable: more than 8 bytes, the magic "VC2!", a positive little-endian length, then as many bytes
// of text as it claims (or as there are) that JUCE's UTF-8 decoder takes as valid (its own check),
// with no processing instruction after the XML declaration, parsing as XML with the root
// "KZLoudness", case aside.
std::unique_ptr<juce::XmlElement> readableState (const std::uint8_t* data, int size)
{
    if (size <= 8 || data[0] != 'V' || data[1] != 'C' || data[2] != '2' || data[3] != '!')
        return {};
    const auto length = (std::int32_t) ((std::uint32_t) data[4] | (std::uint32_t) data[5] << 8 | (std::uint32_t) data[6] << 16 | (std::uint32_t) data[7] << 24);
    if (length <= 0)
        return {};
    const auto* text = reinterpret_cast<const char*> (data + 8);
    const int textBytes = std::min (size - 8, (int) length);
    if (! juce::CharPointer_UTF8::isValidString (text, textBytes))
        return {};

    // The text ends at its first zero byte. After a declaration ("<?xml" up to "?>") at its start
    // (spaces aside), any "<?" is a processing instruction.
    const std::string bytes (text, (size_t) (std::find (text, text + textBytes, '\0') - text));
    auto from = bytes.find_first_not_of (" \t\r\n");
    if (from != std::string::npos && bytes.compare (from, 5, "<?xml") == 0)
    {
        const auto declarationEnd = bytes.find ("?>", from);
        from = declarationEnd == std::string::npos ? bytes.size() : declarationEnd + 2;
    }
    if (from != std::string::npos && bytes.find ("<?", from) != std::string::npos)
        return {};

    auto xml = juce::parseXML (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("KZLoudness"))
        return {};
    return xml;
}

// What restoring a readable state must leave each parameter (in the plug-in's order) at, by the
// oracle: the value of the last child of the root whose "id" names it (its first "value"), as the
// parameter holds it (within its range, on its steps); its default when no child names it, the
// child has no value, or the value is not a finite number. Nothing is predicted where a child
// names its attributes "base64:...", which a value tree reads otherwise.
std::vector<std::optional<float>> expectedValues (LoudnessProcessor& processor, const juce::XmlElement& root)
{
    for (const auto* child : root.getChildIterator())
        for (int a = 0; a < child->getNumAttributes(); ++a)
            if (child->getAttributeName (a).startsWith ("base64:"))
                return std::vector<std::optional<float>> ((size_t) processor.getParameters().size());

    std::vector<std::optional<float>> expected;
    for (auto* parameter : processor.getParameters())
    {
        const auto id = dynamic_cast<juce::RangedAudioParameter&> (*parameter).paramID;
        const auto* info = kz::findParameter (id.toStdString());
        require (info != nullptr, "a parameter the table does not know");
        const juce::XmlElement* named = nullptr;
        for (const auto* child : root.getChildIterator())
            if (child->hasAttribute ("id") && child->getStringAttribute ("id") == id)
                named = child;
        double value = std::numeric_limits<double>::quiet_NaN();
        if (named != nullptr && named->hasAttribute ("value"))
            value = named->getStringAttribute ("value").getDoubleValue();
        expected.push_back (std::isfinite (value) ? info->heldValue ((float) std::clamp (value, (double) info->lowest, (double) info->highest))
                                                  : info->heldValue (info->defaultValue));
    }
    return expected;
}

std::vector<float> parameterValues (LoudnessProcessor& processor)
{
    std::vector<float> values;
    for (auto* parameter : processor.getParameters())
        values.push_back (dynamic_cast<juce::RangedAudioParameter&> (*parameter).convertFrom0to1 (parameter->getValue()));
    return values;
}

bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}
} // namespace

// libFuzzer's entry points, declared as its driver calls them.
extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    kz::fuzz::startJuce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t) std::numeric_limits<int>::max())
        return 0;

    LoudnessProcessor processor;
    processor.prepareToPlay (48000.0, 256);

    // Values away from the defaults, so that a restore which resets a parameter shows.
    const auto parameters = processor.getParameters();
    for (int i = 0; i < parameters.size(); ++i)
        parameters[i]->setValueNotifyingHost (0.1f + 0.2f * (float) i);
    const auto before = parameterValues (processor);

    processor.setStateInformation (data, (int) size);
    const auto after = parameterValues (processor);

    if (const auto xml = readableState (data, (int) size))
    {
        // Every readable state takes effect: each parameter as the oracle reads the state.
        const auto expected = expectedValues (processor, *xml);
        for (size_t i = 0; i < expected.size(); ++i)
            require (! expected[i] || after[i] == *expected[i], "a readable state did not take effect");
    }
    else
    {
        require (sameBits (before, after), "an unreadable state changed a parameter");
    }

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& range = dynamic_cast<juce::RangedAudioParameter&> (*parameters[i]).getNormalisableRange();
        require (std::isfinite (after[(size_t) i]), "a restored parameter is not finite");
        require (after[(size_t) i] >= range.start && after[(size_t) i] <= range.end, "a restored parameter is out of range");
    }

    juce::AudioBuffer<float> buffer (2, 256);
    juce::Random random (1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, 2.0f * random.nextFloat() - 1.0f);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            require (std::isfinite (buffer.getSample (c, i)), "the engine made a non-finite sample after a restore");

    return 0;
}
