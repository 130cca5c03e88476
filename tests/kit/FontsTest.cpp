// The font helper gives the same fonts and text widths whichever JUCE it is built with: the
// widths below were measured with DejaVu Sans, the default sans-serif font here, and are the
// same with JUCE 7.0.5 and JUCE 8, so layouts that depend on them do not move between versions.
#include "kit/Fonts.h"

#include <gtest/gtest.h>

namespace kz::test
{
TEST (Fonts, HeightAndStyle)
{
    for (const bool bold : { false, true })
        for (const float height : { 9.5f, 13.0f, 22.0f })
        {
            const auto font = kz::makeFont (height, bold);
            EXPECT_FLOAT_EQ (font.getHeight(), height);
            EXPECT_EQ (font.isBold(), bold);
            EXPECT_FALSE (font.isItalic());
            EXPECT_FALSE (font.isUnderlined());
        }
}

struct WidthCase
{
    float height;
    bool bold;
    const char* text;
    float width;
};

TEST (Fonts, TextWidthsAreTheSameWithEveryJuceVersion)
{
    const WidthCase cases[] = {
        { 22.0f, true, "Loudness", 100.781f },
        { 13.0f, false, "Gain", 25.678f },
        { 10.5f, true, "GAIN +3.5 dB", 68.439f },
        { 10.5f, false, "-42", 14.733f },
        { 12.0f, false, "TARGET", 40.510f },
        { 12.0f, false, "TARGET ", 43.787f }, // a trailing space counts
        { 12.0f, false, "", 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (kz::textWidth (kz::makeFont (c.height, c.bold), c.text), c.width, 0.01f) << c.text;
}
} // namespace kz::test
