#include "PaintFixture.h"

namespace kz::test
{
class PaintMeter : public EditorFixture
{
protected:
    void SetUp() override
    {
        EditorFixture::SetUp();
        editor->setSize (520, 260); // room for a meter right of the main meter
        editor->mainMeterBounds = { 300, 60, 22, 120 };
    }
};

// Main meter at (300, 60, 22, 120): centre row 120, half height 60.
TEST_F (PaintMeter, TwoSidedMainMeterGrowsFromCentre)
{
    struct Case
    {
        float value, range;
        juce::Colour colour;
        int length; // pixels from the centre, up for boosts and down for cuts
    };
    const Case cases[] = {
        { -3.0f, 6.0f, kz::kOrange, 30 },  // a quarter of the meter below the centre
        { 3.0f, 6.0f, kz::kCyan, 30 },
        { -0.5f, 0.5f, kz::kOrange, 30 },  // a range below 1 counts as 1
        { 12.0f, 6.0f, kz::kCyan, 60 },    // limited to the full half
    };
    for (const auto& c : cases)
    {
        const float range = c.range;
        editor->mainMeterRange = [range] { return range; };
        editor->mainMeterValue = c.value;
        const auto image = render();
        const int dir = c.value < 0 ? 1 : -1;
        const int start = c.value < 0 ? 121 : 119; // first row past the centre line
        EXPECT_TRUE (coloursNear (image.getPixelAt (311, start + dir * 2), c.colour)) << c.value << "/" << c.range;
        EXPECT_TRUE (coloursNear (image.getPixelAt (311, start + dir * (c.length - 3)), c.colour)) << c.value;
        if (c.length < 60)
        {
            EXPECT_TRUE (coloursNear (image.getPixelAt (311, start + dir * (c.length + 2)), kz::kPanel)) << c.value;
        }
        EXPECT_TRUE (coloursNear (image.getPixelAt (311, start - dir * 10), kz::kPanel)) << c.value;
        EXPECT_TRUE (coloursNear (image.getPixelAt (296, 120), kz::kCream)) << "centre line";
    }
}

TEST_F (PaintMeter, OneSidedMainMeterFillsFromTopOrBottom)
{
    editor->mainMeterValue = 12.0f; // half of 24
    auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 80), kz::kCyan));
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 160), kz::kPanel));

    editor->mainMeterFromBottom = true;
    image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 80), kz::kPanel));
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 160), kz::kCyan));

    editor->mainMeterValue = -5.0f; // nothing below 0
    image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 170), kz::kPanel));
}

// Meter at (400, 60, 22, 170) from -40 to -6: 5 pixels per dB.
TEST_F (PaintMeter, OneSidedMeterBarEndsAtScaleLimits)
{
    struct Case
    {
        float value;
        bool fromTop, warning;
        bool barNearTop, barNearBottom;
        juce::Colour colour;
    };
    const Case cases[] = {
        { -50.0f, false, false, false, false, kz::kCyan }, // below the minimum: no bar
        { 0.0f, false, false, true, true, kz::kCyan },     // above the maximum: full bar
        { -23.0f, false, false, false, true, kz::kCyan },
        { -23.0f, true, false, true, false, kz::kCyan },
        { -23.0f, false, true, false, true, kz::kOrange }, // warning colour
    };
    for (const auto& c : cases)
    {
        editor->meters.clear();
        auto& m = addMeter ({ 400, 60, 22, 170 }, -40.0f, -6.0f, c.value);
        m.fromTop = c.fromTop;
        if (c.warning)
            m.warning = [] { return true; };
        const auto image = render();
        EXPECT_TRUE (coloursNear (image.getPixelAt (411, 66), c.barNearTop ? c.colour : kz::kPanel)) << c.value;
        EXPECT_TRUE (coloursNear (image.getPixelAt (411, 224), c.barNearBottom ? c.colour : kz::kPanel)) << c.value;
    }
}

TEST_F (PaintMeter, TwoSidedMeterUsesItsMaximumAsHalfScale)
{
    auto& m = addMeter ({ 400, 60, 22, 120 }, -12.0f, 12.0f, -6.0f);
    m.bipolar = true;
    const auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (411, 140), kz::kOrange));
    EXPECT_TRUE (coloursNear (image.getPixelAt (411, 155), kz::kPanel));
    EXPECT_TRUE (coloursNear (image.getPixelAt (411, 100), kz::kPanel));
}

