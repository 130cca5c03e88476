/*
 * Checks the text of the gain and loudness readouts, then the editor as a whole: meter setup,
 * pixel layout, saved scale, latency readout and the picture after reopening. Each editor test
 * opens the window on a live processor through Assembled and asserts complete() before touching a
 * part, since the part pointers stay null when the tree has another shape. Values go in as
 * parameters, as readouts stored straight into the processor, or as processed audio, and are read
 * back through the editor's callbacks or from its painted pixels. A saved scale has to be on disk
 * before the editor opens.
 */
#include "PictureCompare.h"
#include "Assembled.h"
#include "ScratchHome.h"
#include "plugin/PluginFixture.h"
#include "plugin/GraphGeometry.h"
#include "plugin/ReadoutText.h"

using kz::LoudnessProcessor;
using kz::GraphGeometry;

namespace
{
class EditorAssembly : public kz::test::ScratchHome
{
protected:
    // Takes the value in the parameter's own units and normalises it to 0..1, which is what the
    // host notification expects. The id must name an existing parameter, as the pointer is not
    // checked.
    void setParameter (const juce::String& id, float value)
    {
        auto* p = processor.apvts.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    // Held by the fixture so that it outlives the editors the tests open as locals, whose
    // callbacks read from it.
    LoudnessProcessor processor;
};

TEST (ReadoutText, GainAndLoudness)
{
    // The sign is shown for zero and boosts too, and one decimal is kept by rounding: -12.26 gives
    // -12.3.
    const std::pair<float, const char*> gains[] { { 0.0f, "+0.0 dB" }, { 3.5f, "+3.5 dB" }, { -2.0f, "-2.0 dB" },
                                                  { 24.0f, "+24.0 dB" }, { -12.26f, "-12.3 dB" },
                                                  { -0.0f, "+0.0 dB" } }; // a cut decayed to nothing
    for (const auto& [dB, text] : gains)
        EXPECT_EQ (kz::gainText (dB), text);

    // Unlike gains, levels carry no plus sign: 2.0 reads "2.0 LUFS", and 0.04 rounds to a plain
    // "0.0 LUFS".
    const std::pair<float, const char*> levels[] { { -16.3f, "-16.3 LUFS" }, { -70.0f, "-70.0 LUFS" }, { -120.691f, "-120.7 LUFS" },
                                                   { 0.04f, "0.0 LUFS" }, { 2.0f, "2.0 LUFS" } };
    for (const auto& [lufs, text] : levels)
        EXPECT_EQ (kz::loudnessText (lufs), text);
}

TEST_F (EditorAssembly, ControlPanelIsConfiguredForTheEngine)
{
    kz::test::Assembled a (processor);
    ASSERT_TRUE (a.complete());
    auto& e = *a.editor;

    EXPECT_EQ (e.title, "Loudness");
    EXPECT_EQ (e.mainMeterCaption, "Gain");
    EXPECT_FLOAT_EQ (e.mainMeterMax, 24.0f);

    // Fatal on a mismatch, because the next line indexes the first meter.
    ASSERT_EQ (e.meters.size(), 1u);
    const auto& out = e.meters[0];
    EXPECT_EQ (out.name, "Output");
    EXPECT_FLOAT_EQ (out.minValue, -40.0f);
    EXPECT_FLOAT_EQ (out.maxValue, -6.0f);
    EXPECT_FALSE (out.setMarker) << "the target marker is not draggable here";
    EXPECT_FALSE (out.bipolar);

    // Before the first block.
    ASSERT_TRUE (e.mainMeterSource && e.mainMeterText && e.mainMeterRange && out.value && out.text && out.marker);
    EXPECT_FLOAT_EQ (e.mainMeterSource(), 0.0f);
    EXPECT_EQ (e.mainMeterText(), "+0.0 dB");
    EXPECT_FLOAT_EQ (out.value(), -70.0f);
    EXPECT_EQ (out.text(), "-70.0 LUFS");

    // The sources follow what the engine publishes and the current parameter values.
    processor.readouts().gainDb.store (-2.0f);
    // No block is processed in this test, so nothing overwrites the two stored readouts before
    // they are read.
    processor.readouts().outLufs.store (-16.3f);
    setParameter ("range", 5.0f);
    setParameter ("target", -23.0f);
    EXPECT_FLOAT_EQ (e.mainMeterSource(), -2.0f);
    EXPECT_EQ (e.mainMeterText(), "-2.0 dB");
    EXPECT_FLOAT_EQ (out.value(), -16.3f);
    EXPECT_EQ (out.text(), "-16.3 LUFS");
    // Parameter values make a round trip through the 0..1 range, so they are compared with a
    // tolerance, while the readouts come back as stored.
    EXPECT_NEAR (e.mainMeterRange(), 5.0f, 1e-4f);
    EXPECT_NEAR (out.marker(), -23.0f, 1e-4f);
}

// These hold whatever size the control panel gives itself.
TEST_F (EditorAssembly, WindowStacksPanelOverGraph)
{
    // A panel with the same five parameters but no output meter serves as the yardstick, so the
    // test survives a change of the panel's own size.
    const kz::Editor bare (processor, processor.apvts, { "target", "speed", "range", "ceil", "lim" }, "Loudness", "Gain",
                           [] { return 0.0f; }, 24.0f, [] { return juce::String(); });

    kz::test::Assembled a (processor);
    ASSERT_TRUE (a.complete());
    const int w = a.editor->getWidth(), h = a.editor->getHeight();

    EXPECT_EQ (w, bare.getWidth() + 76) << "one more meter column";
    EXPECT_EQ (h, bare.getHeight());
    EXPECT_EQ (a.editor->getPosition(), juce::Point<int> (0, 0));

    EXPECT_EQ (a.window->getWidth(), w);
    // The graph is 254 high and starts at h - 4, so it ends at h + 250.
    EXPECT_EQ (a.window->getHeight(), h + 250);
    EXPECT_EQ (a.graph->getBounds(), juce::Rectangle<int> (0, h - 4, w, 254)) << "overlaps the panel by 4 pixels, reaches the bottom";
    EXPECT_TRUE (a.graph->isVisible());
    EXPECT_EQ (a.graph->getNumChildComponents(), 0);

    EXPECT_EQ (a.outer->getWidth(), w);
    EXPECT_EQ (a.outer->getHeight(), h + 250 + 26);
}

TEST_F (EditorAssembly, OpensAtTheSavedScale)
{
    const std::pair<const char*, float> saved[] { { "100", 1.0f }, { "85", 0.85f }, { "75", 0.75f } };

    for (const auto& [text, scale] : saved)
    {
        // Written before the editor is created, and the previous round's editor is already gone,
        // so each round tests a fresh opening.
        writeScaleFile (text);
        kz::test::Assembled a (processor);
        ASSERT_TRUE (a.complete());
        SCOPED_TRACE (text);

        EXPECT_FLOAT_EQ (a.outer->scale, scale);
        EXPECT_LE (std::abs ((float) a.outer->getWidth() - (float) a.window->getWidth() * scale), 0.5f);
        // The 26 pixels that the outer editor adds to the height are not scaled, so they come off
        // before the comparison. Half a pixel is the most that rounding to whole pixels can add.
        EXPECT_LE (std::abs ((float) a.outer->getHeight() - 26.0f - (float) a.window->getHeight() * scale), 0.5f);
    }
}

// The header reads the latency the engine publishes for it, never the processor's own field, which
// the audio thread writes when the mode changes.
TEST_F (EditorAssembly, HeaderShowsThePublishedLatency)
{
    // Opened before the processor is prepared, so the latency source must follow later changes and
    // not keep a value from opening.
    kz::test::Assembled a (processor);
    ASSERT_TRUE (a.complete());

    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (a.editor->latencySource(), 240);

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    buffer.clear();
    setParameter ("lim", 1.0f);
    // The mode change is checked only after a block has run with the new parameter value.
    processor.processBlock (buffer, midi);
    EXPECT_EQ (a.editor->latencySource(), 0);

    setParameter ("lim", 0.0f);
    processor.processBlock (buffer, midi);
    EXPECT_EQ (a.editor->latencySource(), 240);

    // 123 is neither of the latencies seen above, so reading it back shows that the source uses
    // this field.
    processor.publishedLatency.store (123);
    EXPECT_EQ (a.editor->latencySource(), 123);
}

// The full control panel: four knobs and a switch in four columns, plus the output meter column.
TEST_F (EditorAssembly, FullPanelSizes)
{
    {
        // The inner scope closes this editor before the scale file changes and the second one
        // opens.
        kz::test::Assembled a (processor);
        ASSERT_TRUE (a.complete());
        EXPECT_EQ (a.editor->columns, 4);
        EXPECT_EQ (a.editor->getBounds(), juce::Rectangle<int> (0, 0, 752, 308));
        EXPECT_EQ (a.window->getBounds().withZeroOrigin(), juce::Rectangle<int> (752, 558));
        EXPECT_EQ (a.outer->getBounds().withZeroOrigin(), juce::Rectangle<int> (752, 584));
    }

    writeScaleFile ("85");
    kz::test::Assembled a (processor);
    ASSERT_TRUE (a.complete());
    // At 85 % the 752 x 558 window becomes 639.2 x 474.3, rounded to 639 x 474, and the unscaled
    // 26 pixels bring the height to 500.
    EXPECT_EQ (a.outer->getBounds().withZeroOrigin(), juce::Rectangle<int> (639, 500));
}

// The history lives in the processor, so a reopened window shows the last 30 s straight away.
TEST_F (EditorAssembly, ReopeningShowsTheHistoryAtOnce)
{
    kz::test::Plugin engine;
    engine.prepare (48000.0, 512);
    const double fs = 48000.0;
    const auto amplitude = kz::test::stereoSineAmplitudeFor (-24.0);
    // 32 s is longer than the 30 s history, so every entry comes from this sine and none is left
    // from before the run.
    engine.run (32.0, 2, kz::test::sine (amplitude, 1000.0, fs));
    engine.set ("target", -10.0f); // keeps the dashed target line off the output line

    juce::Image first;
    {
        kz::test::Assembled a (*engine);
        ASSERT_TRUE (a.complete());
        first = kz::test::render (*a.graph);
    }

    kz::test::Assembled reopened (*engine);
    ASSERT_TRUE (reopened.complete());
    const auto second = kz::test::render (*reopened.graph);

    // The output line runs across the whole plot on the first paint, before any timer tick.
    const GraphGeometry geo ((float) reopened.graph->getWidth(), (float) reopened.graph->getHeight());
    for (float fraction : { 0.05f, 0.5f, 0.95f })
    {
        const int x = (int) (geo.x0 + fraction * geo.plotWidth);
        // Scans a one-pixel column from row 31, below the legend, so that cyan legend text cannot
        // pass for the line. With a plot height of 130.64 it covers 110 rows, to row 140, just
        // short of the plot's bottom at 144.64.
        EXPECT_GT (kz::test::countPixels (second, { x, 31, 1, (int) geo.plotHeight - 20 }, kz::test::isCyan), 0) << fraction;
    }

    // No audio runs between the two paints, so even one differing pixel means the picture depends
    // on something the closed window held.
    const auto differences = kz::test::differingPixels (first, second);
    EXPECT_EQ (differences.count, 0) << differences.describe();
}
} // namespace
