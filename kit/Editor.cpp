#include "kit/Editor.h"

namespace kz
{
Editor::Ring::Ring() = default;
void Editor::Ring::paint (juce::Graphics&) {}

Editor::Editor (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& state, juce::StringArray,
                juce::String titleText, juce::String caption, std::function<float()> source, float meterMax,
                std::function<juce::String()> text)
    : AudioProcessorEditor (processor),
      apvts (state),
      title (std::move (titleText)),
      mainMeterCaption (std::move (caption)),
      mainMeterSource (std::move (source)),
      mainMeterText (std::move (text)),
      mainMeterMax (meterMax)
{
    setLookAndFeel (&look);
    setSize (364, 220);
    startTimer (33);
}

Editor::~Editor() { setLookAndFeel (nullptr); }

void Editor::mouseMove (const juce::MouseEvent&) {}
void Editor::mouseDown (const juce::MouseEvent&) {}
void Editor::mouseDrag (const juce::MouseEvent&) {}
void Editor::mouseUp (const juce::MouseEvent&) {}
void Editor::resized() {}
} // namespace kz