// Rows in one column that differ from the background, grouped into runs; returns each run's last row.
static std::vector<int> markedRows (const juce::Image& image, int x, int fromY, int toY)
{
    std::vector<int> rows;
    bool inRun = false;
    for (int y = fromY; y <= toY; ++y)
    {
        const bool marked = ! coloursNear (image.getPixelAt (x, y), kz::kBg, 1);
        if (inRun && ! marked)
            rows.push_back (y - 1);
        inRun = marked;
    }
    return rows;
}

TEST_F (PaintMeter, ScaleTicksStopBelowTheTop)
{
    // -40 to -6 in steps of 6: ticks at -34, -28, -22, -16 and -10, none at the top end.
    auto& m = addMeter ({ 400, 60, 22, 170 }, -40.0f, -6.0f, -50.0f);
    m.tickStep = 6.0f;
    auto image = render();
    EXPECT_EQ (markedRows (image, 396, 60, 230), (std::vector<int> { 80, 110, 140, 170, 200 }));

    // The tick's number sits left of it.
    bool number = false;
    for (int y = 195; y < 206; ++y)
        for (int x = 376; x < 394; ++x)
            number = number || ! coloursNear (image.getPixelAt (x, y), kz::kBg, 1);
    EXPECT_TRUE (number);

    // Hanging from the top, the scale is measured from the top.
    editor->meters.back().fromTop = true;
    image = render();
    EXPECT_EQ (markedRows (image, 396, 60, 230), (std::vector<int> { 90, 120, 150, 180, 210 }));

    // One-sided main meter, full scale 24 in steps of 6 over 120 rows: 6, 12 and 18 only.
    editor->meters.clear();
    editor->mainMeterTickStep = 6.0f;
    image = render();
    EXPECT_EQ (markedRows (image, 296, 61, 179), (std::vector<int> { 90, 120, 150 }));
}

TEST_F (PaintMeter, MainMeterMarkerOnlyWithItsScale)
{
    editor->mainMeterMarker = [] { return 12.0f; }; // row 120
    auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (324, 119), kz::kBg));

    editor->mainMeterTickStep = 6.0f;
    image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (324, 119), kz::kOrange));
    EXPECT_TRUE (coloursNear (image.getPixelAt (324, 120), kz::kOrange));

    editor->mainMeterMarker = [] { return 0.05f; }; // too small to show
    image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (324, 119), kz::kBg));
}

// Marker at -23 on the meter (400, 60, 22, 170): row 145.
TEST_F (PaintMeter, MarkerColourAndSizeFollowScaleAndDragability)
{
    struct Case
    {
        float tickStep;
        bool draggable;
        juce::Colour colour;
    };
    const Case cases[] = {
        { 0.0f, false, kz::kCream },
        { 6.0f, false, kz::kOrange },
        { 0.0f, true, kz::kCream },
        { 6.0f, true, kz::kOrange },
    };
    for (const auto& c : cases)
    {
        editor->meters.clear();
        auto& m = addMeter ({ 400, 60, 22, 170 }, -40.0f, -6.0f, -50.0f);
        m.tickStep = c.tickStep;
        m.marker = [] { return -23.0f; };
        if (c.draggable)
            m.setMarker = [] (float) {};
        const auto image = render();
        EXPECT_TRUE (coloursNear (image.getPixelAt (411, 145), c.colour)) << c.tickStep << c.draggable;
        // A draggable marker is 4 pixels thick and reaches 9 pixels beyond the bar, otherwise 2 and 5.
        EXPECT_TRUE (coloursNear (image.getPixelAt (429, 145), c.draggable ? c.colour : kz::kBg)) << c.draggable;
        EXPECT_TRUE (coloursNear (image.getPixelAt (425, 143), c.draggable ? c.colour : kz::kBg)) << c.draggable;
    }
}

