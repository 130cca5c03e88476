#pragma once

#include "kit/Editor.h"
#include "kit/ScaledEditor.h"
#include "plugin/Processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

using kz::LoudnessProcessor;

namespace kz::test
{
// The editor exactly as a host gets it, with its parts found by their place in the tree: the
// scaled editor wraps the loudness window, whose children are the control panel and the graph.
struct Assembled
{
    explicit Assembled (LoudnessProcessor& p)
        : outer (dynamic_cast<kz::ScaledEditor*> (p.createEditor()))
    {
        if (outer == nullptr || outer->inner == nullptr || outer->inner->getNumChildComponents() != 2)
            return;

        window = outer->inner.get();
        editor = dynamic_cast<kz::Editor*> (window->getChildComponent (0));
        graph = window->getChildComponent (1);
    }

    // Opened as with KZ_NEON set when neonBackdrop (the window reads it once, as it opens).
    Assembled (LoudnessProcessor& p, bool neonBackdrop) : Assembled (withNeonBackdrop (p, neonBackdrop)) { ::unsetenv ("KZ_NEON"); }

    bool complete() const { return window != nullptr && editor != nullptr && graph != nullptr; }

    static LoudnessProcessor& withNeonBackdrop (LoudnessProcessor& p, bool neonBackdrop)
    {
        if (neonBackdrop)
            ::setenv ("KZ_NEON", "1", 1);
        return p;
    }

    std::unique_ptr<kz::ScaledEditor> outer;
    juce::Component* window = nullptr;
    kz::Editor* editor = nullptr;
    juce::Component* graph = nullptr;
};

// Paints a component on the window background, as it appears on screen.
inline juce::Image render (juce::Component& c)
{
    juce::Image image (juce::Image::ARGB, std::max (1, c.getWidth()), std::max (1, c.getHeight()), true);
    juce::Graphics g (image);
    g.fillAll (kz::kBg);
    c.paintEntireComponent (g, false);
    return image;
}

inline int countPixels (const juce::Image& image, juce::Rectangle<int> area, const std::function<bool (juce::Colour)>& test)
{
    area = area.getIntersection (image.getBounds());
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += test (image.getPixelAt (x, y)) ? 1 : 0;
    return n;
}

// Colour families that survive blending over the dark background.
inline bool isCyan (juce::Colour c) { return c.getGreen() - c.getRed() > 60 && c.getBlue() - c.getRed() > 60; }
inline bool isOrange (juce::Colour c)
{
    return c.getRed() - c.getBlue() > 60 && c.getRed() > c.getGreen() && c.getRed() - c.getGreen() < 110;
}
inline bool isRed (juce::Colour c) { return c.getRed() > 200 && c.getGreen() < 120 && c.getBlue() < 120; }
} // namespace kz::test
