#include "PictureCompare.h"
#include "PaintFixture.h"

#include "kit/EditorPaint.h"

namespace kz::test
{
TEST (PaintLatencyText, FollowsSamplesAndRate)
{
    struct Case
    {
        int samples;
        double rate;
        const char* expected;
    };
    const Case cases[] = {
        { 0, 48000.0, "ZERO LATENCY" },
        { -16, 48000.0, "ZERO LATENCY" },
        { 240, 48000.0, "LATENCY 5.0 ms" },
        { 576, 48000.0, "LATENCY 12 ms" },
        { 480, 48000.0, "LATENCY 10 ms" }, // from 10 ms on, whole milliseconds
        { 441, 44100.0, "LATENCY 10 ms" },
        { 240, 0.0, "LATENCY 0.0 ms" },    // unknown rate
    };
    for (const auto& c : cases)
        EXPECT_EQ (kz::latencyText (c.samples, c.rate), juce::String (c.expected)) << c.samples << " at " << c.rate;
}

using PaintHeader = EditorFixture;

// The readout starts 22 pixels after the title's measured width; it is the only reddish text in
// the header (the title is cyan).
TEST_F (PaintHeader, LatencyReadoutFollowsTitleWidthAndIsRemembered)
{
    processor.setLatencySamples (240);
    editor->setSize (700, 220);
    for (const juce::String title : { "KZ", "KZ Loudness Rider" })
    {
        editor->title = title;
        editor->shownLatency = -1;
        const auto image = render();
        EXPECT_EQ (editor->shownLatency, 240);

        const int expected = 190 + juce::roundToInt (kz::textWidth (kz::makeFont (22.0f, true), title)) + 22;
        int first = -1;
        for (int x = 190; x < image.getWidth() && first < 0; ++x)
            for (int y = 15; y < 29; ++y)
                if (image.getPixelAt (x, y).getRed() > 60)
                {
                    first = x;
                    break;
                }
        EXPECT_GE (first, expected) << title;
        EXPECT_LE (first, expected + 3) << title;
    }
}

TEST_F (PaintHeader, ReadoutTextChangesWithLatency)
{
    // Different latencies give different readouts in the same place.
    auto strip = [this] (int samples)
    {
        processor.setLatencySamples (samples);
        const auto image = render();
        return image.getClippedImage ({ 190, 15, 174, 14 }).createCopy();
    };
    const auto zero = strip (0), clean = strip (240);
    EXPECT_EQ (editor->shownLatency, 240);
    EXPECT_GT (differingPixels (zero, clean).count, 0);
}

// The logo is scaled to fit the left column's box (12 pixels in from each side) and centred in it.
TEST_F (PaintHeader, LogoFitsLeftColumn)
{
    editor->logo = juce::Image (juce::Image::ARGB, 10, 20, true);
    editor->logo.clear (editor->logo.getBounds(), juce::Colours::red);

    // Box 166 x 196: scale 9.8, the logo is 98 x 196 at x 46 to 144.
    auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (50, 100), juce::Colours::red));
    EXPECT_TRUE (coloursNear (image.getPixelAt (140, 200), juce::Colours::red));
    EXPECT_TRUE (coloursNear (image.getPixelAt (40, 100), kz::kBg));
    EXPECT_TRUE (coloursNear (image.getPixelAt (150, 100), kz::kBg));
    EXPECT_TRUE (coloursNear (image.getPixelAt (100, 14), juce::Colours::red));

    editor->logoOffsetY = 20;
    image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (100, 20), kz::kBg));
    EXPECT_TRUE (coloursNear (image.getPixelAt (100, 40), juce::Colours::red));

    // A wide logo in an editor narrower than the column uses the whole width as the column.
    editor->logoOffsetY = 0;
    editor->logo = juce::Image (juce::Image::ARGB, 20, 10, true);
    editor->logo.clear (editor->logo.getBounds(), juce::Colours::red);
    EXPECT_TRUE (coloursNear (render().getPixelAt (170, 110), juce::Colours::red));
    editor->setSize (150, 220);
    image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (130, 110), juce::Colours::red));
    EXPECT_TRUE (coloursNear (image.getPixelAt (142, 110), kz::kBg));
}
} // namespace kz::test
