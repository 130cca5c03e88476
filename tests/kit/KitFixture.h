#pragma once

#include "StubProcessor.h"
#include "kit/Editor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kz::test
{
// A processor with one parameter of every kind the control panel distinguishes.
class TestProcessor : public StubProcessor
{
public:
    TestProcessor() : StubProcessor (layout()) {}

    static juce::AudioProcessorValueTreeState::ParameterLayout layout()
    {
        using namespace juce;
        AudioProcessorValueTreeState::ParameterLayout l;
        l.add (std::make_unique<AudioParameterFloat> (ParameterID { "gain", 1 }, "Gain", NormalisableRange<float> (-24.0f, 24.0f), 0.0f));
        l.add (std::make_unique<AudioParameterFloat> (ParameterID { "drive", 1 }, "Drive", NormalisableRange<float> (0.0f, 10.0f), 2.0f));
        l.add (std::make_unique<AudioParameterFloat> (ParameterID { "mix", 1 }, "Mix", NormalisableRange<float> (0.0f, 100.0f), 100.0f));
        l.add (std::make_unique<AudioParameterChoice> (ParameterID { "mode", 1 }, "Mode", StringArray { "Clean", "Zero Latency" }, 0));
        l.add (std::make_unique<AudioParameterChoice> (ParameterID { "tri", 1 }, "Detect", StringArray { "Auto", "Off", "Hold" }, 0));
        l.add (std::make_unique<AudioParameterChoice> (ParameterID { "seq", 1 }, "Band", StringArray { "Low", "Mid", "High" }, 0));
        l.add (std::make_unique<AudioParameterChoice> (ParameterID { "quad", 1 }, "Shape", StringArray { "A", "B", "C", "D" }, 0));
        l.add (std::make_unique<AudioParameterChoice> (ParameterID { "power", 1 }, "Power", StringArray { "On", "Off" }, 0));
        l.add (std::make_unique<AudioParameterBool> (ParameterID { "bypass", 1 }, "Bypass", false));
        return l;
    }
};

inline std::unique_ptr<kz::Editor> makeEditor (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& apvts,
                                               juce::StringArray entries)
{
    return std::make_unique<kz::Editor> (processor, apvts, std::move (entries), "Test", "Gain",
                                         [] { return 0.0f; }, 24.0f, [] { return juce::String ("0.0 dB"); });
}

// What a host sees of one parameter: gesture begins and ends, and values in the parameter's units.
class HostLog : public juce::AudioProcessorParameter::Listener
{
public:
    explicit HostLog (juce::RangedAudioParameter& p) : param (p) { param.addListener (this); }
    ~HostLog() override { param.removeListener (this); }

    void parameterValueChanged (int, float normalised) override
    {
        events.push_back ("value " + juce::String (param.convertFrom0to1 (normalised), 2).toStdString());
    }

    void parameterGestureChanged (int, bool starting) override { events.push_back (starting ? "begin" : "end"); }

    juce::RangedAudioParameter& param;
    std::vector<std::string> events;
};

inline juce::MouseEvent mouseAt (juce::Component& component, juce::Point<int> p)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p.toFloat(), juce::ModifierKeys(),
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, now, p.toFloat(), now, 1, false);
}

inline kz::Editor::Control& controlOf (kz::Editor& editor, const juce::String& paramId)
{
    for (auto* c : editor.controls)
        if (c->paramId == paramId)
            return *c;
    ADD_FAILURE() << "no control for " << paramId;
    return *editor.controls.getFirst();
}
} // namespace kz::test
