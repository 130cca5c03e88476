#include "Assembled.h"
#include "ScratchHome.h"
#include "plugin/GraphGeometry.h"
#include "plugin/ReadoutText.h"
#include "plugin/GraphPainter.h"
#include "PictureCompare.h"

#include <array>

using kz::LoudnessProcessor;
using kz::GraphPainter;
using kz::GraphGeometry;

namespace
{
using kz::test::countPixels;
using kz::test::isCyan;
using kz::test::isOrange;
using kz::test::isRed;

TEST (GraphGeometry, StandardGraphLayout)
{
    const GraphGeometry geo (752.0f, 254.0f);

    EXPECT_FLOAT_EQ (geo.x0, 54.0f);
    EXPECT_FLOAT_EQ (geo.plotWidth, 672.0f);
    EXPECT_FLOAT_EQ (geo.xr, 726.0f);
    EXPECT_NEAR (geo.plotHeight, 130.64f, 1e-3f);
    EXPECT_NEAR (geo.gainHeight, 81.36f, 1e-3f);
    EXPECT_NEAR (geo.loudnessBottom, 144.64f, 1e-3f);
    EXPECT_NEAR (geo.gainTop, 158.64f, 1e-3f) << "a 14-pixel time strip between the plots";
    EXPECT_NEAR (geo.yC, 199.32f, 1e-3f);
    EXPECT_FLOAT_EQ (geo.innerBottom, 240.0f);

    EXPECT_FLOAT_EQ (geo.historyX (0), geo.x0);
    EXPECT_FLOAT_EQ (geo.historyX (599), geo.xr);
    EXPECT_NEAR (geo.historyX (300) - geo.historyX (299), 672.0f / 599.0f, 1e-3f);
}

// Narrow graphs keep their label column but lose the plots; nothing goes negative.
TEST (GraphGeometry, NarrowAndEmptyGraphs)
{
    const struct
    {
        float w, h, x0, plotWidth, plotHeight, gainHeight;
    } cases[] { { 81.0f, 254.0f, 54.0f, 1.0f, 130.64f, 81.36f },
                { 80.0f, 254.0f, 54.0f, 0.0f, 130.64f, 81.36f },
                { 60.0f, 254.0f, 40.0f, 0.0f, 130.64f, 81.36f },
                { 10.0f, 30.0f, 20.0f, 0.0f, 0.0f, 0.72f },
                { 0.0f, 0.0f, 20.0f, 0.0f, 0.0f, 0.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        const GraphGeometry geo (c.w, c.h);
        EXPECT_NEAR (geo.x0, c.x0, 1e-3f);
        EXPECT_NEAR (geo.plotWidth, c.plotWidth, 1e-3f);
        EXPECT_NEAR (geo.plotHeight, c.plotHeight, 1e-3f);
        EXPECT_NEAR (geo.gainHeight, c.gainHeight, 1e-3f);
        EXPECT_GE (geo.xr, geo.x0);
        EXPECT_FLOAT_EQ (geo.historyX (599), geo.xr);
    }
}

TEST (GraphGeometry, LoudnessScaleClampsAtItsEnds)
{
    const GraphGeometry geo (752.0f, 254.0f);
    const float top = 14.0f, bottom = geo.loudnessBottom;

    const std::pair<float, float> cases[] { { -48.0f, bottom },
                                            { -6.0f, top },
                                            { -27.0f, bottom - geo.plotHeight * 0.5f },
                                            { -100.0f, bottom },
                                            { -120.691f, bottom },
                                            { 0.0f, top },
                                            { 12.0f, top },
                                            { -std::numeric_limits<float>::infinity(), bottom },
                                            { std::numeric_limits<float>::infinity(), top },
                                            { std::numeric_limits<float>::quiet_NaN(), bottom } };

    for (const auto& [lufs, y] : cases)
        EXPECT_NEAR (geo.loudnessY (lufs), y, 1e-3f) << lufs << " LUFS";
}

TEST (GraphGeometry, GainScaleShowsAtLeastSixPointNineDecibels)
{
    const struct
    {
        float rawRange, shown, scale;
    } cases[] { { 12.0f, 12.0f, 13.8f }, { 24.0f, 24.0f, 27.6f }, { 6.0f, 6.0f, 6.9f },
                { 3.0f, 3.0f, 6.9f },    { 0.5f, 1.0f, 6.9f },    { 0.0f, 1.0f, 6.9f } };

    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ (GraphGeometry::shownRange (c.rawRange), c.shown) << c.rawRange;
        EXPECT_NEAR (GraphGeometry::gainScale (c.rawRange), c.scale, 1e-4f) << c.rawRange;
    }

    // Gains beyond the scale stay inside the gain plot.
    const GraphGeometry geo (752.0f, 254.0f);
    const float s = GraphGeometry::gainScale (12.0f);
    EXPECT_NEAR (geo.gainY (0.0f, s), geo.yC, 1e-4f);
    EXPECT_NEAR (geo.gainY (s * 0.5f, s), geo.yC - geo.gainHeight * 0.25f, 1e-3f);
    EXPECT_NEAR (geo.gainY (40.0f, s), geo.gainTop, 1e-3f);
    EXPECT_NEAR (geo.gainY (-40.0f, s), geo.innerBottom, 1e-3f);
    EXPECT_NEAR (geo.gainY (std::numeric_limits<float>::quiet_NaN(), s), geo.yC, 1e-3f);
}

//==============================================================================
// The graph of a freshly opened editor, with the processor's histories written directly.
class GraphPicture : public kz::test::ScratchHome
{
protected:
    void SetUp() override
    {
        ScratchHome::SetUp();
        processor.prepareToPlay (48000.0, 512);
        assembled = std::make_unique<kz::test::Assembled> (processor);
        ASSERT_TRUE (assembled->complete());
        ASSERT_EQ (assembled->graph->getHeight(), 254);
    }

