// Reads arbitrary bytes as KZ Loudness 1.0's LV2 kept them, JUCE's base64 of the processor's
// binary state, with the LV2's reader (lv2/SavedState.h), and compares with JUCE: the processor,
// with JUCE's decoder and XML parser, is what wrote and read those states. The reader may refuse
// what the processor would take, but every value it gives must be the one the processor holds
// after restoring the same bytes. The bytes are also read as a state string themselves.
// Built with libFuzzer in the sanitizer build (make sanitize); elsewhere ReplayMain.cpp runs the
// same check on the committed seed corpora.
#include "lv2/SavedState.h"
#include "FuzzerJuce.h"
#include "plugin/Processor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace
{
void require (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "LV2 state fuzzer: %s\n", what);
        std::abort();
    }
}

void requireUsable (const std::optional<kz::lv2::SavedValues>& values)
{
    if (! values)
        return;
    for (size_t i = 0; i < kz::kParameters.size(); ++i)
    {
        const float v = (*values)[i];
        require (std::isnan (v) || (v >= kz::kParameters[i].lowest && v <= kz::kParameters[i].highest),
                 "a value read is outside its parameter's range");
    }
}

// JUCE's number reader (CharacterFunctions::readDoubleValue) adds up an exponent's digits in an
// int, which overflows, undefined behaviour, on an exponent of ten digits or more. The processor
// reads saved values with it; inputs that hold such a number are not handed to it here.
bool holdsAHugeExponent (const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] != 'e' && data[i] != 'E')
            continue;
        std::size_t j = i + 1;
        if (j < size && (data[j] == '+' || data[j] == '-'))
            ++j;
        while (j < size && data[j] == '0')
            ++j;
        std::size_t digits = 0;
        while (j + digits < size && data[j + digits] >= '0' && data[j + digits] <= '9')
            ++digits;
        if (digits >= 9)
            return true;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    kz::fuzz::startJuce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 1u << 16)
        return 0;

    // The bytes themselves as a state string: anything may come of it but a value out of range.
    requireUsable (kz::lv2::readJuceStateString (std::string_view (reinterpret_cast<const char*> (data), size)));

    // The bytes as the processor's state, in the string the 1.0 LV2 stored.
    const juce::MemoryBlock block (data, size);
    const auto text = block.toBase64Encoding().toStdString();
    const auto decoded = kz::lv2::decodeJuceBase64 (text);
    require (decoded.has_value() && decoded->size() == size && std::memcmp (decoded->data(), data, size) == 0,
             "JUCE's base64 decodes to other bytes");

    const auto values = kz::lv2::readJuceStateString (text);
    requireUsable (values);
    const bool givesAValue = values && std::any_of (values->begin(), values->end(), [] (float v) { return ! std::isnan (v); });
    if (! givesAValue || holdsAHugeExponent (data, size))
        return 0;

    kz::LoudnessProcessor processor;
    const auto parameters = processor.getParameters();
    for (int i = 0; i < parameters.size(); ++i)
        parameters[i]->setValueNotifyingHost (0.1f + 0.2f * (float) i); // away from the defaults
    processor.setStateInformation (data, (int) size);

    for (size_t i = 0; i < kz::kParameters.size(); ++i)
    {
        if (std::isnan ((*values)[i]))
            continue;
        auto& parameter = dynamic_cast<juce::RangedAudioParameter&> (*parameters[(int) i]);
        const float held = parameter.convertFrom0to1 (parameter.getValue());
        if (kz::kParameters[i].heldValue ((*values)[i]) != held)
        {
            std::fprintf (stderr, "%s: the reader gives %.9g, the processor holds %.9g\n", kz::kParameters[i].id.data(),
                          (double) (*values)[i], (double) held);
            require (false, "the reader and the processor disagree");
        }
    }
    return 0;
}
