#include "plugin/Parameters.h"

namespace kz
{
namespace
{
// start + (end - start) * p * p for a normalised p, snapped to the interval: the mapping of a skew
// of 0.5, written out so that the mapping itself snaps. JUCE starts a parameter's raw value at the
// unsnapped mapping of its default, which through the skew's exp and log lands a float step off
// (10.000001 s for 10 s); JUCE 7 corrected that afterwards, JUCE 8 keeps it.
juce::NormalisableRange<float> quadraticRange (float start, float end, float interval)
{
    const auto snap = [interval] (float rangeStart, float rangeEnd, float v)
    { return juce::jlimit (rangeStart, rangeEnd, rangeStart + interval * std::floor ((v - rangeStart) / interval + 0.5f)); };

    juce::NormalisableRange<float> range (
        start, end,
        [snap] (float rangeStart, float rangeEnd, float p) { return snap (rangeStart, rangeEnd, rangeStart + (rangeEnd - rangeStart) * p * p); },
        [] (float rangeStart, float rangeEnd, float v)
        {
            // A value that is no number stays one, so that the audio thread can tell it from a
            // real one (std::max would make it the range's start).
            const float x = (v - rangeStart) / (rangeEnd - rangeStart);
            return std::isnan (x) ? x : std::sqrt (std::max (0.0f, x));
        },
        snap);
    range.interval = interval; // the host's step count and the decimals of the parameter's text
    return range;
}

juce::AudioParameterFloatAttributes labelled (const juce::String& label)
{
    return juce::AudioParameterFloatAttributes().withLabel (label);
}

std::unique_ptr<juce::RangedAudioParameter> makeParameter (const juce::String& id)
{
    for (auto& p : makeParameters())
        if (p->getParameterID() == id)
            return std::move (p);
    return {};
}

// As the parameter tree's adapter reads a parameter after the host has set it.
float rawValueAfterSetting (juce::RangedAudioParameter& parameter, float normalised)
{
    parameter.setValue (normalised);
    return parameter.convertFrom0to1 (parameter.getValue());
}
} // namespace

std::vector<std::unique_ptr<juce::RangedAudioParameter>> makeParameters()
{
    using Range = juce::NormalisableRange<float>;
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> params;
    params.push_back (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "target", 1 }, "Target",
                                                                   Range (-30.0f, -8.0f, 0.1f, 1.0f), -16.0f, labelled ("LUFS")));
    params.push_back (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "speed", 1 }, "Speed",
                                                                   quadraticRange (1.0f, 60.0f, 0.1f), 10.0f, labelled ("s")));
    params.push_back (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "range", 1 }, "Range",
                                                                   Range (0.0f, 24.0f, 0.1f, 1.0f), 12.0f, labelled ("dB")));
    params.push_back (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "ceil", 1 }, "Ceiling",
                                                                   Range (-9.0f, 0.0f, 0.1f, 1.0f), -1.0f, labelled ("dB")));
    params.push_back (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "lim", 1 }, "Limiter",
                                                                    juce::StringArray { "Clean", "Zero Latency" }, 0));
    return params;
}

std::optional<float> parameterValueFor (const juce::String& id, float plainValue)
{
    auto parameter = makeParameter (id);
    if (parameter == nullptr)
        return {};
    return rawValueAfterSetting (*parameter, parameter->convertTo0to1 (plainValue));
}

std::optional<float> parameterValueForText (const juce::String& id, const juce::String& text)
{
    auto parameter = makeParameter (id);
    if (parameter == nullptr)
        return {};
    return rawValueAfterSetting (*parameter, parameter->getValueForText (text));
}

EngineSettings settingsAsParametersHoldThem (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb, bool zeroLatency)
{
    SettingsReader reader;
    return reader.read (*parameterValueFor ("target", targetLufs), *parameterValueFor ("speed", speedSeconds),
                        *parameterValueFor ("range", rangeDb), *parameterValueFor ("ceil", ceilingDb),
                        *parameterValueFor ("lim", zeroLatency ? 1.0f : 0.0f));
}

EngineSettings SettingsReader::read (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb, float limiterMode) noexcept
{
    EngineSettings s;
    s.targetLufs = usable (targetLufs, last.targetLufs, -30.0f, -8.0f);
    s.speedSeconds = usable (speedSeconds, last.speedSeconds, 1.0f, 60.0f);
    s.rangeDb = usable (rangeDb, last.rangeDb, 0.0f, 24.0f);
    s.ceilingDb = usable (ceilingDb, last.ceilingDb, -9.0f, 0.0f);
    s.clean = usable (limiterMode, lastMode, 0.0f, 1.0f) < 0.5f;
    return s;
}
} // namespace kz
