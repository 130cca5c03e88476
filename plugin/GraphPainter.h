#pragma once

#include <JuceHeader.h>

#include "engine/Parameters.h"
#include "kit/LayerCache.h"

namespace kz
{

// Draws the loudness history graph: input loudness as an area, output loudness as a line, the
// target, limiter marks and, below, the rider's boost and cut. The plug-in's window draws its
// last 30 seconds with it and the command-line renderer a whole file's history. The paths and
// fonts are members so that their storage is reused from one paint to the next.
class GraphPainter
{
public:
    // Limiter entries above this reduction are drawn as marks.
    static constexpr float kLimitMarkDb = 0.2f;

    // Four series of the same length, oldest entry first, spread evenly over the plot's width.
    struct History
    {
        const float* input = nullptr;  // input momentary loudness, LUFS
        const float* output = nullptr; // output momentary loudness, LUFS; at or below -90: not measured
        const float* gain = nullptr;   // rider gain, dB
        const float* limit = nullptr;  // limiter gain reduction, dB
        int size = 0;
    };

    enum class TimeAxis
    {
        beforeNow, // "-5 s" ... "-25 s" counted back from the right edge
        elapsed    // "0:30", "1:00" ... counted from the left edge
    };

    struct Scene
    {
        History history;
        float targetLufs = kParameters[kTarget].defaultValue;
        float rangeDb = kParameters[kRange].defaultValue; // the rider's range as set (shown as at least 1 dB)
        double spanSeconds = 30.0;  // the time the plot's width covers
        TimeAxis timeAxis = TimeAxis::beforeNow;
        bool showGain = true;       // the live gain readout
        float gainDb = 0.0f;
    };

    GraphPainter();

    // Paints the graph panel into the area (0, 0, width, height) of g.
    void paint (juce::Graphics& g, float width, float height, const Scene& scene);

    // The same picture, for a graph that lies over an opaque background of one colour within
    // backgroundArea: what depends only on the size and the time axis (the panel, the grids and
    // their labels, the gain plot's ground) is drawn from a cached layer. owner is the component
    // being painted with g.
    void paintOver (juce::Graphics& g, const juce::Component& owner, juce::Colour background, juce::Rectangle<int> backgroundArea,
                    float width, float height, const Scene& scene);

    // Seconds between time labels on an elapsed axis: a round step that leaves labels at least
    // minimumSpacing pixels apart.
    static double elapsedStep (double spanSeconds, float plotWidth, float minimumSpacing = 70.0f);

    // "12 s" on axes shorter than a minute, else "1:30" or "1:02:30".
    static juce::String elapsedText (double seconds, double spanSeconds);

private:
    void paintBackground (juce::Graphics& g, float width, float height, const Scene& scene);
    void paintForeground (juce::Graphics& g, float width, float height, const Scene& scene);
    void paintTimeGrid (juce::Graphics& g, const Scene& scene, float x0, float xr, float pw, float lb, float innerBottom,
                        bool hasWidth);

    juce::Font plainFont, boldFont;
    juce::Path input, output, boost, cut;
    LayerCache layer;
};
} // namespace kz
