#pragma once

#include <JuceHeader.h>

#include <cstdint>

namespace kz
{
// A picture of what does not change from one paint to the next, kept in device pixels: at the
// display's and the window's scale, and rendered where a paint of the whole window puts those
// pixels (from its top-level component, at a whole device pixel), so that drawing it copies the
// pixels a direct paint produces there. It is drawn as the bottom of a paint and must be opaque
// over its area (render fills it first). It is rendered again when the key or the geometry (the
// scale, or where the area lies in the window) changes.
//
// All it asks of g is public: its scale (getPhysicalPixelScaleFactor) and whether it is JUCE's
// software renderer. Where g's pixels lie it learns from the owner's place in the window: a
// paint begins at a whole device pixel at a plain scale (a window's peer, an image), so the area
// must fall on whole device pixels whichever of the owner's ancestors (or the owner itself) the
// paint began at; where it may not, the layer is not used. Painted from elsewhere than the
// top-level component's top-left, the same picture is drawn, and it may differ from a direct
// paint there in the last bit of a few pixels, as direct paints from two places differ.
class LayerCache
{
public:
    // Draws the layer for area (in owner's coordinates, which are g's user coordinates), rendering
    // it first with render (called with a context in the same coordinates) when key or the
    // geometry changed. Returns false and draws nothing when layers are switched off, when g is
    // not JUCE's software renderer, when a component between owner and the window is rotated,
    // sheared, flipped or stretched, and when the area's edges may fall inside device pixels (a
    // window at 85 %, say: each drawing step blends such a pixel on its own, which no layer can
    // reproduce exactly). The caller then paints directly.
    template <typename Render>
    bool draw (juce::Graphics& g, const juce::Component& owner, juce::Rectangle<int> area, std::uint64_t key, Render&& render)
    {
        return drawLayer (g, &owner, area, key, render);
    }

    // The same for a g whose user coordinates are those of the whole paint: an image's or a
    // window's own, from a whole device pixel at g's scale.
    template <typename Render>
    bool draw (juce::Graphics& g, juce::Rectangle<int> area, std::uint64_t key, Render&& render)
    {
        return drawLayer (g, nullptr, area, key, render);
    }

    // Drops the picture; the next draw renders it again.
    void invalidate() noexcept
    {
        canvas = {};
        layer = {};
        checked = false;
    }

    // How often the layer has been rendered.
    int renders() const noexcept { return renderCount; }

    // Switches every layer cache on or off (for comparing pictures and costs with and without).
    static void setEnabled (bool on) noexcept;
    static bool isEnabled() noexcept;

    // A key from the values a layer depends on.
    static std::uint64_t mix (std::uint64_t key, std::uint64_t value) noexcept
    {
        return (key ^ value) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull;
    }
    static std::uint64_t mix (std::uint64_t key, float value) noexcept;
    static std::uint64_t mix (std::uint64_t key, const juce::String& value) noexcept
    {
        return mix (key, (std::uint64_t) value.hashCode64());
    }

private:
    template <typename Render>
    bool drawLayer (juce::Graphics& g, const juce::Component* owner, juce::Rectangle<int> area, std::uint64_t key, Render& render)
    {
        if (! prepare (g, owner, area, key))
            return false;
        if (stale)
        {
            juce::Graphics context (canvas);
            placeAsInWindow (context, owner);
            context.reduceClipRegion (area);
            render (context);
            stale = false;
            ++renderCount;
        }
        blit (g, area);
        return true;
    }

    bool prepare (juce::Graphics& g, const juce::Component* owner, juce::Rectangle<int> area, std::uint64_t key);
    bool fitCanvas (const juce::Component* owner, juce::Rectangle<int> area, juce::Rectangle<int> pixels);
    void placeAsInWindow (juce::Graphics& context, const juce::Component* owner) const;
    void blit (juce::Graphics& g, juce::Rectangle<int> area);

    // The device pixels of a paint of the whole window from its top-left to the area's far
    // corner, rendered as that paint renders them (the rasteriser's rounding depends on where
    // a shape lies, so a picture drawn elsewhere and moved could differ in its last bit). Only
    // the area's pixels are ever drawn; they are kept without alpha, as the layer is opaque:
    // copied onto a window's RGB pixels it is a plain copy of each row, onto ARGB pixels a store
    // of each pixel, never a blend. On opaque pixels the renderer blends RGB and ARGB alike, so
    // the picture is the same whichever format g paints into.
    juce::Image canvas;
    juce::Image layer;            // the area's pixels of canvas (shares its pixels)
    float windowScale = 0.0f;     // the window's scale to device pixels, as g's paint began
    juce::Rectangle<float> areaInWindow; // the area in the top-level component's coordinates
    bool checked = false;              // whether the geometry above has been checked
    bool onWholePixelsExactly = false; // whether the area lies on whole device pixels there
    std::uint64_t renderedKey = 0;
    bool stale = true;
    int renderCount = 0;
};
} // namespace kz
