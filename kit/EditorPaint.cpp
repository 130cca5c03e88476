#include "kit/Editor.h"
#include "kit/EditorPaint.h"
#include "kit/Fonts.h"
#include "kit/Layout.h"

namespace kz
{
juce::String latencyText (int samples, double sampleRate)
{
    if (samples <= 0)
        return "ZERO LATENCY";

    const double ms = sampleRate > 0.0 ? samples * 1000.0 / sampleRate : 0.0;
    const juce::String number = ms < 10.0 ? juce::String (ms, 1) : juce::String (juce::roundToInt (ms));
    return "LATENCY " + number + " ms";
}

namespace
{
using layout::kCellWidth;
using layout::kHeaderHeight;
using layout::kLeftColumn;

// A scale mark at height ty: a dark line across the bar, a small tick left of it and its number.
void drawScaleMark (juce::Graphics& g, float x, float ty, float mw, int number)
{
    g.setColour (withAlphaByte (juce::Colours::black, 0x73));
    g.fillRect (x, ty - 0.5f, mw, 1.0f);
    g.setColour (withAlphaByte (kCream, 0x8C));
    g.fillRect (x - 4.0f, ty - 0.5f, 3.0f, 1.0f);
    g.drawText (juce::String (number), juce::Rectangle<float> (x - 25.0f, ty - 6.0f, 19.0f, 12.0f),
                juce::Justification::centredRight, true);
}

// Centre-zero bar for r in -1..1: cuts hang down in orange, boosts rise in cyan, cream centre line.
void drawTwoSidedBar (juce::Graphics& g, float x, float y, float mw, float mh, float r)
{
    const float cy = y + mh * 0.5f;
    const float len = std::abs (r) * mh * 0.5f;
    g.setColour (r < 0.0f ? kOrange : kCyan);
    if (r >= 0.0f)
        g.fillRect (x, cy - len, mw, len);
    else
        g.fillRect (x, cy, mw, len);
    g.setColour (kCream);
    g.fillRect (x - 5.0f, cy - 1.0f, mw + 10.0f, 2.0f);
}

// A meter text is a value line, optionally followed by a newline and a caption that replaces the
// default one.
void drawMeterTexts (juce::Graphics& g, const juce::String& text, const juce::String& defaultCaption,
                     float x, float y, float mw, float mh, float margin)
{
    const int newline = text.indexOfChar ('\n');
    const auto valueLine = newline >= 0 ? text.substring (0, newline) : text;
    const auto caption = newline >= 0 ? text.substring (newline + 1) : defaultCaption;
    g.drawText (caption, juce::Rectangle<float> (x - margin, y + mh + 2.0f, mw + 2.0f * margin, 16.0f),
                juce::Justification::centred, true);
    g.drawText (valueLine, juce::Rectangle<float> (x - margin, y - 18.0f, mw + 2.0f * margin, 16.0f),
                juce::Justification::centred, true);
}

// The frame of a knob with switches beside it: the knob's cell plus a 72-pixel tab to its right,
// joined by S-curves.
void knobWithTabFrame (juce::Path& p, const Editor::Control& a, float x0, float y0, float x1, float y1)
{
    const float cy = (float) (a.height - 18) * 0.5f + (float) (a.y + kHeaderHeight + 18);
    const float yT = cy - 46.0f, yB = cy + 26.0f;
    const float xa = (float) (a.x + kLeftColumn + kCellWidth - 8), xb = xa + 40.0f, xm = (xa + xb) * 0.5f;

    p.startNewSubPath (x0 + 8.0f, y0);
    p.lineTo (xa, y0);
    p.cubicTo (xm, y0, xm, yT, xb, yT);
    p.lineTo (x1 - 8.0f, yT);
    p.quadraticTo (x1, yT, x1, yT + 8.0f);
    p.lineTo (x1, yB - 8.0f);
    p.quadraticTo (x1, yB, x1 - 8.0f, yB);
    p.lineTo (xb, yB);
    p.cubicTo (xm, yB, xm, y1, xa, y1);
    p.lineTo (x0 + 8.0f, y1);
    p.quadraticTo (x0, y1, x0, y1 - 8.0f);
    p.lineTo (x0, y0 + 8.0f);
    p.quadraticTo (x0, y0, x0 + 8.0f, y0);
    p.closeSubPath();
}

void drawGroupFrame (juce::Graphics& g, juce::Path& p, const juce::OwnedArray<Editor::Control>& controls, int first,
                     int last)
{
    // A group naming controls that do not exist has nothing to frame.
    if (first < 0 || last < 0 || first >= controls.size() || last >= controls.size())
        return;

    const auto& a = *controls[first];
    const float x0 = (float) (a.x + kLeftColumn + 3), y0 = (float) (a.y + kHeaderHeight - 1);
    const float fw = (float) (controls[last]->x - a.x + 98), fh = (float) (a.height + 10);
    const float x1 = x0 + fw, y1 = y0 + fh;

    bool tab = last > first && a.slider != nullptr;
    for (int i = first + 1; tab && i <= last; ++i)
        tab = controls[i]->button != nullptr && controls[i]->slider == nullptr;

    p.clear();
    if (tab)
        knobWithTabFrame (p, a, x0, y0, x1, y1);
    else
        p.addRoundedRectangle (x0, y0, fw, fh, 8.0f);

    g.setColour (withAlphaByte (kCyan, 0x08));
    g.fillPath (p);
    g.setColour (withAlphaByte (kCyan, 0x2E));
    g.strokePath (p, juce::PathStrokeType (1.0f));
}
void drawMainMeter (Editor& e, juce::Graphics& g)
{
    const auto b = e.mainMeterBounds.toFloat();
    const float x = b.getX(), y = b.getY(), mw = b.getWidth(), mh = b.getHeight();

    g.setColour (kPanel);
    g.fillRoundedRectangle (b, 4.0f);

    if (e.mainMeterRange)
    {
        const float r = juce::jlimit (-1.0f, 1.0f, e.mainMeterValue / juce::jmax (e.mainMeterRange(), 1.0f));
        drawTwoSidedBar (g, x, y, mw, mh, r);
    }
    else
    {
        const float f = juce::jlimit (0.0f, 1.0f, e.mainMeterValue / e.mainMeterMax);
        const float len = juce::jmax (f * mh, 0.0f);
        g.setColour (kCyan);
        g.fillRoundedRectangle (x, e.mainMeterFromBottom ? y + (1.0f - f) * mh : y, mw, len, 4.0f);

        if (e.mainMeterTickStep > 0.0f)
        {
            auto heightOf = [&] (float v)
            {
                const float fv = juce::jlimit (0.0f, 1.0f, v / e.mainMeterMax);
                return e.mainMeterFromBottom ? y + mh - fv * mh : y + fv * mh;
            };

            const auto font = g.getCurrentFont();
            g.setFont (e.paintResources.scaleMark);
            for (int i = 1;; ++i)
            {
                const float v = (float) i * e.mainMeterTickStep;
                if (! (v < e.mainMeterMax - 0.01f))
                    break;
                drawScaleMark (g, x, heightOf (v), mw, juce::roundToInt (v));
            }
            g.setFont (font);

            if (e.mainMeterMarker)
            {
                const float t = e.mainMeterMarker();
                if (t > 0.05f)
                {
                    g.setColour (kOrange);
                    g.fillRect (x - 3.0f, heightOf (t) - 1.0f, mw + 6.0f, 2.0f);
                }
            }
        }
    }

    g.setColour (kCream);
    g.setFont (e.paintResources.meterText);
    // 0 - v rather than -v, so that a resting meter reads "0.0 dB" and not "-0.0 dB".
    const auto text = e.mainMeterText ? e.mainMeterText() : juce::String (0.0f - e.mainMeterValue, 1) + " dB";
    drawMeterTexts (g, text, e.mainMeterCaption, x, y, mw, mh, 24.0f);
}

void drawMeter (const Editor::Meter& m, const Editor::PaintResources& resources, juce::Graphics& g)
{
    const auto b = m.bounds.toFloat();
    const float x = b.getX(), y = b.getY(), mw = b.getWidth(), mh = b.getHeight();
    const float lo = m.minValue, hi = m.maxValue, span = hi - lo;

    g.setColour (kPanel);
    g.fillRoundedRectangle (b, 4.0f);

    if (m.bipolar)
    {
        drawTwoSidedBar (g, x, y, mw, mh, juce::jlimit (-1.0f, 1.0f, m.value() / hi));
    }
    else
    {
        const float v = m.value();

        if (m.reference)
        {
            const float p = m.reference();
            const float tv = y + mh - juce::jlimit (0.0f, 1.0f, (v - lo) / span) * mh;
            const float tp = y + mh - juce::jlimit (0.0f, 1.0f, (p - lo) / span) * mh;
            const float top = juce::jmin (tv, tp), bandHeight = juce::jmax (tv, tp) - top;
            g.setColour (withAlphaByte (kCream, 0x1A));
            g.fillRect (x, top, mw, bandHeight);
            g.setColour (withAlphaByte (kCream, 0x73));
            g.fillRect (x - 4.0f, top, 3.0f, bandHeight);
            g.fillRect (x + mw + 1.0f, top, 3.0f, bandHeight);

            if (m.referenceLabel.isNotEmpty())
            {
                g.fillRect (x - 8.0f, tp - 1.0f, mw + 16.0f, 2.0f);
                const auto font = g.getCurrentFont();
                g.setColour (withAlphaByte (kCream, 0xCC));
                g.setFont (resources.label);
                g.drawText (m.referenceLabel, juce::Rectangle<float> (x - 44.0f, tp - 7.0f, 33.0f, 14.0f),
                            juce::Justification::centredRight, true);
                g.setFont (font);
            }
        }

        g.setColour (m.warning && m.warning() ? kOrange : kCyan);
        const float f = (v - lo) / span;
        const float empty = f < 0.0f ? mh : (1.0f - juce::jmin (f, 1.0f)) * mh;
        const float filled = juce::jmax (mh - empty, 0.0f);
        g.fillRoundedRectangle (x, m.fromTop ? y : y + empty, mw, filled, 4.0f);

        if (m.tickStep > 0.0f)
        {
            const auto font = g.getCurrentFont();
            g.setFont (resources.scaleMark);
            for (int i = 1;; ++i)
            {
                const float step = (float) i * m.tickStep;
                if (! (step < span - 0.01f))
                    break;
                const float fv = juce::jlimit (0.0f, 1.0f, step / span);
                drawScaleMark (g, x, m.fromTop ? y + fv * mh : y + mh - fv * mh, mw, juce::roundToInt (lo + step));
            }
            g.setFont (font);
        }
    }

    if (m.marker)
    {
        const float t = m.marker();
        const float ty = y + mh - juce::jlimit (0.0f, 1.0f, (t - lo) / span) * mh;
        const bool draggable = m.setMarker != nullptr;
        const float th = draggable ? 4.0f : 2.0f, overhang = draggable ? 9.0f : 5.0f;
        g.setColour (m.tickStep > 0.0f ? kOrange : kCream);
        g.fillRoundedRectangle (x - overhang, ty - th * 0.5f, mw + 2.0f * overhang, th, 1.5f);
    }

    g.setColour (kCream);
    const auto text = m.text ? m.text() : juce::String (m.value(), 1) + " dB";
    drawMeterTexts (g, text, m.name, x, y, mw, mh, 26.0f);
}

// A meter draws its value above its bar, its caption below it and its labels and marks beside it,
// all within this area around the bar.
juce::Rectangle<int> meterArea (juce::Rectangle<int> bar) { return bar.expanded (48, 22); }

// Meters outside the area being repainted are skipped; their value functions are not called.
void drawMeters (Editor& e, juce::Graphics& g)
{
    if (! e.mainMeterHidden && g.clipRegionIntersects (meterArea (e.mainMeterBounds)))
        drawMainMeter (e, g);

    g.setColour (kCream);
    g.setFont (e.paintResources.meterText);
    for (const auto& m : e.meters)
        if (g.clipRegionIntersects (meterArea (m.bounds)))
            drawMeter (m, e.paintResources, g);
}

// Where the arcs of a knob go: its centre, base radius, rotary angles and current position.
struct KnobArcs
{
    float cx = 0, cy = 0, r0 = 0, a0 = 0, span = 0, prop = 0;
    juce::Slider* slider = nullptr;
    juce::Path* arc = nullptr;

