// The one part of kz-loudness that uses JUCE: the plot is drawn by the plug-in graph's own painter.
#include "cli/Plot.h"

#include "cli/Failure.h"
#include "cli/Paths.h"
#include "kit/Fonts.h"
#include "kit/Palette.h"
#include "plugin/GraphGeometry.h"
#include "plugin/GraphPainter.h"

#include <JuceHeader.h>

#include <algorithm>
#include <cmath>

namespace kz::cli
{
static_assert (kLimiterActiveDb == GraphPainter::kLimitMarkDb, "the report's limiter time counts the graph's red marks");

namespace
{
constexpr int kCaptionHeight = 24;

float meanLoudness (const std::vector<float>& series, size_t from, size_t to)
{
    // Unmeasured entries (-100 LUFS and below) stay unmeasured unless the stretch has signal.
    double power = 0.0;
    for (size_t i = from; i < to; ++i)
        power += series[i] > -90.0f ? std::pow (10.0, (double) series[i] / 10.0) : 0.0;
    return power > 0.0 ? (float) (10.0 * std::log10 (power / (double) (to - from))) : -100.0f;
}
} // namespace

History reduceHistory (const History& history, int maxEntries)
{
    const size_t n = history.input.size();
    if (maxEntries < 1 || n <= (size_t) maxEntries)
        return history;

    History reduced;
    reduced.tickSeconds = history.tickSeconds * (double) n / maxEntries;
    for (int b = 0; b < maxEntries; ++b)
    {
        const size_t from = n * (size_t) b / (size_t) maxEntries, to = n * (size_t) (b + 1) / (size_t) maxEntries;
        double gain = 0.0;
        float limit = 0.0f;
        for (size_t i = from; i < to; ++i)
        {
            gain += history.gain[i];
            limit = std::max (limit, history.limit[i]);
        }
        reduced.input.push_back (meanLoudness (history.input, from, to));
        reduced.output.push_back (meanLoudness (history.output, from, to));
        reduced.gain.push_back ((float) (gain / (double) (to - from)));
        reduced.limit.push_back (limit);
    }
    return reduced;
}

std::string drawPlot (const RenderResult& result, int width, int height)
{
    // Fonts and images need JUCE's GUI side started, here as in any JUCE program.
    const juce::ScopedJuceInitialiser_GUI juceStarted;

    juce::Image image (juce::Image::ARGB, width, height + kCaptionHeight, true);
    juce::Graphics g (image);
    g.fillAll (kz::kBg);

    // One entry per pixel of the plot at most, as in the plug-in's 30-second graph.
    const GraphGeometry geometry ((float) width, (float) height);
    const auto history = reduceHistory (result.pass.history, std::max (2, (int) geometry.plotWidth));

    GraphPainter::Scene scene;
    scene.history = { history.input.data(), history.output.data(), history.gain.data(), history.limit.data(), (int) history.input.size() };
    scene.targetLufs = result.settings.targetLufs;
    // The rider's range; a plan's gain is drawn within the largest it took, in whole dB.
    const auto& pass = result.pass;
    scene.rangeDb = result.plan ? std::ceil (std::max ({ 1.0f, std::abs (pass.gainMinDb), std::abs (pass.gainMaxDb) }) - 1e-3f)
                                : result.settings.rangeDb;
    scene.spanSeconds = result.seconds();
    scene.timeAxis = GraphPainter::TimeAxis::elapsed;
    scene.showGain = false;

    g.setColour (kz::kCream);
    g.setFont (kz::makeFont (13.0f, true));
    const auto caption = juce::String::fromUTF8 (result.in.name.c_str()) + "  " + juce::String (result.in.loudness.integratedLufs, 1) + " LUFS   ->   "
                         + juce::String::fromUTF8 (result.out.name.c_str()) + "  " + juce::String (result.out.loudness.integratedLufs, 1) + " LUFS, true peak "
                         + juce::String (result.out.loudness.truePeakDbtp, 1) + " dBTP";
    g.drawText (caption, juce::Rectangle<int> (20, 4, width - 40, kCaptionHeight - 4), juce::Justification::centredLeft, true);

    g.setOrigin (0, kCaptionHeight);
    GraphPainter().paint (g, (float) width, (float) height, scene);

    juce::MemoryOutputStream png;
    if (! juce::PNGImageFormat().writeImageToStream (image, png))
        return {};
    return std::string (static_cast<const char*> (png.getData()), png.getDataSize());
}

std::unique_ptr<TempFile> writePlot (const RenderResult& result, const std::filesystem::path& file)
{
    const auto png = drawPlot (result);
    if (png.empty())
        throw fileFailure (shownName (file), "cannot be written: the picture could not be encoded");
    return writeContents (file, png);
}
} // namespace kz::cli
