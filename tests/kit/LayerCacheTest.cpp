// The cached layer: drawn from the cache it leaves exactly the pixels a direct paint leaves, it is
// rendered again only when its key or the device geometry changes, and it declines where it could
// not be exact. The control panel's layer of child widgets follows their repaints, not its timer's.
#include "PaintFixture.h"
#include "PictureCompare.h"
#include "kit/LayerCache.h"

namespace kz::test
{
namespace
{
// Anti-aliased shapes and text over an opaque fill: every edge a layer could get wrong.
void drawScene (juce::Graphics& g, juce::Rectangle<int> area, juce::Colour accent)
{
    g.setColour (kz::kBg);
    g.fillRect (area);
    g.setColour (accent);
    g.fillEllipse (area.toFloat().reduced (7.3f, 11.6f));
    g.setColour (kz::withAlphaByte (kz::kCream, 0x80));
    g.drawLine (area.getX() + 0.5f, area.getY() + 3.2f, (float) area.getRight() - 2.7f, (float) area.getBottom() - 1.1f, 1.7f);
    g.setFont (kz::makeFont (13.0f, true));
    g.drawText ("LAYER 1.5", area.toFloat().reduced (4.0f), juce::Justification::centred, true);
}

juce::Image paintAt (juce::Image::PixelFormat format, float scale, const std::function<void (juce::Graphics&)>& paint)
{
    juce::Image image (format, juce::roundToInt (120 * scale), juce::roundToInt (90 * scale), true);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));
    paint (g);
    return image;
}

bool samePixels (const juce::Image& a, const juce::Image& b) { return differingPixels (a, b).count == 0; }
} // namespace

TEST (LayerCache, DrawsWhatADirectPaintDrawsAndRendersOnlyOnChange)
{
    const juce::Rectangle<int> area (10, 6, 96, 72);
    for (const auto format : { juce::Image::ARGB, juce::Image::RGB })
        for (const float scale : { 1.0f, 1.5f, 2.0f })
        {
            kz::LayerCache layer;
            const auto direct = paintAt (format, scale, [&] (juce::Graphics& g) { drawScene (g, area, kz::kCyan); });
            const auto viaLayer = [&] (std::uint64_t key, juce::Colour accent)
            {
                return paintAt (format, scale, [&] (juce::Graphics& g)
                {
                    ASSERT_TRUE (layer.draw (g, area, key, [&] (juce::Graphics& l) { drawScene (l, area, accent); }));
                });
            };

            EXPECT_TRUE (samePixels (viaLayer (1, kz::kCyan), direct)) << "scale " << scale;
            EXPECT_TRUE (samePixels (viaLayer (1, kz::kOrange), direct)) << "same key: the cached picture, scale " << scale;
            EXPECT_EQ (layer.renders(), 1);

            EXPECT_FALSE (samePixels (viaLayer (2, kz::kOrange), direct)) << "a new key renders again";
            EXPECT_EQ (layer.renders(), 2);

            layer.invalidate();
            EXPECT_TRUE (samePixels (viaLayer (2, kz::kCyan), direct));
            EXPECT_EQ (layer.renders(), 3);
        }
}

TEST (LayerCache, DeclinesEdgesInsidePixelsAndWhenSwitchedOff)
{
    kz::LayerCache layer;
    bool drawn = true;
    const auto tryAt = [&] (float scale)
    {
        paintAt (juce::Image::ARGB, scale, [&] (juce::Graphics& g)
        {
            drawn = layer.draw (g, { 10, 6, 95, 71 }, 1, [] (juce::Graphics& l) { l.fillAll (kz::kBg); });
        });
        return drawn;
    };

    EXPECT_FALSE (tryAt (0.85f)); // 95 x 0.85 ends inside a pixel
    EXPECT_TRUE (tryAt (1.0f));
    kz::LayerCache::setEnabled (false);
    EXPECT_FALSE (tryAt (1.0f));
    kz::LayerCache::setEnabled (true);
}

// A component that paints the scene through a layer, inside a frame that scales it as the window's
// sizes do, under a 26-pixel header; its place and size lie on whole pixels at every scale below.
struct LayeredWindow
{
    struct Scene : juce::Component
    {
        void paint (juce::Graphics& g) override
        {
            const auto area = getLocalBounds();
            drawnFromLayer = layer.draw (g, *this, area, 1, [area] (juce::Graphics& l) { drawScene (l, area, kz::kCyan); });
            if (! drawnFromLayer)
                drawScene (g, area, kz::kCyan);
        }

