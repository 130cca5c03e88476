#pragma once

#include <JuceHeader.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kz::test
{
// How far a painted picture is from a reference: the pixels where any channel (alpha included)
// differs by more than a tolerance, the largest difference and where the first such pixel is.
struct PictureDifference
{
    int pixels = 0;
    int largest = 0;
    juce::Point<int> first;

    juce::String describe() const
    {
        return juce::String (pixels) + " pixels differ, by up to " + juce::String (largest) + " levels, the first at "
             + first.toString();
    }
};

// JUCE versions rasterise anti-aliased edges slightly differently, so a stored picture is kept per
// JUCE major version; within one version pictures repeat exactly, and the small tolerance only
// absorbs rounding of another compiler or build type. A moved line or a changed colour differs
// by far more.
constexpr int kPictureTolerance = 8;

inline PictureDifference comparePictures (const juce::Image& painted, const juce::Image& reference,
                                          int tolerance = kPictureTolerance)
{
    PictureDifference d;
    if (painted.getBounds() != reference.getBounds())
    {
        d.pixels = std::max (painted.getWidth() * painted.getHeight(), reference.getWidth() * reference.getHeight());
        d.largest = 255;
        return d;
    }

    for (int y = 0; y < painted.getHeight(); ++y)
        for (int x = 0; x < painted.getWidth(); ++x)
        {
            const auto a = painted.getPixelAt (x, y), b = reference.getPixelAt (x, y);
            const int diff = std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                                         std::abs (a.getBlue() - b.getBlue()), std::abs (a.getAlpha() - b.getAlpha()) });
            d.largest = std::max (d.largest, diff);
            if (diff > tolerance && d.pixels++ == 0)
                d.first = { x, y };
        }
    return d;
}

// Where two pictures differ in any byte of a pixel: how many pixels, the box around them and the
// first. Pictures of different sizes differ in every pixel.
struct PixelDifferences
{
    int count = 0;
    juce::Rectangle<int> box;
    juce::String first;

    juce::String describe() const
    {
        return count == 0 ? juce::String ("no pixel differs") : juce::String (count) + " pixels differ, " + first + ", all within " + box.toString();
    }
};

// Compares a and b pixel by pixel within area (in pixels; all of them when area is empty).
inline PixelDifferences differingPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area = {})
{
    PixelDifferences d;
    if (a.getBounds() != b.getBounds() || a.getFormat() != b.getFormat())
    {
        d.count = std::max (a.getWidth() * a.getHeight(), b.getWidth() * b.getHeight());
        d.box = a.getBounds().getUnion (b.getBounds());
        d.first = "the pictures' sizes or formats differ";
        return d;
    }

    area = area.isEmpty() ? a.getBounds() : area.getIntersection (a.getBounds());
    const juce::Image::BitmapData pa (a, juce::Image::BitmapData::readOnly), pb (b, juce::Image::BitmapData::readOnly);
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (std::memcmp (pa.getPixelPointer (x, y), pb.getPixelPointer (x, y), (size_t) pa.pixelStride) != 0)
            {
                d.box = d.count == 0 ? juce::Rectangle<int> (x, y, 1, 1) : d.box.getUnion ({ x, y, 1, 1 });
                if (d.count++ == 0)
                    d.first = "the first at (" + juce::String (x) + ", " + juce::String (y) + "): "
                            + a.getPixelAt (x, y).toDisplayString (true) + " instead of " + b.getPixelAt (x, y).toDisplayString (true);
            }
    return d;
}

// name-juce7.png, name-juce8.png ...: the stored picture for the JUCE this program is built with.
inline juce::File storedPicture (const juce::File& folder, const juce::String& name)
{
    return folder.getChildFile (name + "-juce" + juce::String (JUCE_MAJOR_VERSION) + ".png");
}

inline bool writePicture (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream (file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}
} // namespace kz::test
