// Restores arbitrary bytes as saved state, as a host does with a shared or damaged project file.
// Bytes that are not a readable state (JUCE's binary envelope around XML whose root is
// "KZLoudness", case aside) must leave every parameter exactly as it was; a readable one must
// leave every parameter finite and within its range, and the engine must still make finite audio.
// Built with libFuzzer in the sanitizer build (make sanitize); elsewhere ReplayMain.cpp runs the
// same check on the committed seed corpus.
#include "FuzzerJuce.h"
#include "plugin/Processor.h"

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

// Readable: more than 8 bytes, the magic "VC2!", a positive length field, and then as many bytes
// of text as it claims (or as there are) that are valid UTF-8, hold no processing instruction after
// the XML declaration, and parse as XML with the root "KZLoudness", case aside.
bool isReadableState (const std::uint8_t* data, int size)
{
    if (size <= 8 || std::memcmp (data, "VC2!", 4) != 0)
        return false;

    std::int32_t length;
    std::memcpy (&length, data + 4, 4);
    if (length <= 0)
        return false;

    const auto* text = reinterpret_cast<const char*> (data + 8);
    const int textBytes = std::min (size - 8, (int) length);
    if (! juce::CharPointer_UTF8::isValidString (text, textBytes))
        return false;

    // A processing instruction after the XML declaration is damage (JUCE's parser can loop on one).
    const auto xmlText = juce::String::fromUTF8 (text, textBytes);
    const auto body = xmlText.trimStart().startsWith ("<?xml") ? xmlText.fromFirstOccurrenceOf ("?>", false, false) : xmlText;
    if (body.contains ("<?"))
        return false;

    const auto xml = juce::parseXML (xmlText);
    return xml != nullptr && xml->getTagName().equalsIgnoreCase ("KZLoudness");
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

    if (! isReadableState (data, (int) size))
        require (sameBits (before, after), "an unreadable state changed a parameter");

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
