#pragma once

#include <algorithm>

namespace kz
{

// Where the loudness history graph puts things, in the graph's own pixels. The upper plot shows
// loudness from -48 LUFS (bottom) to -6 LUFS (top); under a 14-pixel time strip the gain plot
// shows boost upwards and cut downwards around its middle line. Sizes never go below zero.
struct GraphGeometry
{
    static constexpr int kEntries = 600; // history entries, oldest first

    GraphGeometry (float width, float height) noexcept
    {
        innerWidth = std::max (0.0f, width - 40.0f);
        innerHeight = std::max (0.0f, height - 28.0f);
        loudnessBlock = 0.64f * innerHeight;
        gainHeight = 0.36f * innerHeight;
        x0 = 20.0f + std::min (innerWidth, 34.0f);
        plotWidth = std::max (0.0f, innerWidth - 34.0f - 6.0f);
        plotHeight = std::max (0.0f, loudnessBlock - 14.0f);
        loudnessBottom = 14.0f + plotHeight;
        xr = x0 + plotWidth;
        gainTop = 14.0f + loudnessBlock;
        yC = gainTop + gainHeight * 0.5f;
        innerBottom = 14.0f + innerHeight;
    }

    // Out-of-scale loudness sticks to the top or bottom edge; a NaN lies on the bottom.
    float loudnessY (float lufs) const noexcept
    {
        float t = (lufs + 48.0f) / 42.0f;
        t = t > 0.0f ? std::min (t, 1.0f) : 0.0f;
        return loudnessBottom - plotHeight * t;
    }

    // Entry k = 0 (oldest) sits on the left edge, k = 599 (newest) on the right edge.
    float historyX (int k) const noexcept { return historyX (k, kEntries); }

    // The same for a history of count entries; a single entry sits on the left edge.
    float historyX (int k, int count) const noexcept
    {
        return count > 1 ? x0 + (float) k * plotWidth / (float) (count - 1) : x0;
    }

    // Half-height of the gain plot in dB: at least 6.9 dB so that small ranges do not fill it.
    static float gainScale (float rawRange) noexcept
    {
        return std::max (shownRange (rawRange), 6.0f) * 1.15f;
    }

    // A range below 1 dB is shown as 1 dB.
    static float shownRange (float rawRange) noexcept { return rawRange > 1.0f ? rawRange : 1.0f; }

    // Fraction of the half-height that gain g takes, -1 ... 1 (0 for a NaN).
    static float gainFraction (float gainDb, float scale) noexcept
    {
        const float t = gainDb / scale;
        return t > -1.0f ? std::min (t, 1.0f) : (t <= -1.0f ? -1.0f : 0.0f);
    }

    float gainY (float gainDb, float scale) const noexcept { return yC - gainHeight * 0.5f * gainFraction (gainDb, scale); }

    float innerWidth, innerHeight;
    float loudnessBlock;  // height of the upper block (loudness plot and time strip)
    float gainHeight;     // height of the gain plot
    float x0, xr;         // left and right edge of both plots
    float plotWidth;      // width of both plots
    float plotHeight;     // height of the loudness plot
    float loudnessBottom; // bottom of the loudness plot
    float gainTop;        // top of the gain plot
    float yC;             // middle (0 dB) of the gain plot
    float innerBottom;    // bottom of the panel's inner area
};
} // namespace kz
