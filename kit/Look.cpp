#include "kit/Look.h"

namespace kz
{
Look::Look() = default;

void Look::drawButtonBackground (juce::Graphics& g, juce::Button& b, const juce::Colour& c, bool h, bool d)
{
    LookAndFeel_V4::drawButtonBackground (g, b, c, h, d);
}

void Look::drawButtonText (juce::Graphics& g, juce::TextButton& b, bool h, bool d)
{
    LookAndFeel_V4::drawButtonText (g, b, h, d);
}

void Look::drawComboBox (juce::Graphics& g, int w, int h, bool down, int bx, int by, int bw, int bh, juce::ComboBox& box)
{
    LookAndFeel_V4::drawComboBox (g, w, h, down, bx, by, bw, bh, box);
}

void Look::drawRotarySlider (juce::Graphics& g, int x, int y, int w, int h, float pos, float a0, float a1, juce::Slider& s)
{
    LookAndFeel_V4::drawRotarySlider (g, x, y, w, h, pos, a0, a1, s);
}
} // namespace kz
