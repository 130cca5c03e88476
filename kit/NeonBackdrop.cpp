#include "kit/Editor.h"

#include <cmath>

namespace kz
{
namespace
{
const juce::Colour kViolet { 0xFFB45CFF };

// Soft glows, two bundles of wavy light strands and a dark vignette behind the logo column, drawn
// in area coordinates (origin 0, 0) of width w and height h.
class NeonRenderer
{
public:
    NeonRenderer (juce::Graphics& graphics, float width, float height) : g (graphics), w (width), h (height) {}

    void render (int logoOffsetY)
    {
        const float k = 0.55f; // strength of the decoration

        drawGlow (-40.0f, h - 125.0f, 200.0f, kCyan, 0.18f * k);
        drawGlow (30.0f, h - 35.0f, 230.0f, kViolet, 0.32f * k);
        drawGlow (w - 90.0f, -40.0f, 250.0f, kViolet, 0.24f * k);
        drawGlow (w - 300.0f, -60.0f, 200.0f, kCyan, 0.08f * k);

        g.setGradientFill (juce::ColourGradient (kBg.withAlpha (0.0f), 0.0f, h - 44.0f, kBg, 0.0f, h - 2.0f, false));
        g.fillRect (0.0f, h - 44.0f, w, 44.0f);

        drawStrands ({ -50.0f, h - 90.0f }, { 186.0f, h - 14.0f }, 10.0f, 0.62f, 2.5f, 6, 34.0f, 0.85f * k);
        drawStrands ({ w - 330.0f, 34.0f }, { w + 40.0f, 2.0f }, 11.0f, 1.0f, 0.3f, 6, 16.0f, 0.8f * k);

        // Keeps the backdrop quiet behind the logo, in the middle of the 190-pixel column.
        const float vy = h * 0.5f + (float) logoOffsetY;
        juce::ColourGradient vignette (withAlphaByte (kBg, 0xEB), 95.0f, vy, kBg.withAlpha (0.0f), 230.0f, vy, true);
        vignette.addColour (0.62, withAlphaByte (kBg, 0xCC));
        g.setGradientFill (vignette);
        g.fillRect (0.0f, 0.0f, w, h);
    }

private:
    void drawGlow (float cx, float cy, float radius, juce::Colour colour, float alpha)
    {
        juce::ColourGradient glow (colour.withAlpha (alpha), cx, cy, colour.withAlpha (0.0f), cx + radius, cy, true);
        glow.addColour (0.5, colour.withAlpha (alpha * 0.3f));
        g.setGradientFill (glow);
        g.fillRect (0.0f, 0.0f, w, h);
    }

    // count strands that leave from `from` together, spread apart and meet again at `to`.
    void drawStrands (juce::Point<float> from, juce::Point<float> to, float amplitude, float cycles, float phase,
                      int count, float spread, float alpha)
    {
        const auto d = to - from;
        const float length = juce::jmax (std::hypot (d.x, d.y), 1.0f);
        const juce::Point<float> n (-d.y / length, d.x / length);
        const float omega = juce::MathConstants<float>::twoPi * cycles;

        auto point = [&] (int i, float t)
        {
            const float u = (float) i / (float) (count - 1);
            const float offset = (u - 0.5f) * spread;
            const float e = std::pow (juce::jmax (std::sin (juce::MathConstants<float>::pi * t), 0.0f), 1.3f);
            const float disp = offset * e * (1.0f + 0.35f * std::sin (5.0f * t + 2.0f * u))
                             + amplitude * e * std::sin (0.9f * u + omega * t + phase);
            return from + d * t + n * disp;
        };

        // Faint bands between strand pairs.
        for (int j = 0; j + 1 < count; j += 2)
        {
            juce::Path band;
            band.startNewSubPath (point (j, 0.0f));
            for (int s = 1; s <= 120; ++s)
                band.lineTo (point (j, (float) s / 120.0f));
            for (int s = 120; s >= 0; --s)
                band.lineTo (point (j + 1, (float) s / 120.0f));
            band.closeSubPath();
            g.setGradientFill (juce::ColourGradient (kCyan.withAlpha (0.1f * alpha), from,
                                                     kViolet.withAlpha (0.16f * alpha), to, false));
            g.fillPath (band);
        }

        const auto middle = kViolet.interpolatedWith (kCyan, 0.35f);
        for (int i = 0; i < count; ++i)
        {
            juce::Path strand;
            strand.startNewSubPath (point (i, 0.0f));
            for (int s = 1; s <= 160; ++s)
                strand.lineTo (point (i, (float) s / 160.0f));

            const bool bright = i == 0 || i == 3;
            auto gradient = [&] (float alphaScale)
            {
                auto scaled = [alphaScale] (juce::Colour c)
                {
                    return withAlphaByte (c, juce::jmin (255, juce::roundToInt (c.getAlpha() * alphaScale)));
                };
                juce::ColourGradient grad (scaled (kCyan.withAlpha ((bright ? 0.9f : 0.45f) * alpha)), from,
                                           scaled (kViolet.withAlpha ((bright ? 1.0f : 0.6f) * alpha)), to, false);
                grad.addColour (0.45, scaled (middle.withAlpha ((bright ? 1.0f : 0.5f) * alpha)));
                return grad;
            };

            if (bright)
            {
                g.setGradientFill (gradient (0.16f));
                g.strokePath (strand, juce::PathStrokeType (5.0f));
            }
            g.setGradientFill (gradient (1.0f));
            g.strokePath (strand, juce::PathStrokeType (bright ? 1.3f : 0.7f));
        }
    }

    juce::Graphics& g;
    const float w, h;
};
} // namespace

void Editor::setNeonBackdrop (bool on)
{
    backdropCache = {};
    if (on)
    {
        // Rendered once per size at double resolution, then only drawn.
        backdrop = [this] (juce::Graphics& g, juce::Rectangle<int> area)
        {
            const int w = area.getWidth(), h = area.getHeight();
            if (! backdropCache.isValid() || backdropCache.getWidth() != 2 * w || backdropCache.getHeight() != 2 * h)
            {
                if (area.isEmpty())
                    return;
                backdropCache = juce::Image (juce::Image::ARGB, 2 * w, 2 * h, true);
                juce::Graphics offscreen (backdropCache);
                offscreen.addTransform (juce::AffineTransform::scale (2.0f));
                NeonRenderer (offscreen, (float) w, (float) h).render (logoOffsetY);
            }

            const float iw = (float) backdropCache.getWidth(), ih = (float) backdropCache.getHeight();
            const auto scale = iw > 0.0f && ih > 0.0f ? juce::AffineTransform::scale ((float) w / iw, (float) h / ih)
                                                      : juce::AffineTransform();
            g.drawImageTransformed (backdropCache, scale.translated ((float) area.getX(), (float) area.getY()));
        };
    }
    else
    {
        backdrop = nullptr;
    }
    repaint();
}
} // namespace kz
