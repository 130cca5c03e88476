#include "kit/LayerCache.h"

#include <cmath>
#include <cstring>

namespace kz
{
namespace
{
bool layersEnabled = true;

// A positive scale, the same across and down, and a translation.
bool isPlainScale (const juce::AffineTransform& t) noexcept
{
    return t.mat01 == 0.0f && t.mat10 == 0.0f && t.mat00 > 0.0f && t.mat00 == t.mat11;
}

// Edges within 1/1024 of a whole pixel: nearer than the rasteriser's 1/256 steps tell apart.
bool onWholePixels (juce::Rectangle<float> r) noexcept
{
    const auto whole = [] (float v) { return std::abs (v - std::round (v)) < 1.0f / 1024.0f; };
    return whole (r.getX()) && whole (r.getY()) && whole (r.getRight()) && whole (r.getBottom());
}

// The steps JUCE takes to paint a child inside its parent (the child's transform, then its
// position as the origin), from the top-level component down to c.
void placeInParents (juce::Graphics& context, const juce::Component* c)
{
    if (c == nullptr || c->getParentComponent() == nullptr)
        return;
    placeInParents (context, c->getParentComponent());
    if (c->isTransformed())
        context.addTransform (c->getTransform());
    context.setOrigin (c->getPosition());
}
} // namespace

void LayerCache::setEnabled (bool on) noexcept { layersEnabled = on; }
bool LayerCache::isEnabled() noexcept { return layersEnabled; }

std::uint64_t LayerCache::mix (std::uint64_t key, float value) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof bits);
    return mix (key, (std::uint64_t) bits);
}

bool LayerCache::prepare (juce::Graphics& g, const juce::Component* owner, juce::Rectangle<int> area, std::uint64_t key)
{
    if (! layersEnabled || area.isEmpty())
        return false;

    // The layer is rendered by JUCE's software renderer; only onto its pixels is it known to be
    // what a direct paint draws.
    auto& context = g.getInternalContext();
    if (dynamic_cast<juce::LowLevelGraphicsSoftwareRenderer*> (&context) == nullptr)
        return false;
    const float scale = context.getPhysicalPixelScaleFactor();
    if (! (scale > 0.0f))
        return false;

    // Up from owner to the top-level component: a paint that began at any of them began at a
    // whole device pixel, so the area must lie on whole pixels from each, at the scale left
    // after the transforms between it and owner.
    auto inWindow = area.toFloat();
    float below = 1.0f;
    const juce::Component* top = owner;
    for (auto* c = owner; c != nullptr && c->getParentComponent() != nullptr; c = c->getParentComponent())
    {
        if (! onWholePixels (inWindow * (scale / below)))
            return false;
        const auto t = c->getTransform();
        if (! isPlainScale (t))
            return false;
        inWindow = (inWindow + c->getPosition().toFloat()).transformedBy (t);
        below *= t.mat00;
        top = c->getParentComponent();
    }
    // A peer paints a top-level component with its transform, an image without it.
    if (top != nullptr && top->isTransformed())
        return false;

    const float startScale = scale / below;
    const auto device = inWindow * startScale;
    if (! onWholePixels (device))
        return false;
    const auto pixels = juce::Rectangle<int>::leftTopRightBottom (juce::roundToInt (device.getX()),
                                                                  juce::roundToInt (device.getY()),
                                                                  juce::roundToInt (device.getRight()),
                                                                  juce::roundToInt (device.getBottom()));
    if (pixels.isEmpty() || pixels.getX() < 0 || pixels.getY() < 0)
        return false;

    if (! (checked && startScale == windowScale && inWindow == areaInWindow))
    {
        windowScale = startScale;
        areaInWindow = inWindow;
        checked = true;
        onWholePixelsExactly = fitCanvas (owner, area, pixels);
        stale = true;
    }
    if (! onWholePixelsExactly)
        return false;

    if (key != renderedKey)
        stale = true;
    renderedKey = key;
    return true;
}

bool LayerCache::fitCanvas (const juce::Component* owner, juce::Rectangle<int> area, juce::Rectangle<int> pixels)
{
    // A pixel more on the right and below, where an edge a little past a whole pixel would reach.
    if (canvas.getWidth() != pixels.getRight() + 1 || canvas.getHeight() != pixels.getBottom() + 1)
        canvas = juce::Image (juce::Image::RGB, pixels.getRight() + 1, pixels.getBottom() + 1, false, juce::SoftwareImageType());

    // The renderer's own answer to which pixels a paint clipped to the area touches: those that
    // filling the clip paints. It must be the whole pixels the area's edges seem to fall on, not
    // a pixel more (an edge a hair past a whole pixel takes all of the next one).
    const auto ring = pixels.expanded (1).getIntersection (canvas.getBounds());
    canvas.clear (ring, juce::Colours::black);
    {
        juce::Graphics probe (canvas);
        placeAsInWindow (probe, owner);
        probe.reduceClipRegion (area);
        probe.fillAll (juce::Colours::white);
    }
    const auto filled = [this] (int x, int y) { return canvas.getPixelAt (x, y) == juce::Colours::white; };
    const int left = pixels.getX(), top = pixels.getY(), right = pixels.getRight() - 1, bottom = pixels.getBottom() - 1;
    const bool exact = filled (left, top) && filled (right, bottom) && ! filled (right + 1, bottom) && ! filled (right, bottom + 1)
                    && (left == 0 || ! filled (left - 1, top)) && (top == 0 || ! filled (left, top - 1));

    layer = exact ? canvas.getClippedImage (pixels) : juce::Image();
    if (! exact)
        canvas = {};
    return exact;
}

void LayerCache::placeAsInWindow (juce::Graphics& context, const juce::Component* owner) const
{
    context.addTransform (juce::AffineTransform::scale (windowScale));
    placeInParents (context, owner);
}

void LayerCache::blit (juce::Graphics& g, juce::Rectangle<int> area)
{
    // Each layer pixel onto one device pixel, sampled at its nearest: a copy.
    juce::Graphics::ScopedSaveState state (g);
    g.setOpacity (1.0f);
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    const auto toArea = juce::AffineTransform::scale ((float) area.getWidth() / (float) layer.getWidth(),
                                                      (float) area.getHeight() / (float) layer.getHeight())
                            .translated ((float) area.getX(), (float) area.getY());
    g.drawImageTransformed (layer, toArea);
}
} // namespace kz
