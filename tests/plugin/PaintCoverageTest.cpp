// A component that says it is opaque promises to paint every pixel of its bounds: JUCE then paints
// nothing behind it, and on a real display any pixel it skips keeps whatever was there before.
// Each opaque component of the window is painted alone, as a window peer paints it, into images
// first filled with colours the design never uses; every pixel must come out the same whatever
// the image held before.
#include "PictureCompare.h"
#include "Assembled.h"
#include "ScratchHome.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using kz::LoudnessProcessor;

namespace
{
const juce::Colour kUnusedColours[] { juce::Colour (0xFFFF00FF), juce::Colour (0xFF00FF00) };

// Paints component (whole, or only area of it) into an image filled with fill, at the display
// scale a peer paints with.
juce::Image paintOver (juce::Component& component, juce::Colour fill, float displayScale, juce::Rectangle<int> area)
{
    juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) component.getWidth() * displayScale),
                       juce::roundToInt ((float) component.getHeight() * displayScale), false);
    image.clear (image.getBounds(), fill);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (displayScale));
    g.reduceClipRegion (area);
    component.paintEntireComponent (g, true);
    return image;
}

// Pixels of the painted area (in device pixels) whose colour depends on what the image held.
int unpaintedPixels (juce::Component& component, float displayScale, juce::Rectangle<int> area, juce::String& where)
{
    const auto a = paintOver (component, kUnusedColours[0], displayScale, area);
    const auto b = paintOver (component, kUnusedColours[1], displayScale, area);
    const auto device = (area.toFloat() * displayScale).getSmallestIntegerContainer().getIntersection (a.getBounds());

    const auto differences = kz::test::differingPixels (a, b, device);
    where = differences.describe();
    return differences.count;
}

void collectOpaque (juce::Component& c, std::vector<juce::Component*>& found)
{
    if (c.isOpaque())
        found.push_back (&c);
    for (auto* child : c.getChildren())
        if (child->isVisible())
            collectOpaque (*child, found);
}

class PaintCoverage : public kz::test::ScratchHome
{
protected:
    LoudnessProcessor processor;
};

TEST_F (PaintCoverage, EveryOpaqueComponentPaintsItsWholeArea)
{
    processor.prepareToPlay (48000.0, 512);

    for (const bool neon : { false, true })
        for (const auto* saved : { "100", "85", "75" })
        {
            writeScaleFile (saved);
            kz::test::Assembled a (processor, neon);
            ASSERT_TRUE (a.complete());

            std::vector<juce::Component*> opaque;
            collectOpaque (*a.outer, opaque);
            ASSERT_GE (opaque.size(), 3u) << "the scaled editor, the window and the control panel";

            for (auto* component : opaque)
            {
                // Each whole, and each area that one of the two timers repaints.
                std::vector<juce::Rectangle<int>> areas { component->getLocalBounds() };
                for (auto* timed : { (juce::Component*) a.editor, a.graph })
                    if (component == timed || component->isParentOf (timed))
                        areas.push_back (component->getLocalArea (timed, timed->getLocalBounds()));

                for (const auto& area : areas)
                    for (const float displayScale : { 1.0f, 1.5f })
                    {
                        juce::String where;
                        EXPECT_EQ (unpaintedPixels (*component, displayScale, area, where), 0)
                            << typeid (*component).name() << " at " << saved << " %" << (neon ? " with the neon backdrop" : "")
                            << ", display scale " << displayScale << ", area " << area.toString() << ": " << where;
                    }
            }
        }
}
} // namespace
