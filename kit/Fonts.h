#pragma once

#include <JuceHeader.h>

namespace kz
{
// Fonts are given as a height and a style. These two helpers keep the font and the measured text
// width the same across JUCE versions (FontOptions and GlyphArrangement::getStringBounds in
// newer JUCE, the Font constructor and getStringWidthFloat here).
juce::Font makeFont (float height, bool bold);

// Width in pixels of text set in font, unrounded.
float textWidth (const juce::Font& font, const juce::String& text);
} // namespace kz
