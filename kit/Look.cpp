#include "kit/Look.h"

namespace kz
{
namespace
{
const juce::PathStrokeType roundStroke (float width)
{
    return { width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded };
}

void strokeArc (juce::Graphics& g, float cx, float cy, float radius, float from, float to, juce::PathStrokeType stroke)
{
    juce::Path arc;
    arc.addCentredArc (cx, cy, radius, radius, 0.0f, from, to, true);
    g.strokePath (arc, stroke);
}
} // namespace

Look::Look()
{
    setColour (juce::Slider::textBoxTextColourId, kCream);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Label::textColourId, kCream);
    setColour (juce::ComboBox::backgroundColourId, kPanel);
    setColour (juce::ComboBox::textColourId, kCream);
    setColour (juce::ComboBox::outlineColourId, withAlphaByte (kCyan, 0x80));
    setColour (juce::ComboBox::arrowColourId, kCyan);
    setColour (juce::PopupMenu::backgroundColourId, kPanel);
    setColour (juce::PopupMenu::textColourId, kCream);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, withAlphaByte (kCyan, 0x4C));
    setColour (juce::TextButton::buttonColourId, kPanel);
    setColour (juce::TextButton::buttonOnColourId, kCyan);
    setColour (juce::TextButton::textColourOffId, kCream);
    setColour (juce::TextButton::textColourOnId, kBg);
    setColour (juce::ComboBox::buttonColourId, kPanel);
}

void Look::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                 bool highlighted, bool down)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    const bool flat = button.getProperties().contains ("kzFlat");
    const float m = button.isEnabled() ? 1.0f : 0.5f;
    const bool on = button.getToggleState();

    if (flat)
    {
        const juce::Rectangle<float> body (0.75f, 0.75f, juce::jmax (w - 1.5f, 0.0f), juce::jmax (h - 1.5f, 0.0f));
        auto fill = backgroundColour.withMultipliedAlpha (m);

        if (highlighted || down)
            fill = fill.brighter (down ? 0.12f : 0.06f);

        g.setColour (fill);
        g.fillRoundedRectangle (body, 6.0f);
        g.setColour (on ? withAlphaByte (juce::Colours::white, 0x59) : withAlphaByte (kCream, 0x52));
        g.drawRoundedRectangle (body, 6.0f, 0.7f);
        return;
    }

    juce::Rectangle<float> body (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f),
                                 juce::jmax (juce::jmax (h - 1.0f, 0.0f) - 1.0f, 0.0f));
    const float corner = juce::jmin (6.0f, body.getHeight() * 0.5f);

    auto base = backgroundColour.withMultipliedAlpha (m);
    if (highlighted && ! down)
        base = base.brighter (0.08f);

    // A raised button casts a shadow; a pressed one sinks by half a pixel instead.
    if (! down)
    {
        g.setColour (withAlphaByte (juce::Colours::black, 0x61));
        g.fillRoundedRectangle (body.translated (0.0f, 1.0f), corner);
    }
    else
    {
        body = body.translated (0.0f, 0.5f);
    }

    auto top = on ? base.brighter (0.14f) : base.brighter (0.13f);
    auto bottom = on ? base.darker (0.14f) : base.darker (0.2f);
    if (down)
        std::swap (top, bottom);

    g.setGradientFill (juce::ColourGradient (top, 0.0f, body.getY(), bottom, 0.0f, body.getBottom(), false));
    g.fillRoundedRectangle (body, corner);

    if (! down)
    {
        juce::Graphics::ScopedSaveState state (g);
        g.reduceClipRegion (juce::roundToInt (body.getX()), juce::roundToInt (body.getY()),
                            juce::roundToInt (body.getWidth()), juce::roundToInt (juce::jmax (corner, 2.0f)));
        g.setColour (withAlphaByte (juce::Colours::white, on ? 0x38 : 0x12));
        g.drawRoundedRectangle (body.reduced (0.6f), corner, 1.0f);
    }

    // The rim uses the list outline colour so buttons and lists share one edge; lit buttons have none.
    g.setColour (on ? juce::Colours::transparentBlack : button.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (body, corner, 1.0f);
}

void Look::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    if (! button.getProperties().contains ("kzPower"))
    {
        juce::LookAndFeel_V2::drawButtonText (g, button, highlighted, down);
        return;
    }

    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    const bool on = button.getToggleState();
    const float s = juce::jmin (h - 10.0f, 13.0f);
    const float r = s * 0.5f;
    const float cx = 9.0f + r;
    const float cy = h * 0.5f + 0.5f;

    // Power symbol: an open ring with a bar through the gap at the top.
    g.setColour (on ? juce::Colours::white : kCyan);
    strokeArc (g, cx, cy, r, 0.62f, 5.6631856f, roundStroke (1.6f));
    g.drawLine (cx, cy - r - 1.5f, cx, cy - 0.5f, 1.6f);

    g.setColour (button.findColour (on ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId));
    g.setFont (getTextButtonFont (button, button.getHeight()));
    const float left = s + 12.0f;
    const juce::Rectangle<float> area (left, 0.0f, juce::jmax (juce::jmax (w - left, 0.0f) - 5.0f, 0.0f), h);
    g.drawText (button.getButtonText(), area, juce::Justification::centred, true);
}

