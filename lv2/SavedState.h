#pragma once

#include "engine/Parameters.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Reading the state that the LV2 of KZ Loudness 1.0 (built by JUCE's LV2 wrapper) saved, so that
// sessions and presets made with it open with their settings. That LV2 kept its five parameters in
// one string property: JUCE's own base64 ("<byte count>.<characters>", six bits per character,
// least significant first) of the plug-in's binary state, which is "VC2!", the little-endian
// length of the text and the parameter tree as XML text:
//
//   <KZLoudness><PARAM id="target" value="-20.0"/> ... </KZLoudness>
//
// The reader takes what the plug-in took, or less: it refuses some damage JUCE's parser passes
// over (a value that is no number, which JUCE read as 0, or one with text after it).
// Everything here is outside data, read with no trust: the readers are fuzzed.
namespace kz::lv2
{
// The values a saved state gives the five parameters, in kParameters' order: finite and within
// the parameter's range; NaN for a parameter the state does not give.
using SavedValues = std::array<float, kParameters.size()>;

SavedValues noSavedValues() noexcept;

// A saved value as the plug-in takes it: NaN for one that is not finite, else brought into the
// parameter's range.
float usableSavedValue (ParameterIndex index, float value) noexcept;

// The bytes JUCE's MemoryBlock::toBase64Encoding wrote, decoded as fromBase64Encoding decodes them;
// std::nullopt when the text has no byte count or an absurd one.
std::optional<std::string> decodeJuceBase64 (std::string_view text);

// The values of a parameter tree's XML text; std::nullopt unless it is well-formed XML whose root
// is the "KZLoudness" tree.
std::optional<SavedValues> readParameterTree (std::string_view xml);

// The whole string property: base64, envelope and tree. std::nullopt for anything damaged or
// foreign, which leaves the plug-in as it was.
std::optional<SavedValues> readJuceStateString (std::string_view text);
} // namespace kz::lv2
