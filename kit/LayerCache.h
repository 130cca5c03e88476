#pragma once

#include <JuceHeader.h>

#include <cstdint>

namespace kz
{
// A picture of what does not change from one paint to the next, kept in the device pixels that a
// paint targets: at the display's and the window's scale, and at the same fraction of a pixel
// where the component lies, so that drawing it copies exactly the pixels a direct paint would
// produce. It is drawn as the bottom of a paint and must be opaque over its area (render fills it
// first). It is rendered again when the key, the size or the device position changes. It is drawn
// in the pixel format g paints into (a window's RGB, an image's ARGB), so that its pixels are those
// a direct paint would leave there.
class LayerCache
{
public:
    // Draws the layer for area (in g's user coordinates), rendering it first with render (called
    // with a context whose user coordinates are g's) when key or the device geometry changed.
    // Returns false and draws nothing when g's device geometry cannot be read or is rotated or
    // sheared, when the area's edges fall inside device pixels (a window at 85 %, say: each drawing
    // step blends such a pixel on its own, which no layer can reproduce exactly), and when layers
    // are switched off: the caller then paints directly.
    template <typename Render>
    bool draw (juce::Graphics& g, juce::Rectangle<int> area, std::uint64_t key, Render&& render)
    {
        if (! prepare (g, area, key))
            return false;
        if (stale)
        {
            // Drawn at the very device coordinates of g and with the same clip: the rasteriser's
            // rounding depends on both, and a picture drawn elsewhere and moved could differ in its
            // last bit.
            juce::Image device (deviceFormat, devicePosition.getX() + image.getWidth(),
                                devicePosition.getY() + image.getHeight(), false);
            {
                juce::Graphics layer (device);
                layer.addTransform (deviceTransform);
                layer.reduceClipRegion (area);
                render (layer);
            }
            juce::Graphics copy (image);
            copy.drawImageAt (device, -devicePosition.getX(), -devicePosition.getY());
            stale = false;
            ++renderCount;
        }
        blit (g);

        return true;
    }

    // Drops the picture; the next draw renders it again.
    void invalidate() noexcept { image = {}; }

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
    bool prepare (juce::Graphics& g, juce::Rectangle<int> area, std::uint64_t key);
    void blit (juce::Graphics& g);

    // Kept without alpha, as the layer is opaque: copied onto a window's RGB pixels it is a plain
    // copy of each row, onto ARGB pixels a store of each pixel, never a blend.
    juce::Image image;
    juce::Image::PixelFormat deviceFormat = juce::Image::ARGB; // the format g paints into
    juce::AffineTransform renderTransform; // user coordinates to the image's pixels
    juce::AffineTransform deviceTransform; // user coordinates to the device pixels of g
    juce::Point<int> devicePosition;       // the image's top-left in device pixels
    std::uint64_t renderedKey = 0;
    bool stale = true;
    int renderCount = 0;
};
} // namespace kz
