#include "kit/Editor.h"

namespace kz
{
void Editor::paint (juce::Graphics& g) { g.fillAll (kBg); }
void Editor::paintOverChildren (juce::Graphics&) {}
void Editor::timerCallback() {}
} // namespace kz
