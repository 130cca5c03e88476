#include "kit/Fonts.h"

namespace kz
{
#if JUCE_MAJOR_VERSION >= 8
juce::Font makeFont (float height, bool bold)
{
    return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
}

float textWidth (const juce::Font& font, const juce::String& text)
{
    // The advance of one line of glyphs, trailing spaces included, as getStringWidthFloat measured it.
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    return glyphs.getBoundingBox (0, glyphs.getNumGlyphs(), true).getWidth();
}
#else
juce::Font makeFont (float height, bool bold)
{
    return juce::Font (height, bold ? juce::Font::bold : juce::Font::plain);
}

float textWidth (const juce::Font& font, const juce::String& text)
{
    return font.getStringWidthFloat (text);
}
#endif
} // namespace kz