TEST_F (PaintMeter, ReferenceZoneLiesBetweenReferenceAndLevel)
{
    // Level -23 (row 145); the bracket right of the bar marks the band between it and the reference.
    struct Case
    {
        float reference;
        int insideRow, outsideRow;
    };
    const Case cases[] = {
        { -12.0f, 110, 160 }, // reference above the level (row 90)
        { -34.0f, 170, 120 }, // reference below the level (row 200)
    };
    for (const auto& c : cases)
    {
        editor->meters.clear();
        auto& m = addMeter ({ 400, 60, 22, 170 }, -40.0f, -6.0f, -23.0f);
        const float reference = c.reference;
        m.reference = [reference] { return reference; };
        const auto image = render();
        EXPECT_TRUE (coloursNear (image.getPixelAt (424, c.insideRow), over (kz::kBg, kz::kCream, 0x73))) << c.reference;
        EXPECT_TRUE (coloursNear (image.getPixelAt (424, c.outsideRow), kz::kBg)) << c.reference;
    }

    // Above the level the band shows inside the empty part of the meter.
    editor->meters.back().reference = [] { return -12.0f; };
    const auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (411, 110), over (kz::kPanel, kz::kCream, 0x1A)));
}

// Texts are compared with the same text drawn alone in cream 12-point plain over the background.
static ::testing::AssertionResult showsText (const juce::Image& image, juce::Rectangle<float> box, const juce::String& text)
{
    juce::Image expected (juce::Image::ARGB, image.getWidth(), image.getHeight(), true);
    {
        juce::Graphics g (expected);
        g.fillAll (kz::kBg);
        g.setColour (kz::kCream);
        g.setFont (kz::makeFont (12.0f, false));
        g.drawText (text, box, juce::Justification::centred, true);
    }
    const auto area = box.getSmallestIntegerContainer();
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (! coloursNear (image.getPixelAt (x, y), expected.getPixelAt (x, y), 2))
                return ::testing::AssertionFailure() << "\"" << text << "\" differs at " << x << "," << y;
    return ::testing::AssertionSuccess();
}

TEST_F (PaintMeter, TextsShowValueLineAboveAndCaptionBelow)
{
    // Main meter (300, 60, 22, 120): lines in (276, 42, 70, 16) and (276, 182, 70, 16).
    const juce::Rectangle<float> mainTop (276, 42, 70, 16), mainBottom (276, 182, 70, 16);
    editor->mainMeterValue = 2.5f;
    auto image = render();
    EXPECT_TRUE (showsText (image, mainTop, "-2.5 dB"));
    EXPECT_TRUE (showsText (image, mainBottom, "GAIN"));

    editor->mainMeterValue = 0.0f; // a resting meter shows no sign
    EXPECT_TRUE (showsText (render(), mainTop, "0.0 dB"));
    editor->mainMeterValue = 2.5f;

    editor->mainMeterText = [] { return juce::String ("+1.5 dB"); };
    image = render();
    EXPECT_TRUE (showsText (image, mainTop, "+1.5 dB"));
    EXPECT_TRUE (showsText (image, mainBottom, "GAIN"));

    editor->mainMeterText = [] { return juce::String ("-3.0 dB\nLIFT"); };
    image = render();
    EXPECT_TRUE (showsText (image, mainTop, "-3.0 dB"));
    EXPECT_TRUE (showsText (image, mainBottom, "LIFT"));

    // A further meter (400, 60, 22, 120): its value is shown as it is, not negated.
    const juce::Rectangle<float> top (374, 42, 74, 16), bottom (374, 182, 74, 16);
    editor->mainMeterHidden = true;
    auto& m = addMeter ({ 400, 60, 22, 120 }, -40.0f, -6.0f, -12.0f);
    image = render();
    EXPECT_TRUE (showsText (image, top, "-12.0 dB"));
    EXPECT_TRUE (showsText (image, bottom, "Output"));

    m.text = [] { return juce::String ("-14 LUFS\nOUT"); };
    image = render();
    EXPECT_TRUE (showsText (image, top, "-14 LUFS"));
    EXPECT_TRUE (showsText (image, bottom, "OUT"));
}

TEST_F (PaintMeter, HiddenMainMeterIsNotDrawn)
{
    editor->mainMeterHidden = true;
    editor->mainMeterRange = [] { return 6.0f; };
    editor->mainMeterValue = -3.0f;
    const auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 130), kz::kBg));
    EXPECT_TRUE (coloursNear (image.getPixelAt (311, 100), kz::kBg));
}
} // namespace kz::test
