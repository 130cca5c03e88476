#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace kz
{
// The limiter's two modes: "Clean" looks ahead (and delays the audio by that much), "Zero Latency"
// does not.
enum class LimiterMode
{
    clean,
    zeroLatency
};

// One of the five host parameters: everything the plug-in tells a host about it, what
// kz-loudness's options accept, and how a value a host sets is held.
struct ParameterInfo
{
    std::string_view id;     // the host's parameter ID, kept in saved states and host projects
    std::string_view name;   // the name hosts show
    std::string_view option; // kz-loudness's option that sets it
    std::string_view unit; // shown after the value; empty for the limiter
    float lowest, highest;
    float step;         // values move in steps of this (1 between the limiter's choices)
    float skew;         // 1: linear; 0.5: finer at the low end (the value grows with the square of the control)
    float defaultValue; // for the limiter, the index of its text
    std::array<std::string_view, 2> texts {}; // the limiter's choices, by value; empty otherwise

    bool isChoice() const noexcept { return ! texts[0].empty(); }

    // Steps in one unit of the value (10 for steps of 0.1): value * stepsPerUnit() is a whole
    // number on a step.
    double stepsPerUnit() const noexcept { return std::round (1.0 / (double) step); }

    // The raw value the plug-in's parameter holds once a host sets this plain value: on the
    // parameter's steps and within its range, after the round trip through the host's 0 ... 1
    // control value. Programs that drive the engine use it to run with exactly the plug-in's values.
    float heldValue (float plain) const noexcept;
};

inline constexpr std::array<ParameterInfo, 5> kParameters { {
    { "target", "Target", "--target", "LUFS", -30.0f, -8.0f, 0.1f, 1.0f, -16.0f },
    { "speed", "Speed", "--speed", "s", 1.0f, 60.0f, 0.1f, 0.5f, 10.0f },
    { "range", "Range", "--range", "dB", 0.0f, 24.0f, 0.1f, 1.0f, 12.0f },
    { "ceil", "Ceiling", "--ceiling", "dB", -9.0f, 0.0f, 0.1f, 1.0f, -1.0f },
    { "lim", "Limiter", "--limiter", "", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, { "Clean", "Zero Latency" } },
} };

// The parameters' places in kParameters, which is also the order hosts see them in.
enum ParameterIndex : std::size_t
{
    kTarget,
    kSpeed,
    kRange,
    kCeiling,
    kLimiter
};

// Every parameter's default, in the table's order.
constexpr std::array<float, kParameters.size()> defaultValues() noexcept
{
    std::array<float, kParameters.size()> values {};
    for (std::size_t i = 0; i < kParameters.size(); ++i)
        values[i] = kParameters[i].defaultValue;
    return values;
}

// The parameter with this ID, or nullptr.
const ParameterInfo* findParameter (std::string_view id) noexcept;

// The five settings of one block, as the parameters give them and already cleaned: finite and
// within the parameters' ranges.
struct EngineSettings
{
    float targetLufs = kParameters[kTarget].defaultValue;
    float speedSeconds = kParameters[kSpeed].defaultValue;
    float rangeDb = kParameters[kRange].defaultValue;
    float ceilingDb = kParameters[kCeiling].defaultValue;
    LimiterMode limiter = LimiterMode::clean;
    // The ceiling holds inter-sample (true) peaks too, in "Clean" only. Not a parameter of the
    // plug-in, which runs with it off; the command-line renderer turns it on.
    bool truePeak = false;

    // A numeric parameter's value (any but the limiter, a mode) by its place in the table.
    float& value (ParameterIndex index) noexcept
    {
        return index == kTarget ? targetLufs : index == kSpeed ? speedSeconds : index == kRange ? rangeDb : ceilingDb;
    }
};

// The engine settings the plug-in would use after a host set these plain values.
EngineSettings settingsAsParametersHoldThem (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb,
                                             LimiterMode limiter);

// Turns the raw parameter values of a block into engine settings: a value that is not finite
// keeps the last finite one (the default at first), one outside its parameter's range is brought
// to the nearer end. JUCE's parameters pass a host's NaN on unchecked.
class SettingsReader
{
public:
    EngineSettings read (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb, float limiterMode) noexcept;

private:
    float usable (float value, ParameterIndex index) noexcept
    {
        if (std::isfinite (value))
            lastValues[index] = std::clamp (value, kParameters[index].lowest, kParameters[index].highest);
        return lastValues[index];
    }

    std::array<float, kParameters.size()> lastValues = defaultValues();
};
} // namespace kz