    void TearDown() override
    {
        assembled.reset();
        ScratchHome::TearDown();
    }

    GraphGeometry geometry() const
    {
        return { (float) assembled->graph->getWidth(), (float) assembled->graph->getHeight() };
    }

    // Sets history entry k (0 = oldest) of a ring.
    void setEntries (std::array<std::atomic<float>, LoudnessProcessor::kHistorySize>& ring, int from, int to, float value)
    {
        const int pos = processor.readouts().histPos.load();
        for (int k = from; k < to; ++k)
            ring[(size_t) ((pos + k) % LoudnessProcessor::kHistorySize)].store (value);
    }

    juce::Image picture() { return kz::test::render (*assembled->graph); }

    // The loudness plot below the legend row.
    juce::Rectangle<int> plotBelowLegend() const
    {
        const auto geo = geometry();
        return juce::Rectangle<int>::leftTopRightBottom ((int) geo.x0 + 1, 31, (int) geo.xr - 1, (int) geo.loudnessBottom - 1);
    }

    // A one-pixel-wide column of the loudness plot around history entry k, below the legend.
    juce::Rectangle<int> columnAt (int k) const
    {
        const auto geo = geometry();
        const int x = (int) geo.historyX (k);
        return juce::Rectangle<int>::leftTopRightBottom (x, 31, x + 1, (int) geo.loudnessBottom - 1);
    }