void Look::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto w = (float) width;
    const auto h = (float) height;
    const juce::Rectangle<float> body (0.75f, 0.75f, juce::jmax (w - 1.5f, 0.0f), juce::jmax (h - 1.5f, 0.0f));

    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (body, 5.0f);
    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (body, 5.0f, 0.7f);

    juce::Path arrow;
    arrow.startNewSubPath (w - 19.0f, h * 0.5f - 2.0f);
    arrow.lineTo (w - 15.0f, h * 0.5f + 2.0f);
    arrow.lineTo (w - 11.0f, h * 0.5f - 2.0f);
    g.setColour (withAlphaByte (box.findColour (juce::ComboBox::arrowColourId), box.isEnabled() ? 0xE6 : 0x33));
    g.strokePath (arrow, roundStroke (1.5f));
}

void Look::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                             float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider)
{
    const juce::Rectangle<float> bounds ((float) x + 6.0f, (float) y + 6.0f, (float) juce::jmax (width - 12, 0),
                                         (float) juce::jmax (height - 12, 0));
    const float size = juce::jmin (bounds.getWidth(), bounds.getHeight());
    const float cx = bounds.getCentreX();
    const float cy = bounds.getCentreY();

    // Radii are kept at 0 or more so that tiny knobs draw nothing rather than inside-out shapes.
    const float bodyR = juce::jmax ((size - 22.0f) * 0.5f, 0.0f);
    const float shadowR = bodyR + 8.0f;
    const float arcR = juce::jmax (size * 0.5f - 3.0f, 0.0f);
    const float angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);

    juce::ColourGradient shadow (withAlphaByte (juce::Colours::black, 0x99), cx, cy + 3.5f,
                                 juce::Colours::transparentBlack, cx + shadowR, cy + 3.5f, true);
    shadow.addColour ((bodyR / shadowR) * 0.92, withAlphaByte (juce::Colours::black, 0x73));
    g.setGradientFill (shadow);
    g.fillEllipse (cx - shadowR, cy + 3.5f - shadowR, shadowR * 2.0f, shadowR * 2.0f);

    if (arcR > 0.0f)
    {
        g.setColour (kPanel.brighter (0.25f));
        strokeArc (g, cx, cy, arcR, rotaryStartAngle, rotaryEndAngle, roundStroke (5.0f));

        g.setColour (slider.isColourSpecified (juce::Slider::rotarySliderFillColourId)
                         ? slider.findColour (juce::Slider::rotarySliderFillColourId)
                         : kCyan);
        strokeArc (g, cx, cy, arcR, rotaryStartAngle, angle, roundStroke (5.0f));
    }

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF4A546C), cx, cy - bodyR,
                                             juce::Colour (0xFF07090D), cx, cy + bodyR, false));
    g.fillEllipse (cx - bodyR, cy - bodyR, bodyR * 2.0f, bodyR * 2.0f);

    const float ring = juce::jmax (bodyR * 0.11f, 2.0f);
    const float capR = juce::jmax (2.0f * bodyR - 2.0f * ring, 0.0f) * 0.5f;

    juce::ColourGradient cap (juce::Colour (0xFF353D52), cx - 0.4f * capR, cy - 0.55f * capR,
                              juce::Colour (0xFF10131C), cx + 0.5f * capR, cy + 1.05f * capR, true);
    cap.addColour (0.55, juce::Colour (0xFF1C2130));
    g.setGradientFill (cap);
    g.fillEllipse (cx - capR, cy - capR, capR * 2.0f, capR * 2.0f);

    const float rimR = juce::jmax (capR - 0.8f, 0.0f);
    g.setColour (withAlphaByte (juce::Colours::white, 0x29));
    strokeArc (g, cx, cy, rimR, -1.25f, 1.25f, juce::PathStrokeType (1.2f));
    g.setColour (withAlphaByte (juce::Colours::black, 0x59));
    strokeArc (g, cx, cy, rimR, 2.0415926f, 4.241593f, juce::PathStrokeType (1.2f));

    const auto pointerTransform = juce::AffineTransform::rotation (angle).translated (cx, cy);
    juce::Path pointerShadow;
    pointerShadow.addRoundedRectangle (-2.6f, -(capR - 3.0f) - 1.0f, 5.2f, capR * 0.5f + 2.0f, 2.6f);
    g.setColour (withAlphaByte (juce::Colours::black, 0x73));
    g.fillPath (pointerShadow, pointerTransform);

    juce::Path pointer;
    pointer.addRoundedRectangle (-1.5f, -(capR - 3.0f), 3.0f, capR * 0.5f, 1.5f);
    g.setColour (kCream);
    g.fillPath (pointer, pointerTransform);
}
} // namespace kz
