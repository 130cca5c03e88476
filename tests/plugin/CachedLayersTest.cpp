// The window draws what does not change between ticks from cached layers. Whatever happens (values
// moving, a mode switch, a range change, a resize, a change of window or display scale, the neon
// backdrop), its picture with the layers must be the picture without them, pixel for pixel.
#include "Assembled.h"
#include "PictureCompare.h"
#include "ScratchHome.h"
#include "common/Random.h"
#include "kit/LayerCache.h"

#include <cstdlib>
#include <cstring>

using kz::LoudnessProcessor;

namespace
{
// The window as a peer paints it at a display scale.
juce::Image paintWindow (juce::Component& window, float displayScale)
{
    juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) window.getWidth() * displayScale),
                       juce::roundToInt ((float) window.getHeight() * displayScale), true);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (displayScale));
    window.paintEntireComponent (g, true);
    return image;
}

class CachedLayers : public kz::test::ScratchHome
{
protected:
    void TearDown() override
    {
        kz::LayerCache::setEnabled (true);
        ScratchHome::TearDown();
    }

    void setParameter (const juce::String& id, float value)
    {
        auto* p = processor.apvts.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    // Runs audio so that the published values and the histories move.
    void play (float level, int blocks)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, level * (random.nextFloat() * 2.0f - 1.0f));
            processor.processBlock (buffer, midi);
        }
    }

    // One timer tick of the panel, then the window painted with the layers (twice: as they are
    // rendered and as they are reused) and without them.
    void expectSamePicture (kz::test::Assembled& a, const juce::String& state)
    {
        a.editor->timerCallback();
        for (const float displayScale : { 1.0f, 1.5f, 2.0f })
        {
            kz::LayerCache::setEnabled (true);
            const auto rendering = paintWindow (*a.outer, displayScale);
            const auto reusing = paintWindow (*a.outer, displayScale);
            kz::LayerCache::setEnabled (false);
            const auto direct = paintWindow (*a.outer, displayScale);
            kz::LayerCache::setEnabled (true);

            const auto rendered = kz::test::differingPixels (rendering, direct), reused = kz::test::differingPixels (reusing, direct);
            EXPECT_EQ (rendered.count, 0) << state << ", display scale " << displayScale << ", " << rendered.describe();
            EXPECT_EQ (reused.count, 0) << state << ", display scale " << displayScale << ", " << reused.describe();
        }
    }

    LoudnessProcessor processor;
    kz::test::Random random { 7 };
};

TEST_F (CachedLayers, EveryStatePaintsAsWithoutLayers)
{
    processor.prepareToPlay (48000.0, 512);

    for (const bool neon : { false, true })
        for (const auto* saved : { "100", "85", "75" })
        {
            const juce::String size = juce::String (saved) + " %" + (neon ? " with the neon backdrop" : "");
            writeScaleFile (saved);
            kz::test::Assembled a (processor, neon);
            ASSERT_TRUE (a.complete());

            play (0.3f, 60);
            expectSamePicture (a, "opened at " + size);

            play (0.01f, 30);
            expectSamePicture (a, "values moved at " + size);

            setParameter ("lim", 1.0f); // "Zero Latency": the header's readout changes
            play (0.3f, 2);
            expectSamePicture (a, "mode switched at " + size);

            setParameter ("range", 3.0f);
            setParameter ("target", -9.0f);
            expectSamePicture (a, "range and target changed at " + size);
        }
}

TEST_F (CachedLayers, ResizeAndScaleChangesPaintAsWithoutLayers)
{
    processor.prepareToPlay (48000.0, 512);
    play (0.2f, 100);

    kz::test::Assembled a (processor);
    ASSERT_TRUE (a.complete());
    expectSamePicture (a, "opened");

    // The size button steps through 85 %, 75 % and back to 100 %.
    for (const auto* next : { "85 %", "75 %", "100 %" })
    {
        a.outer->sizeButton.onClick();
        expectSamePicture (a, juce::String ("clicked to ") + next);
    }

    // The panel and the graph given other sizes.
    a.editor->setSize (a.editor->getWidth() - 60, a.editor->getHeight());
    a.graph->setSize (a.graph->getWidth() - 100, a.graph->getHeight() - 30);
    expectSamePicture (a, "resized");
}
} // namespace