    LoudnessProcessor processor;
    std::unique_ptr<kz::test::Assembled> assembled;
};

TEST_F (GraphPicture, FreshlyPreparedShowsNoSignal)
{
    const auto geo = geometry();
    const auto fresh = picture();

    // No output line anywhere in the loudness plot.
    EXPECT_EQ (countPixels (fresh, plotBelowLegend(), isCyan), 0);

    // The input area lies flat on the bottom: just above it the plot is as empty as higher up.
    const int x = (int) (geo.x0 + 0.42f * geo.plotWidth);
    const int nearBottom = (int) geo.loudnessBottom - 3;
    EXPECT_EQ (fresh.getPixelAt (x, nearBottom), fresh.getPixelAt (x, nearBottom - 8));

    // With input at -30 LUFS the area rises and lightens the plot down to the bottom.
    setEntries (processor.readouts().histIn, 0, 600, -30.0f);
    const auto withInput = picture();
    EXPECT_GT (withInput.getPixelAt (x, nearBottom).getBrightness(), fresh.getPixelAt (x, nearBottom).getBrightness());
    EXPECT_EQ (withInput.getPixelAt (x, (int) geo.loudnessY (-30.0f) - 3), fresh.getPixelAt (x, (int) geo.loudnessY (-30.0f) - 3));
}

TEST_F (GraphPicture, OutputLineBridgesSilentEntries)
{
    const auto geo = geometry();
    const int yLine = juce::roundToInt (geo.loudnessY (-20.0f));
    const auto aroundLine = [&] (int k) { return columnAt (k).withTop (yLine - 2).withBottom (yLine + 3); };

    // Unmeasured entries in the middle: the line joins its neighbours straight across.
    setEntries (processor.readouts().histOut, 0, 600, -20.0f);
    setEntries (processor.readouts().histOut, 200, 400, -100.0f);
    auto image = picture();
    for (int k : { 120, 310, 480 })
        EXPECT_GT (countPixels (image, aroundLine (k), isCyan), 0) << "entry " << k;
    EXPECT_EQ (countPixels (image, columnAt (310).withTop (yLine + 4), isCyan), 0) << "no dip towards the bottom";

    // Unmeasured entries at the end: the line stops at the last measured one.
    setEntries (processor.readouts().histOut, 0, 300, -20.0f);
    setEntries (processor.readouts().histOut, 300, 600, -100.0f);
    image = picture();
    EXPECT_GT (countPixels (image, aroundLine (150), isCyan), 0);
    EXPECT_EQ (countPixels (image, juce::Rectangle<int>::leftTopRightBottom ((int) geo.historyX (310), 31, (int) geo.xr, (int) geo.loudnessBottom), isCyan), 0);
}

TEST_F (GraphPicture, GainReadoutSitsUnderBoostOrOverCut)
{
    const auto geo = geometry();
    const auto underBoost = juce::Rectangle<float> (geo.x0 + 6.0f, geo.innerBottom - 17.0f, 120.0f, 13.0f).toNearestInt();
    const auto overCut = juce::Rectangle<float> (geo.x0 + 6.0f, geo.gainTop + 4.0f, 120.0f, 13.0f).toNearestInt();

    // Before the first block the gain is 0 dB: "GAIN +0.0 dB" in cyan, below the zero line.
    EXPECT_EQ ("GAIN " + kz::gainText (processor.readouts().gainDb.load()), "GAIN +0.0 dB");
    auto image = picture();
    EXPECT_GT (countPixels (image, underBoost, isCyan), 20);
    EXPECT_EQ (countPixels (image, overCut, isCyan), 0);
    EXPECT_EQ (countPixels (image, overCut, isOrange), 0);

    processor.readouts().gainDb.store (-2.0f);
    image = picture();
    EXPECT_GT (countPixels (image, overCut, isOrange), 20);
    EXPECT_EQ (countPixels (image, underBoost, isCyan), 0);
}

TEST_F (GraphPicture, GainAreasAndLimiterMarks)
{
    const auto geo = geometry();
    processor.apvts.getParameter ("range")->setValueNotifyingHost (processor.apvts.getParameter ("range")->convertTo0to1 (12.0f));

    // Boost in the older half, cut in the newer half; a limiter mark in each half.
    setEntries (processor.readouts().histGain, 0, 300, 6.0f);
    setEntries (processor.readouts().histGain, 300, 600, -6.0f);
    setEntries (processor.readouts().histLimit, 150, 151, 6.0f);
    setEntries (processor.readouts().histLimit, 450, 451, 0.1f); // too little to show
    const auto image = picture();

    const int xBoost = (int) geo.historyX (130), xCut = (int) geo.historyX (470);
    const int above = (int) geo.yC - 8, below = (int) geo.yC + 8;
    EXPECT_TRUE (isCyan (image.getPixelAt (xBoost, above)));
    EXPECT_FALSE (isOrange (image.getPixelAt (xBoost, below)));
    EXPECT_TRUE (isOrange (image.getPixelAt (xCut, below)));
    EXPECT_FALSE (isCyan (image.getPixelAt (xCut, above)));

    // 6 dB of boost fills 6 / 13.8 of the half height, no more.
    const float yTop = geo.gainY (6.0f, GraphGeometry::gainScale (12.0f));
    EXPECT_FALSE (isCyan (image.getPixelAt (xBoost, (int) yTop - 3)));

    const auto hanging = [&] (int k) { return juce::Rectangle<int> ((int) geo.historyX (k) - 1, 14, 3, 21); };
    EXPECT_GT (countPixels (image, hanging (150), isRed), 10) << "3 + 3 x 6 dB = 21 pixels";
    EXPECT_EQ (countPixels (image, hanging (150).withY (36), isRed), 0);
    EXPECT_EQ (countPixels (image, hanging (450), isRed), 0);
}

TEST_F (GraphPicture, NarrowGraphStillDrawsLabels)
{
    for (int width : { 80, 40, 0 })
    {
        assembled->graph->setSize (width, 254);
        const auto image = picture();

        // The loudness labels sit left of x0 = 20 + min(width - 40, 34).
        if (width >= 80)
        {
            EXPECT_GT (countPixels (image, { 18, 14, 30, 130 }, [] (juce::Colour c) { return c.getBrightness() > 0.4f; }), 20);
        }
    }
}

// Each timer repaints only its own component: the panel's repaint reaches the graph's top rows
// and the graph's the panel's bottom rows. Painting the window area by area, in either order,
// must give exactly the picture of one whole paint, so that neither skips anything it shows.
TEST_F (GraphPicture, RepaintingPanelAndGraphSeparatelyGivesTheWholePicture)
{
    // Every curve drawn, the target label as high as it goes and the gain cutting.
    processor.targetParam->store (-8.0f);
    for (auto* ring : { &processor.readouts().histIn, &processor.readouts().histOut })
        for (int k = 0; k < LoudnessProcessor::kHistorySize; ++k)
            (*ring)[(size_t) k].store (-40.0f + 35.0f * (float) ((k / 40) % 2));
    setEntries (processor.readouts().histGain, 0, 300, 8.0f);
    setEntries (processor.readouts().histGain, 300, 600, -8.0f);
    setEntries (processor.readouts().histLimit, 100, 200, 6.0f);
    processor.readouts().gainDb.store (-3.0f);

    auto& outer = *assembled->outer;
    const auto whole = kz::test::render (outer);
    const auto panelArea = outer.getLocalArea (assembled->editor, assembled->editor->getLocalBounds());
    const auto graphArea = outer.getLocalArea (assembled->graph, assembled->graph->getLocalBounds());

    for (const bool panelFirst : { true, false })
    {
        auto image = whole.createCopy();
        juce::Graphics g (image);
        g.setColour (juce::Colours::magenta);
        g.fillRect (panelArea);
        g.fillRect (graphArea);

        for (const auto& area : panelFirst ? std::array { panelArea, graphArea } : std::array { graphArea, panelArea })
        {
            juce::Graphics::ScopedSaveState state (g);
            g.reduceClipRegion (area);
            outer.paintEntireComponent (g, false);
        }

        const auto differences = kz::test::differingPixels (image, whole);
        EXPECT_EQ (differences.count, 0) << (panelFirst ? "panel, then graph: " : "graph, then panel: ") << differences.describe();
    }
}

// The painter keeps its paths between paints: a paint draws only its own scene, whatever the one
// before it drew, for the plug-in's 600 entries and for a file's longer or shorter history.
TEST (GraphPainter, EachPaintDrawsOnlyItsOwnScene)
{
    const auto series = [] (int n, float phase)
    {
        std::array<std::vector<float>, 4> s;
        for (int k = 0; k < n; ++k)
        {
            s[0].push_back (-30.0f + 12.0f * std::sin ((float) k / 29.0f + phase));
            s[1].push_back (-18.0f + 4.0f * std::sin ((float) k / 17.0f + phase));
            s[2].push_back (7.0f * std::sin ((float) k / 41.0f + phase));
            s[3].push_back (k % 53 == 0 ? 3.0f : 0.0f);
        }
        return s;
    };
    const auto a = series (600, 0.0f), b = series (2400, 1.3f);

    const auto makeScene = [] (const std::array<std::vector<float>, 4>& s, GraphPainter::TimeAxis axis)
    {
        GraphPainter::Scene scene;
        scene.history = { s[0].data(), s[1].data(), s[2].data(), s[3].data(), (int) s[0].size() };
        scene.timeAxis = axis;
        scene.spanSeconds = (double) s[0].size() * 0.05;
        return scene;
    };

    GraphPainter painter;
    const auto paint = [&] (const GraphPainter::Scene& sc)
    {
        juce::Image image (juce::Image::ARGB, 752, 254, true);
        juce::Graphics g (image);
        g.fillAll (kz::kBg);
        painter.paint (g, 752.0f, 254.0f, sc);
        return image;
    };

    const auto first = paint (makeScene (a, GraphPainter::TimeAxis::beforeNow));
    const auto other = paint (makeScene (b, GraphPainter::TimeAxis::elapsed));
    const auto again = paint (makeScene (a, GraphPainter::TimeAxis::beforeNow));

    const juce::Rectangle<int> plot (0, 0, 752, 254);
    EXPECT_GT (kz::test::differingPixels (first, other, plot).count, 1000) << "the scenes differ";
    const auto repainted = kz::test::differingPixels (first, again, plot);
    EXPECT_EQ (repainted.count, 0) << repainted.describe();
}

// Elapsed time labels: round steps at least 70 pixels apart, written as a clock past a minute.
TEST (GraphPainter, ElapsedTimeAxis)
{
    EXPECT_EQ (GraphPainter::elapsedStep (105.0, 1126.0f), 10.0);
    EXPECT_EQ (GraphPainter::elapsedStep (3600.0, 1126.0f), 300.0);
    EXPECT_EQ (GraphPainter::elapsedStep (4.0, 1126.0f), 1.0);
    EXPECT_EQ (GraphPainter::elapsedText (20.0, 45.0), "20 s");
    EXPECT_EQ (GraphPainter::elapsedText (90.0, 105.0), "1:30");
    EXPECT_EQ (GraphPainter::elapsedText (3900.0, 7200.0), "1:05:00");
}

//==============================================================================
// The whole graph against a stored picture (one per JUCE major version), so that changes to how it
// is drawn (its factoring, its caches) keep the window's picture. Set KZ_WRITE_GRAPH_REFERENCE=1
// to store a new one after a deliberate change of the look.
class StoredGraphPicture : public GraphPicture
{
protected:
    void SetUp() override
    {
        GraphPicture::SetUp();
        if (HasFatalFailure())
            return;
        setScene (0.0f);
        for (const auto& [id, value] : { std::pair<const char*, float> { "target", -14.0f }, { "range", 9.0f } })
            processor.apvts.getParameter (id)->setValueNotifyingHost (processor.apvts.getParameter (id)->convertTo0to1 (value));
        processor.readouts().gainDb.store (-2.3f);
    }

