#pragma once

#include "plugin/Engine.h"

#include <JuceHeader.h>

#include <memory>
#include <optional>
#include <vector>

namespace kz
{
// The five host parameters, in host order: "target", "speed", "range", "ceil", "lim".
std::vector<std::unique_ptr<juce::RangedAudioParameter>> makeParameters();

// The raw value a parameter holds after a host sets it to this plain value (or text), as the
// plug-in's parameter tree holds it: snapped to the parameter's steps and range. Lets a program
// drive the engine with exactly the values the plug-in would. Nothing for an unknown id or text.
std::optional<float> parameterValueFor (const juce::String& id, float plainValue);
std::optional<float> parameterValueForText (const juce::String& id, const juce::String& text);

// The engine settings the plug-in would use with these plain values.
EngineSettings settingsAsParametersHoldThem (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb, bool zeroLatency);

// Turns the raw parameter values of a block into engine settings: a value that is not finite
// keeps the last finite one (the default at first), one outside its parameter's range is brought
// to the nearer end. JUCE's parameters pass a host's NaN on unchecked.
class SettingsReader
{
public:
    EngineSettings read (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb, float limiterMode) noexcept;

private:
    static float usable (float value, float& last, float lowest, float highest) noexcept
    {
        if (std::isfinite (value))
            last = std::clamp (value, lowest, highest);
        return last;
    }

    EngineSettings last;
    float lastMode = 0.0f;
};
} // namespace kz