        kz::LayerCache layer;
        bool drawnFromLayer = false;
    };

    LayeredWindow()
    {
        top.setBounds (0, 0, 240, 200);
        top.addAndMakeVisible (frame);
        frame.setBounds (0, 0, 240, 160);
        frame.addAndMakeVisible (scene);
        scene.setBounds (40, 80, 120, 80);
    }

    // The window as a peer paints it at a display scale, with the frame at a window scale.
    juce::Image paint (float windowScale, float displayScale)
    {
        return paint (juce::AffineTransform (windowScale, 0.0f, 0.0f, 0.0f, windowScale, 26.0f), displayScale);
    }

    juce::Image paint (const juce::AffineTransform& frameTransform, float displayScale)
    {
        frame.setTransform (frameTransform);
        juce::Image image (juce::Image::ARGB, juce::roundToInt (240 * displayScale), juce::roundToInt (200 * displayScale), true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (displayScale));
        top.paintEntireComponent (g, true);
        return image;
    }

    juce::Component top, frame;
    Scene scene;
};

// Rendered where a paint of the whole window puts it, the layer leaves the direct paint's pixels
// at each window and display scale. At 85 % the scales are not binary fractions: the layer is
// used where their products land on whole pixels exactly.
TEST (LayerCache, InAScaledWindowDrawsWhatADirectPaintDraws)
{
    LayeredWindow window;
    for (const float windowScale : { 1.0f, 0.85f, 0.75f })
        for (const float displayScale : { 1.0f, 1.5f, 2.0f })
        {
            kz::LayerCache::setEnabled (false);
            const auto direct = window.paint (windowScale, displayScale);
            kz::LayerCache::setEnabled (true);
            const auto rendering = window.paint (windowScale, displayScale);
            if (windowScale != 0.85f)
            {
                EXPECT_TRUE (window.scene.drawnFromLayer) << windowScale << " x " << displayScale;
            }
            const auto reusing = window.paint (windowScale, displayScale);

            EXPECT_TRUE (samePixels (rendering, direct)) << "window at " << windowScale << ", display at " << displayScale;
            EXPECT_TRUE (samePixels (reusing, direct)) << "window at " << windowScale << ", display at " << displayScale;
        }
}

// The layer declines where its pixels may not be the window's: inside a frame that rotates,
// shears, flips or stretches it, and where the scene's edges fall inside device pixels.
TEST (LayerCache, DeclinesInADistortingFrameAndOffWholePixels)
{
    LayeredWindow window;
    for (const auto& frameTransform : { juce::AffineTransform::rotation (0.1f), juce::AffineTransform::shear (0.2f, 0.0f),
                                        juce::AffineTransform::scale (-1.0f, 1.0f).translated (240.0f, 0.0f),
                                        juce::AffineTransform::scale (1.0f, 0.5f) })
    {
        window.paint (frameTransform, 1.0f);
        EXPECT_FALSE (window.scene.drawnFromLayer) << frameTransform.mat00 << " " << frameTransform.mat01 << " " << frameTransform.mat11;
    }

    window.scene.setTopLeftPosition (41, 80); // 41 x 0.85 ends inside a pixel
    window.paint (0.85f, 1.0f);
    EXPECT_FALSE (window.scene.drawnFromLayer) << "off whole pixels";
    window.paint (1.0f, 1.0f);
    EXPECT_TRUE (window.scene.drawnFromLayer);
}

// The panel painted by its parent: the layer of its child widgets is rendered again after a
// child's repaint, never after the timer's repaint of the meters.
TEST_F (EditorFixture, PanelLayerFollowsChildRepaintsNotTheTimer)
{
    auto& knob = *addKnob ("gain", 0, 0).slider;
    knob.setRange (0.0, 1.0);
    editor->setVisible (true);

    auto* painter = editor->getCachedComponentImage();
    ASSERT_NE (painter, nullptr);
    juce::Image pixels (juce::Image::RGB, editor->getWidth(), editor->getHeight(), true);
    const auto paint = [&]
    {
        juce::Graphics g (pixels);
        painter->paint (g);
        return editor->paintResources.panelLayer.renders();
    };

    const int first = paint();
    EXPECT_EQ (first, 1);
    editor->timerCallback();
    EXPECT_EQ (paint(), first);

    knob.setValue (0.8);
    EXPECT_EQ (paint(), first + 1);
    EXPECT_EQ (paint(), first + 1);

    editor->customMode = true; // custom mode paints directly
    EXPECT_EQ (paint(), first + 1);
}
} // namespace kz::test