    // The stored scene, its output loudness raised by outputRaise LU.
    void setScene (float outputRaise)
    {
        constexpr int n = LoudnessProcessor::kHistorySize;
        for (int k = 0; k < n; ++k)
        {
            setEntries (processor.readouts().histIn, k, k + 1, -30.0f + 14.0f * std::sin ((float) k / 37.0f));
            setEntries (processor.readouts().histOut, k, k + 1,
                        (k >= 200 && k < 230) ? -100.0f : outputRaise - 16.0f + 3.0f * std::sin ((float) k / 23.0f));
            setEntries (processor.readouts().histGain, k, k + 1, 8.0f * std::sin ((float) k / 50.0f));
            setEntries (processor.readouts().histLimit, k, k + 1, k % 97 == 0 ? 4.0f : 0.0f);
        }
    }

    const juce::File stored = kz::test::storedPicture (juce::File (KZ_PLUGIN_TEST_DATA), "graph-reference");
};

TEST_F (StoredGraphPicture, MatchesTheStoredPicture)
{
    const auto image = picture();

    if (std::getenv ("KZ_WRITE_GRAPH_REFERENCE") != nullptr)
    {
        ASSERT_TRUE (kz::test::writePicture (image, stored)) << stored.getFullPathName();
        return;
    }

    const auto reference = juce::ImageFileFormat::loadFrom (stored);
    ASSERT_TRUE (reference.isValid()) << "no stored picture for this JUCE: " << stored.getFullPathName()
                                      << " (KZ_WRITE_GRAPH_REFERENCE=1 writes one)";
    const auto difference = kz::test::comparePictures (image, reference);
    EXPECT_EQ (difference.pixels, 0) << difference.describe() << " from " << stored.getFileName();
}

// The comparison keeps its power: the output line one pixel higher, or a cyan a few levels bluer
// than the palette's, fails it.
TEST_F (StoredGraphPicture, ComparisonCatchesAOnePixelShiftAndAChangedColour)
{
    const auto reference = juce::ImageFileFormat::loadFrom (stored);
    ASSERT_TRUE (reference.isValid()) << stored.getFullPathName();

    const auto geo = geometry();
    setScene (42.0f / geo.plotHeight); // one pixel of the loudness scale
    const auto shifted = kz::test::comparePictures (picture(), reference);
    EXPECT_GT (shifted.pixels, 100) << "output line one pixel higher: " << shifted.describe();

    setScene (0.0f);
    auto recoloured = picture();
    for (int y = 0; y < recoloured.getHeight(); ++y)
        for (int x = 0; x < recoloured.getWidth(); ++x)
            if (const auto c = recoloured.getPixelAt (x, y); c == kz::kCyan)
                recoloured.setPixelAt (x, y, juce::Colour (c.getRed(), c.getGreen(), (juce::uint8) (c.getBlue() - 12)));
    const auto changed = kz::test::comparePictures (recoloured, reference);
    EXPECT_GT (changed.pixels, 100) << "cyan 0x19F0CC instead of 0x19F0D8: " << changed.describe();
}
} // namespace
