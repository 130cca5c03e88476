#include "kit/ScaledEditor.h"

namespace kz
{
juce::File uiScaleFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Kestrel Zone Audio")
        .getChildFile ("window-size.txt");
}

ScaledEditor::ScaledEditor (juce::AudioProcessor& processor, juce::AudioProcessorEditor* editor)
    : AudioProcessorEditor (processor), inner (editor)
{
    addAndMakeVisible (*inner);
    addAndMakeVisible (sizeButton);
    apply();
}

ScaledEditor::~ScaledEditor() = default;

void ScaledEditor::paint (juce::Graphics& g) { g.fillAll (kBg); }
void ScaledEditor::resized() {}
void ScaledEditor::childBoundsChanged (juce::Component*) {}

void ScaledEditor::apply()
{
    setSize (inner->getWidth(), inner->getHeight() + 26);
}
} // namespace kz