    KnobArcs (Editor& editor, juce::Slider& s) : slider (&s), arc (&editor.paintResources.arc)
    {
        const auto b = s.getLookAndFeel().getSliderLayout (s).sliderBounds.toFloat()
                     + editor.getLocalPoint (&s, juce::Point<int>()).toFloat();
        const float w = juce::jmax (b.getWidth() - 12.0f, 0.0f), h = juce::jmax (b.getHeight() - 12.0f, 0.0f);
        cx = b.getX() + 6.0f + w * 0.5f;
        cy = b.getY() + 6.0f + h * 0.5f;
        r0 = juce::jmin (w, h) * 0.5f;
        const auto rotary = s.getRotaryParameters();
        a0 = rotary.startAngleRadians;
        span = rotary.endAngleRadians - rotary.startAngleRadians;
        prop = (float) s.valueToProportionOfLength (s.getValue());
    }

    // Strokes the arc from proportion p to q of the knob's travel; a zero-length arc draws nothing.
    void stroke (juce::Graphics& g, float radius, float width, float p, float q, juce::Colour colour) const
    {
        if (! (q > p))
            return;
        arc->clear();
        arc->addCentredArc (cx, cy, radius, radius, 0.0f, a0 + p * span, a0 + q * span, true);
        g.setColour (colour);
        g.strokePath (*arc, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
};

// Calls fn for every visible knob of a control whose parameter ID is name.
template <typename Fn>
void forEachKnob (Editor& e, const juce::String& name, Fn&& fn)
{
    for (auto* c : e.controls)
        if (c->paramId == name && c->slider != nullptr && c->slider->isVisible())
            fn (KnobArcs (e, *c->slider));
}
} // namespace

// What the panel shows that changes only with its size, its model or the latency: drawn into the
// cached layer, or straight into g when there is none.
void Editor::paintStaticParts (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const int left = juce::jmin (w, kLeftColumn);
    auto& resources = paintResources;

    g.fillAll (kBg);

    if (backdrop)
        backdrop (g, { 0, 0, w, h });

    // Parts outside the area being repainted are skipped: the window's graph overlaps the panel's
    // bottom edge, and each of its repaints paints that edge of the panel again.
    const juce::Rectangle<float> logoBox (12.0f, (float) (12 + logoOffsetY), (float) juce::jmax (left - 24, 0),
                                          (float) juce::jmax (h - 24, 0));
    if (logo.isValid() && g.clipRegionIntersects (logoBox.getSmallestIntegerContainer().expanded (1)))
    {
        const float iw = (float) logo.getWidth(), ih = (float) logo.getHeight();
        const float scale = juce::jmin (logoBox.getWidth() / iw, logoBox.getHeight() / ih); // fits, may enlarge
        g.drawImageTransformed (logo, juce::AffineTransform::scale (scale).translated (
                                          logoBox.getX() + (logoBox.getWidth() - iw * scale) * 0.5f,
                                          logoBox.getY() + (logoBox.getHeight() - ih * scale) * 0.5f));
    }

    if (g.clipRegionIntersects ({ 0, 0, w, kHeaderHeight }))
    {
        g.setColour (kCyan);
        g.setFont (resources.title);
        g.drawText (title, juce::Rectangle<float> ((float) (left + 8), 0.0f, (float) juce::jmax (w - left - 8, 0),
                                                   (float) juce::jmin (h, 44)),
                    juce::Justification::centredLeft, true);
        if (title != resources.measuredTitle)
        {
            resources.measuredTitle = title;
            resources.measuredTitleWidth = textWidth (resources.title, title);
        }
        const int titleWidth = juce::roundToInt (resources.measuredTitleWidth);

        g.setColour (withAlphaByte (kCream, 0x73));
        g.setFont (resources.label);
        g.drawText (latencyText (shownLatency, processor.getSampleRate()),
                    juce::Rectangle<float> ((float) (left + titleWidth + 22), 15.0f, 150.0f, 14.0f),
                    juce::Justification::centredLeft, true);
    }

    g.setColour (kCyan);

    const int gridWidth = columns * kCellWidth - 12;
    for (const auto& section : sections)
    {
        if (customMode)
            break;
        g.setColour (kCyan);
        g.setFont (resources.heading);
        g.drawText (section.title.toUpperCase(),
                    juce::Rectangle<float> ((float) (kLeftColumn + 6), (float) (section.y + kHeaderHeight), (float) gridWidth, 24.0f),
                    juce::Justification::centredLeft, true);
        g.setColour (withAlphaByte (kCyan, 0x59));
        g.fillRect (kLeftColumn + 6, section.y + kHeaderHeight + 23, gridWidth, 1);
    }

    for (const auto& group : groups)
    {
        if (customMode)
            break;
        drawGroupFrame (g, resources.frame, controls, group.first, group.second);
    }
}

std::uint64_t Editor::staticPartsKey() const
{
    using Key = LayerCache;
    auto key = Key::mix (Key::mix (0, (std::uint64_t) getWidth()), (std::uint64_t) getHeight());
    key = Key::mix (key, (std::uint64_t) (std::int64_t) shownLatency);
    key = Key::mix (key, (float) processor.getSampleRate());
    key = Key::mix (key, title);
    key = Key::mix (key, (std::uint64_t) (std::int64_t) logoOffsetY);
    // JUCE 7 hands out the pixel data as a plain pointer, JUCE 8 as a reference-counted one.
    key = Key::mix (key, (std::uint64_t) reinterpret_cast<std::uintptr_t> (logo.isValid() ? &*logo.getPixelData() : nullptr));
    key = Key::mix (key, (std::uint64_t) ((backdrop ? 1 : 0) + (customMode ? 2 : 0) + columns * 4));
    for (const auto& section : sections)
        key = Key::mix (Key::mix (key, section.title), (std::uint64_t) section.y);
    for (const auto& [first, last] : groups)
    {
        key = Key::mix (key, (std::uint64_t) (std::uint32_t) first + ((std::uint64_t) (std::uint32_t) last << 32));
        for (int i = first; i <= last && i >= 0 && i < controls.size(); ++i)
        {
            const auto& c = *controls[i];
            const auto cell = (std::uint64_t) (std::uint32_t) (c.x + (c.y << 16)) + ((std::uint64_t) c.height << 32)
                            + (c.slider != nullptr ? (std::uint64_t) 1 << 60 : 0) + (c.button != nullptr ? (std::uint64_t) 1 << 61 : 0);
            key = Key::mix (key, cell);
        }
    }
    return key;
}

void Editor::readShownLatency (juce::Graphics& g)
{
    // The header shows the latency read when it was last painted; the timer repaints it on a change.
    if (g.clipRegionIntersects ({ 0, 0, getWidth(), kHeaderHeight }))
        shownLatency = latencySource();
}

void Editor::paint (juce::Graphics& g)
{
    if (renderingPanelLayer)
    {
        paintStaticParts (g);
        return;
    }

    readShownLatency (g);

    if (! paintResources.staticLayer.draw (g, *this, getLocalBounds(), staticPartsKey(),
                                           [this] (juce::Graphics& layer) { paintStaticParts (layer); }))
        paintStaticParts (g);

    // A custom view lies over the meters (and under the child widgets, so the layer is not used).
    if (customMode)
    {
        drawMeters (*this, g);
        if (customPaint)
            customPaint (g, customArea);
    }
}
void Editor::paintOverChildren (juce::Graphics& g)
{
    if (renderingPanelLayer)
        return;

    if (customMode)
        return;

    // The meters change every tick; drawn over the child widgets (which they never overlap), they
    // leave those to the cached layer.
    drawMeters (*this, g);

    // Levels are smoothed here, once per paint, so they fall back at the repaint rate.
    for (auto& k : knobLevels)
        forEachKnob (*this, k.name, [&] (const KnobArcs& knob)
        {
            const float v = juce::jlimit (0.0f, 1.0f, k.source());
            k.level = k.level < v ? v : k.level * 0.85f + v * 0.15f;
            if (k.level > 0.004f)
            {
                const float a = 1.0f - k.level;
                const float radius = knob.r0 - 3.0f;
                const float m = juce::jmax (knob.prop, a);
                if (m < 0.999f)
                    knob.stroke (g, radius, 5.0f, m, 1.0f, withAlphaByte (kCream, 0x8C));
                if (knob.prop > a + 0.004f)
                    knob.stroke (g, radius, 5.0f, a, knob.prop, kOrange);
            }
        });

    for (auto& k : knobThresholds)
        forEachKnob (*this, k.name, [&] (const KnobArcs& knob)
        {
            auto& s = *knob.slider;
            const double t = juce::jlimit (s.getMinimum(), s.getMaximum(), (double) k.source());
            const float p = (float) s.valueToProportionOfLength (t);
            k.level = k.level < p ? p : juce::jmax (k.level - 0.02f, p);
            if (k.level >= 0.004f)
            {
                const float radius = knob.r0 + 3.5f;
                knob.stroke (g, radius, 3.0f, 0.0f, juce::jmin (knob.prop, k.level), withAlphaByte (kCream, 0x99));
                if (k.level > knob.prop + 0.004f)
                    knob.stroke (g, radius, 3.0f, knob.prop, k.level, kOrange);
            }
        });

    for (auto& k : knobMeters)
        forEachKnob (*this, k.name, [&] (const KnobArcs& knob)
        {
            const float v = juce::jlimit (0.0f, 1.0f, k.source() / k.fullScale);
            k.level = k.level < v ? v : k.level * 0.8f + v * 0.2f;
            const float radius = knob.r0 + 3.5f;
            knob.stroke (g, radius, 2.5f, 0.0f, 1.0f, kPanel.brighter (0.12f));
            if (k.level > 0.004f)
                knob.stroke (g, radius, 2.5f, 1.0f - k.level, 1.0f, kOrange);
        });
}

void Editor::timerCallback()
{
    const int w = getWidth(), h = getHeight();

    // The header strip shows the latency; redraw it when the processor reports a new one.
    if (latencySource() != shownLatency)
    {
        const juce::Rectangle<int> strip (0, 0, w, juce::jmin (h, kHeaderHeight));
        if (! strip.isEmpty())
            repaint (strip);
    }

    for (auto& ref : ringRefs)
    {
        const auto& knob = *ref.control->slider;
        const auto kb = knob.getBounds();
        ref.ring->setBounds (kb.getX() - 4, kb.getY() - 4, juce::jmax (kb.getWidth() + 8, 0),
                             juce::jmax (kb.getHeight() + 8, 0));
        ref.ring->setVisible (knob.isVisible() && ! customMode);
    }

    // Badges sit right of their label's text; a second badge of the same control goes left of it.
    for (size_t i = 0; i < miniRefs.size(); ++i)
    {
        auto& ref = miniRefs[i];
        const int length = ref.badge->getButtonText().length();
        const int bw = length < 2 ? 18 : (length <= 4 ? 32 : 40);

        bool earlier = false;
        for (size_t j = 0; j < i; ++j)
            earlier = earlier || miniRefs[j].control == ref.control;

        const auto& label = ref.control->label;
        const int lx = label.getX(), ly = label.getY(), lw = label.getWidth();
        const int tw = juce::roundToInt (textWidth (label.getFont(), label.getText()));
        const int cx = lx + lw / 2, half = tw / 2;
        const int x = earlier ? juce::jmin (cx - half - bw - 4, lx - 4) : juce::jmax (lx + lw - bw + 4, cx + half + 4);
        ref.badge->setBounds (x, ly + 2, bw, 14);
        ref.badge->setVisible (label.isVisible() && ! customMode);
    }

    for (auto& rule : enableWhens)
    {
        const bool s = rule.source();
        if (s == rule.state)
            continue;
        rule.state = s;
        for (auto* c : controls)
        {
            if (c->paramId != rule.name || c->slider == nullptr)
                continue;
            c->slider->setEnabled (s);
            c->slider->setAlpha (s ? 1.0f : 0.3f);
            c->label.setAlpha (s ? 1.0f : 0.45f);
            if (c->button != nullptr)
            {
                c->button->setEnabled (s);
                c->button->setAlpha (s ? 1.0f : 0.3f);
            }
        }
    }

    for (auto& [name, textOf] : labelTexts)
        for (auto* c : controls)
            if (c->paramId == name)
            {
                const auto t = textOf();
                if (t != c->label.getText())
                    c->label.setText (t, juce::dontSendNotification);
            }

    for (auto& ref : ringRefs)
    {
        auto& ring = *ref.ring;
        const float v = juce::jlimit (0.0f, 1.0f, ring.source() / ring.fullScale);
        ring.level = ring.level < v ? v : ring.level * 0.8f + v * 0.2f;
        ring.repaint();
    }

    // A status beginning with "!" is an alert: the switch blinks orange every 400 ms and gets its
    // colours back, saved at the first alert, when the alert ends.
    for (auto& status : buttonStatuses)
        for (auto* c : controls)
        {
            if (c->paramId != status.name || c->button == nullptr)
                continue;
            auto& button = *c->button;

            auto t = status.source();
            const bool alert = t.startsWith ("!");
            if (alert)
                t = t.substring (1);
            if (t.isNotEmpty() && t != button.getButtonText())
            {
                button.setButtonText (t);
                button.repaint();
            }

            const int phase = (int) ((juce::Time::getMillisecondCounter() / 400) % 2);
            if (alert == status.alert && ! (alert && phase != status.phase))
                continue;

            const auto colour = alert ? kOrange.withBrightness (phase == 0 ? 1.0f : 0.45f) : kCyan;
            if (! status.coloursSaved)
            {
                status.savedButtonColour = button.findColour (juce::TextButton::buttonColourId);
                status.savedTextColour = button.findColour (juce::TextButton::textColourOffId);
                status.coloursSaved = true;
            }
            status.alert = alert;
            status.phase = phase;
            button.setColour (juce::TextButton::buttonOnColourId, colour);
            button.setColour (juce::TextButton::buttonColourId, alert ? colour : status.savedButtonColour);
            button.setColour (juce::TextButton::textColourOffId,
                              alert ? button.findColour (juce::TextButton::textColourOnId) : status.savedTextColour);
            button.repaint();
        }

    // A two-sided meter follows its source; a one-sided one rises at once and falls by 20 % a tick.
    if (mainMeterRange)
    {
        mainMeterValue = mainMeterSource();
    }
    else
    {
        const float v = juce::jmax (mainMeterSource(), 0.0f);
        mainMeterValue = mainMeterValue < v ? v : mainMeterValue * 0.8f + v * 0.2f;
    }

    if (! meters.empty() || ! knobMeters.empty() || ! knobLevels.empty() || ! knobThresholds.empty())
    {
        repaintLiveParts (getLocalBounds());
    }
    else
    {
        const auto b = mainMeterBounds;
        repaintLiveParts ({ b.getX() - 30, b.getY() - 22, juce::jmax (b.getWidth(), -60) + 60, juce::jmax (b.getHeight(), -44) + 44 });
    }
}

void Editor::repaintLiveParts (juce::Rectangle<int> area)
{
    const juce::ScopedValueSetter<bool> live (repaintingLiveParts, true);
    if (area == getLocalBounds())
        repaint();
    else
        repaint (area);
}

bool Editor::childrenCanBeCached() const
{
    return ! customMode && getComponentEffect() == nullptr && getAlpha() >= 1.0f;
}

void Editor::PanelLayerPainter::paint (juce::Graphics& g)
{
    auto& e = editor;
    if (! e.childrenCanBeCached())
    {
        e.paintEntireComponent (g, false);
        return;
    }

    e.readShownLatency (g);
    const auto key = LayerCache::mix (e.staticPartsKey(), e.childrenGeneration);
    const bool cached = e.paintResources.panelLayer.draw (g, e, e.getLocalBounds(), key, [&e] (juce::Graphics& layer)
    {
        const juce::ScopedValueSetter<bool> rendering (e.renderingPanelLayer, true);
        e.paintEntireComponent (layer, false);
    });
    if (! cached)
    {
        e.paintEntireComponent (g, false);
        return;
    }

    // What a direct paint draws over the children: the meters and the knobs' overlays.
    juce::Graphics::ScopedSaveState state (g);
    e.paintOverChildren (g);
}

bool Editor::PanelLayerPainter::invalidateAll()
{
    if (! editor.repaintingLiveParts)
        ++editor.childrenGeneration;
    return true;
}

bool Editor::PanelLayerPainter::invalidate (const juce::Rectangle<int>&) { return invalidateAll(); }

void Editor::PanelLayerPainter::releaseResources() { editor.paintResources.panelLayer.invalidate(); }
} // namespace kz
