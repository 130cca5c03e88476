#pragma once

#include "StubProcessor.h"
#include "kit/Editor.h"
#include "kit/Fonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace kz::test
{
// A minimal processor with one float ("gain") and one two-choice ("mode") parameter; tests set its
// latency and sample rate directly.
class PaintTestProcessor : public StubProcessor
{
public:
    PaintTestProcessor() : StubProcessor (makeLayout()) {}

    static juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain", 0.0f, 1.0f, 0.5f));
        layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "mode", 1 }, "Mode",
                                                                  juce::StringArray { "Clean", "Fast" }, 0));
        return layout;
    }
};

// An editor with no entries; tests add the controls, sections, groups and meters they need and
// place them by hand, so nothing depends on the layout code.
class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        editor = std::make_unique<kz::Editor> (processor, processor.apvts, juce::StringArray(), "KZ Test", "GAIN",
                                               [this] { return source; }, 24.0f, nullptr);
        editor->stopTimer(); // ticks are driven by hand
        editor->mainMeterBounds = { 300, 60, 22, 120 };
    }

    void TearDown() override { editor.reset(); }

    // Paints the editor itself, without its child widgets: what it draws under them and over them
    // (the meters, the knobs' overlays).
    juce::Image render()
    {
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g (image);
        {
            juce::Graphics::ScopedSaveState state (g);
            editor->paint (g);
        }
        editor->paintOverChildren (g);
        return image;
    }

    kz::Editor::Control& addKnob (const juce::String& id, int x, int y)
    {
        auto* c = editor->controls.add (new kz::Editor::Control());
        c->paramId = id;
        c->x = x;
        c->y = y;
        c->slider = std::make_unique<juce::Slider> (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
        editor->addAndMakeVisible (*c->slider);
        c->slider->setBounds (190 + x, 66 + y, 104, 104);
        return *c;
    }

    kz::Editor::Control& addSwitch (const juce::String& id, int x, int y)
    {
        auto* c = editor->controls.add (new kz::Editor::Control());
        c->paramId = id;
        c->x = x;
        c->y = y;
        c->button = std::make_unique<juce::TextButton> ("Clean");
        editor->addAndMakeVisible (*c->button);
        c->button->setBounds (196 + x, 88 + y, 92, 28);
        return *c;
    }

    kz::Editor::Meter& addMeter (juce::Rectangle<int> bounds, float minValue, float maxValue, float value)
    {
        kz::Editor::Meter m;
        m.name = "Output";
        m.minValue = minValue;
        m.maxValue = maxValue;
        m.value = [value] { return value; };
        m.bounds = bounds;
        editor->meters.push_back (std::move (m));
        return editor->meters.back();
    }

    PaintTestProcessor processor;
    float source = 0.0f;
    std::unique_ptr<kz::Editor> editor;
};

inline ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance = 3)
{
    const bool ok = std::abs (actual.getRed() - expected.getRed()) <= tolerance
                 && std::abs (actual.getGreen() - expected.getGreen()) <= tolerance
                 && std::abs (actual.getBlue() - expected.getBlue()) <= tolerance
                 && std::abs (actual.getAlpha() - expected.getAlpha()) <= tolerance;
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (true) << " expected "
                                         << expected.toDisplayString (true);
}

// colour c at alpha byte a over an opaque background.
inline juce::Colour over (juce::Colour background, juce::Colour c, int alphaByte)
{
    return background.overlaidWith (c.withAlpha ((juce::uint8) alphaByte));
}
} // namespace kz::test
