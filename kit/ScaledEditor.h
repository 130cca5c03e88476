#pragma once

#include "kit/Palette.h"

#include <memory>

namespace kz
{
// The file that remembers the chosen window size ("100", "85" or "75").
juce::File uiScaleFile();

// Shows a wrapped editor at 100 %, 85 % or 75 % under a 26-pixel header whose button steps
// through the sizes; the choice is saved to uiScaleFile() and read by every new editor.
class ScaledEditor : public juce::AudioProcessorEditor
{
public:
    ScaledEditor (juce::AudioProcessor& processor, juce::AudioProcessorEditor* editor);
    ~ScaledEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void childBoundsChanged (juce::Component* child) override;

    // Lays out the wrapped editor and this one for the current scale.
    void apply();

    std::unique_ptr<juce::AudioProcessorEditor> inner;
    juce::TextButton sizeButton;
    float scale = 1.0f;
    bool applying = false;

    // The plain component that holds inner and carries the scaling transform. JUCE keeps an
    // editor's own transform for the host's scale factor (and asserts so), so inner itself stays
    // untransformed. It passes inner's size changes on to childBoundsChanged.
    class Frame : public juce::Component
    {
    public:
        explicit Frame (ScaledEditor& owner);
        void childBoundsChanged (juce::Component* child) override;

    private:
        ScaledEditor& owner;
    };

    Frame frame { *this };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScaledEditor)
};
} // namespace kz
