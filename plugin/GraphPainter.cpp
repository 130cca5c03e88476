#include "plugin/GraphPainter.h"

#include "kit/Fonts.h"
#include "kit/Palette.h"
#include "plugin/GraphGeometry.h"
#include "plugin/ReadoutText.h"

#include <cmath>

namespace kz
{

namespace
{
const juce::Colour kLimitRed { 0xFFFF5A5A };
} // namespace

GraphPainter::GraphPainter() : plainFont (kz::makeFont (10.5f, false)), boldFont (kz::makeFont (10.5f, true)) {}

double GraphPainter::elapsedStep (double spanSeconds, float plotWidth, float minimumSpacing)
{
    static constexpr double steps[] { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400 };
    for (const double step : steps)
        if (spanSeconds <= 0.0 || step * plotWidth / spanSeconds >= minimumSpacing)
            return step;
    return steps[std::size (steps) - 1];
}

juce::String GraphPainter::elapsedText (double seconds, double spanSeconds)
{
    const int total = juce::roundToInt (seconds);
    if (spanSeconds < 60.0)
        return juce::String (total) + " s";

    const auto twoDigits = [] (int v) { return juce::String (v).paddedLeft ('0', 2); };
    if (total >= 3600)
        return juce::String (total / 3600) + ":" + twoDigits (total / 60 % 60) + ":" + twoDigits (total % 60);
    return juce::String (total / 60) + ":" + twoDigits (total % 60);
}

void GraphPainter::paintTimeGrid (juce::Graphics& g, const Scene& scene, float x0, float xr, float pw, float lb,
                                  float innerBottom, bool hasWidth)
{
    const auto tick = [&] (float x, const juce::String& text)
    {
        // A graph without plot width draws no grid lines at all.
        if (hasWidth && innerBottom > 14.0f)
        {
            g.setColour (kz::withAlphaByte (kz::kCream, 0x12));
            g.drawVerticalLine ((int) x, 14.0f, innerBottom);
        }

        g.setColour (kz::withAlphaByte (kz::kCream, 0x66));
        g.drawText (text, juce::Rectangle<float> (x - 20.0f, lb + 1.0f, 40.0f, 12.0f), juce::Justification::centred, false);
    };

    if (scene.timeAxis == TimeAxis::beforeNow)
    {
        // Every 5 s, counted back from now on the right.
        for (int s = 5; s <= 25; s += 5)
            tick (xr - (float) s * pw / 30.0f, "-" + juce::String (s) + " s");
        return;
    }

    const double span = scene.spanSeconds;
    const double step = elapsedStep (span, pw);
    for (double t = step; t < span - 0.25 * step; t += step)
        tick (x0 + (float) (t / span) * pw, elapsedText (t, span));
}

void GraphPainter::paint (juce::Graphics& g, float width, float height, const Scene& scene)
{
    paintBackground (g, width, height, scene);
    paintForeground (g, width, height, scene);
}

void GraphPainter::paintOver (juce::Graphics& g, const juce::Component& owner, juce::Colour background,
                              juce::Rectangle<int> backgroundArea, float width, float height, const Scene& scene)
{
    auto key = kz::LayerCache::mix (kz::LayerCache::mix (0, width), height);
    key = kz::LayerCache::mix (kz::LayerCache::mix (key, (std::uint64_t) scene.timeAxis), (float) scene.spanSeconds);
    key = kz::LayerCache::mix (key, (std::uint64_t) background.getARGB());

    const bool cached = layer.draw (g, owner, backgroundArea, key, [&] (juce::Graphics& l)
    {
        l.setColour (background);
        l.fillRect (backgroundArea);
        paintBackground (l, width, height, scene);
    });
    if (! cached)
        paintBackground (g, width, height, scene);
    paintForeground (g, width, height, scene);
}

void GraphPainter::paintBackground (juce::Graphics& g, float width, float height, const Scene& scene)
{
    const GraphGeometry geo (width, height);
    const float x0 = geo.x0, xr = geo.xr, pw = geo.plotWidth, lb = geo.loudnessBottom;
    const juce::Rectangle<float> gainPlot (x0, geo.gainTop, pw, geo.gainHeight);
    const bool hasWidth = xr > x0;

    g.setColour (kz::withAlphaByte (kz::kPanel, 0x99));
    g.fillRoundedRectangle (10.0f, 6.0f, std::max (0.0f, width - 20.0f), std::max (0.0f, height - 12.0f), 8.0f);

    g.setFont (plainFont);

    // Loudness grid every 6 LU, labelled -42 ... -12.
    for (int i = 1; i <= 6; ++i)
    {
        const float y = lb - geo.plotHeight * (float) i / 7.0f;

        if (hasWidth)
        {
            g.setColour (kz::withAlphaByte (kz::kCream, 0x14));
            g.drawHorizontalLine ((int) y, x0, xr);
        }

        g.setColour (kz::withAlphaByte (kz::kCream, 0x80));
        g.drawText (juce::String (-48 + 6 * i), juce::Rectangle<float> (x0 - 36.0f, y - 7.0f, 30.0f, 14.0f),
                    juce::Justification::centredRight, true);
    }

    paintTimeGrid (g, scene, x0, xr, pw, lb, geo.innerBottom, hasWidth);

    // The gain plot lies below everything drawn later in the loudness plot.
    g.setColour (kz::withAlphaByte (kz::kBg, 0x8C));
    g.fillRoundedRectangle (gainPlot, 4.0f);
}

void GraphPainter::paintForeground (juce::Graphics& g, float width, float height, const Scene& scene)
{
    const auto& history = scene.history;
    const int n = history.size;
    const float target = scene.targetLufs;

    const GraphGeometry geo (width, height);
    const float x0 = geo.x0, xr = geo.xr, pw = geo.plotWidth, lb = geo.loudnessBottom;
    const juce::Rectangle<float> loudnessPlot (x0, 14.0f, pw, geo.plotHeight);
    const juce::Rectangle<float> gainPlot (x0, geo.gainTop, pw, geo.gainHeight);

    {
        juce::Graphics::ScopedSaveState clipped (g);
        g.reduceClipRegion (loudnessPlot.toNearestInt());

        input.clear();
        input.startNewSubPath (x0, lb);
        for (int k = 0; k < n; ++k)
            input.lineTo (geo.historyX (k, n), geo.loudnessY (history.input[k]));
        input.lineTo (xr, lb);
        input.closeSubPath();
        g.setColour (kz::withAlphaByte (kz::kCream, 0x21));
        g.fillPath (input);

        // Entries at or below -90 LUFS (silence, or not yet measured) leave gaps that are
        // bridged by joining their neighbours.
        output.clear();
        bool started = false;
        for (int k = 0; k < n; ++k)
        {
            const float v = history.output[k];
            if (! (v > -90.0f))
                continue;

            const juce::Point<float> p (geo.historyX (k, n), geo.loudnessY (v));
            if (started)
                output.lineTo (p);
            else
                output.startNewSubPath (p);
            started = true;
        }
        g.setColour (kz::kCyan);
        g.strokePath (output, juce::PathStrokeType (1.8f));
    }

    // Target: a dashed line with its value.
    const float yt = geo.loudnessY (target);
    g.setColour (kz::kOrange);
    for (float x = x0; x < xr; x += 9.0f)
        g.fillRect (juce::Rectangle<float> (x, yt - 0.75f, 5.0f, 1.5f));
    g.setFont (boldFont);
    g.drawText ("TARGET " + juce::String ((double) target, 1), juce::Rectangle<float> (xr - 110.0f, yt - 15.0f, 106.0f, 13.0f),
                juce::Justification::centredRight, false);

    // Limiter activity hangs from the top of the loudness plot, longer for deeper reduction.
    g.setColour (kLimitRed);
    for (int k = 0; k < n; ++k)
    {
        const float r = history.limit[k];
        if (r > kLimitMarkDb)
            g.fillRect (juce::Rectangle<float> (geo.historyX (k, n) - 0.8f, 14.0f, 1.6f, std::min (3.0f + 3.0f * r, 0.4f * geo.plotHeight)));
    }


    const float range = GraphGeometry::shownRange (scene.rangeDb);
    const float scale = GraphGeometry::gainScale (scene.rangeDb);
    const float halfHeight = geo.gainHeight * 0.5f;

    {
        juce::Graphics::ScopedSaveState clipped (g);
        g.reduceClipRegion (gainPlot.toNearestInt());

        boost.clear();
        cut.clear();
        boost.startNewSubPath (x0, geo.yC);
        cut.startNewSubPath (x0, geo.yC);
        for (int k = 0; k < n; ++k)
        {
            const float f = GraphGeometry::gainFraction (history.gain[k], scale);
            const float x = geo.historyX (k, n);
            boost.lineTo (x, geo.yC - halfHeight * std::max (f, 0.0f));
            cut.lineTo (x, geo.yC + halfHeight * std::max (-f, 0.0f));
        }
        boost.lineTo (xr, geo.yC);
        cut.lineTo (xr, geo.yC);
        boost.closeSubPath();
        cut.closeSubPath();

        g.setColour (kz::withAlphaByte (kz::kCyan, 0x8C));
        g.fillPath (boost);
        g.setColour (kz::withAlphaByte (kz::kOrange, 0x8C));
        g.fillPath (cut);
    }

    g.setColour (kz::withAlphaByte (kz::kCream, 0x99));
    g.fillRect (juce::Rectangle<float> (x0, geo.yC - 0.5f, pw, 1.0f));

    // Dotted lines at the rider's range, both ways.
    const float yUp = geo.yC - halfHeight * std::min (range / scale, 1.0f);
    const float yDown = geo.yC + halfHeight * std::min (range / scale, 1.0f);
    g.setColour (kz::withAlphaByte (kz::kCream, 0x40));
    for (float y : { yUp, yDown })
        for (float x = x0; x < xr; x += 6.0f)
            g.fillRect (juce::Rectangle<float> (x, y, 2.0f, 1.0f));

    g.setFont (plainFont);
    g.setColour (kz::withAlphaByte (kz::kCream, 0x80));
    const auto rangeText = juce::String (juce::roundToInt (range));
    const std::pair<float, juce::String> gainLabels[] { { yUp, "+" + rangeText }, { geo.yC, "0" }, { yDown, "-" + rangeText } };
    for (const auto& [y, text] : gainLabels)
        g.drawText (text, juce::Rectangle<float> (x0 - 36.0f, y - 7.0f, 30.0f, 14.0f), juce::Justification::centredRight, false);

    g.setFont (boldFont);
    g.setColour (kz::withAlphaByte (kz::kCream, 0x8C));
    g.drawText ("IN", juce::Rectangle<float> (x0 + 6.0f, 16.0f, 30.0f, 13.0f), juce::Justification::centredLeft, false);
    g.setColour (kz::kCyan);
    g.drawText ("OUT", juce::Rectangle<float> (x0 + 30.0f, 16.0f, 40.0f, 13.0f), juce::Justification::centredLeft, false);

    if (! scene.showGain)
        return;

    // The live gain sits under the boost area, or over the cut area when cutting.
    const float gain = scene.gainDb;
    const bool boosting = gain >= 0.0f;
    g.setColour (boosting ? kz::kCyan : kz::kOrange);
    g.drawText ("GAIN " + gainText (gain),
                juce::Rectangle<float> (x0 + 6.0f, boosting ? geo.innerBottom - 17.0f : geo.gainTop + 4.0f, 120.0f, 13.0f),
                juce::Justification::centredLeft, false);
}
} // namespace kz
