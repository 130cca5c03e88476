// What an open window allocates from one timer tick to the next when nothing it shows changes:
// the ticks themselves nothing, and the paint they trigger far less with the cached layers than
// without them (the child widgets' text layout and the static parts are no longer redrawn).
#include "Assembled.h"
#include "ScratchHome.h"
#include "common/AudioThreadCalls.h"
#include "kit/LayerCache.h"

using kz::LoudnessProcessor;

namespace
{
class TickAllocations : public kz::test::ScratchHome
{
protected:
    // The paint the ticks ask for (they repaint the panel and the graph, nearly the whole window),
    // as the window's peer paints it: into RGB pixels, the panel through its own painter.
    int paintAfterTick (kz::test::Assembled& a, juce::Image& pixels)
    {
        return kz::test::countAudioThreadCalls ([&]
        {
            juce::Graphics g (pixels);
            a.outer->paintEntireComponent (g, true);
        }).allocations;
    }
};

TEST_F (TickAllocations, SteadyTicksAllocateNothingAndLayersSpareThePaint)
{
    LoudnessProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    kz::test::Assembled a (processor);
    ASSERT_TRUE (a.complete());

    auto* graphTimer = dynamic_cast<juce::Timer*> (a.graph);
    ASSERT_NE (graphTimer, nullptr);

    juce::Image pixels (juce::Image::RGB, a.outer->getWidth(), a.outer->getHeight(), true);
    const auto tick = [&]
    {
        return kz::test::countAudioThreadCalls ([&]
        {
            a.editor->timerCallback();
            graphTimer->timerCallback();
        }).allocations;
    };

    // The first ticks and paints lay out texts and render the layers.
    for (int i = 0; i < 3; ++i)
    {
        tick();
        paintAfterTick (a, pixels);
    }

    EXPECT_EQ (tick(), 0);
    const int withLayers = paintAfterTick (a, pixels);

    kz::LayerCache::setEnabled (false);
    paintAfterTick (a, pixels);
    EXPECT_EQ (tick(), 0);
    const int direct = paintAfterTick (a, pixels);
    kz::LayerCache::setEnabled (true);

    RecordProperty ("allocationsPerPaintDirect", direct);
    RecordProperty ("allocationsPerPaintWithLayers", withLayers);
    EXPECT_LT (withLayers * 3, direct) << "with layers " << withLayers << ", direct " << direct;
}
} // namespace
