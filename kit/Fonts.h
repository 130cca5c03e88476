#pragma once

#include <JuceHeader.h>

namespace kz
{
// Fonts are given as a height and a style. These two helpers keep the font and the measured text
// width the same across JUCE versions: JUCE 8 builds fonts from FontOptions and measures laid-out
// glyphs, JUCE 7 uses the Font constructor and getStringWidthFloat, which JUCE 8 deprecates.
juce::Font makeFont (float height, bool bold);

// Width in pixels of text set in font, unrounded.
float textWidth (const juce::Font& font, const juce::String& text);
} // namespace kz
