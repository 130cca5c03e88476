#include "plugin/ParameterLayout.h"

#include "engine/Parameters.h"

namespace kz
{
namespace
{
juce::String stringOf (std::string_view text) { return juce::String (text.data(), text.size()); }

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

juce::NormalisableRange<float> rangeOf (const ParameterInfo& p)
{
    jassert (p.skew == 1.0f || p.skew == 0.5f); // the two mappings the table uses
    if (p.skew == 1.0f)
        return { p.lowest, p.highest, p.step, 1.0f };
    return quadraticRange (p.lowest, p.highest, p.step);
}
} // namespace

juce::String parameterId (ParameterIndex index) { return stringOf (kParameters[index].id); }

std::vector<std::unique_ptr<juce::RangedAudioParameter>> makeParameters()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> params;
    for (const auto& p : kParameters)
    {
        const juce::ParameterID id { stringOf (p.id), 1 };
        if (p.isChoice())
        {
            juce::StringArray choices;
            for (const auto text : p.texts)
                choices.add (stringOf (text));
            params.push_back (std::make_unique<juce::AudioParameterChoice> (id, stringOf (p.name), choices, (int) p.defaultValue));
        }
        else
        {
            params.push_back (std::make_unique<juce::AudioParameterFloat> (
                id, stringOf (p.name), rangeOf (p), p.defaultValue, juce::AudioParameterFloatAttributes().withLabel (stringOf (p.unit))));
        }
    }
    return params;
}
} // namespace kz
