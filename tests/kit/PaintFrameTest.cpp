#include "PaintFixture.h"

namespace kz::test
{
// A two-column grid: a knob cell at x 0 and a second cell at x 104, framed together, and a heading
// below them.
class PaintFrame : public EditorFixture
{
protected:
    void SetUp() override
    {
        EditorFixture::SetUp();
        editor->setSize (520, 320);
        editor->columns = 2;
        editor->mainMeterHidden = true;
        editor->sections.push_back ({ "Dynamics", 140 }); // heading at 188, underline at row 211
    }

    enum Mark { none, fill, stroke };

    // The frame is cyan at alpha 0x08 inside and 0x2E on its 1-pixel outline.
    static Mark markAt (const juce::Image& image, int x, int y)
    {
        const auto p = image.getPixelAt (x, y);
        if (coloursNear (p, kz::kBg, 1))
            return none;
        return p.getGreen() - kz::kBg.getGreen() < 12 ? fill : stroke;
    }
};

TEST_F (PaintFrame, HeadingIsUnderlinedAcrossTheGrid)
{
    const auto image = render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (380, 211), over (kz::kBg, kz::kCyan, 0x59)));
    EXPECT_TRUE (coloursNear (image.getPixelAt (380, 210), kz::kBg));
    EXPECT_TRUE (coloursNear (image.getPixelAt (395, 211), kz::kBg)); // ends at 196 + 2 * 104 - 12
}

TEST_F (PaintFrame, KnobWithSwitchesGetsTabbedFrame)
{
    // The tabbed frame's right part spans rows 72 to 144 (46 above and 26 below the knob's centre
    // at 118); the plain frame is the rounded rectangle (193, 47, 202, 132).
    struct Case
    {
        const char* what;
        bool secondHasKnob, secondHasSwitch;
        bool tabbed;
    };
    const Case cases[] = {
        { "knob then switch", false, true, true },
        { "knob then knob with switch", true, true, false },
        { "knob then knob", true, false, false },
    };
    for (const auto& c : cases)
    {
        editor->controls.clear();
        editor->groups = { { 0, 1 } };
        addKnob ("gain", 0, 0);
        auto& second = c.secondHasSwitch ? addSwitch ("mode", 104, 0) : addKnob ("gain", 104, 0);
        if (c.secondHasKnob && c.secondHasSwitch)
            second.slider = std::make_unique<juce::Slider>();

        const auto image = render();
        EXPECT_EQ (markAt (image, 360, 47), c.tabbed ? none : stroke) << c.what;
        EXPECT_EQ (markAt (image, 360, 72), c.tabbed ? stroke : fill) << c.what;
        EXPECT_EQ (markAt (image, 360, 100), fill) << c.what;
        EXPECT_EQ (markAt (image, 360, 160), c.tabbed ? none : fill) << c.what;
        EXPECT_EQ (markAt (image, 250, 47), stroke) << c.what; // top edge above the knob in both shapes
    }
}

TEST_F (PaintFrame, SingleControlGroupAndMissingControls)
{
    addKnob ("gain", 0, 0);
    editor->groups = { { 0, 0 } };
    auto image = render();
    EXPECT_EQ (markAt (image, 291, 100), stroke); // right edge of (193, 47, 98, 132)
    EXPECT_EQ (markAt (image, 250, 100), fill);
    EXPECT_EQ (markAt (image, 300, 100), none);

    // A group naming controls that do not exist draws nothing and does not crash.
    editor->groups = { { 0, 5 }, { 3, 4 } };
    image = render();
    EXPECT_EQ (markAt (image, 250, 100), none);
}

TEST_F (PaintFrame, CustomModeDrawsMetersAndCustomViewInsteadOfHeadingsAndFrames)
{
    addKnob ("gain", 0, 0);
    addSwitch ("mode", 104, 0);
    editor->groups = { { 0, 1 } };
    editor->mainMeterHidden = false;
    editor->mainMeterBounds = { 460, 60, 22, 120 };
    editor->customArea = { 465, 100, 10, 10 }; // over the meter: the custom view comes last

    int calls = 0;
    juce::Rectangle<int> area;
    editor->customPaint = [&] (juce::Graphics& g, juce::Rectangle<int> a)
    {
        ++calls;
        area = a;
        g.setColour (juce::Colours::red);
        g.fillRect (a);
    };

    auto image = render();
    EXPECT_EQ (calls, 0); // only in custom mode
    EXPECT_EQ (markAt (image, 360, 72), stroke);

    editor->customMode = true;
    image = render();
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (area, editor->customArea);
    EXPECT_TRUE (coloursNear (image.getPixelAt (380, 211), kz::kBg)); // no heading underline
    EXPECT_EQ (markAt (image, 360, 72), none);                         // no frame
    EXPECT_EQ (markAt (image, 360, 100), none);
    EXPECT_TRUE (coloursNear (image.getPixelAt (471, 150), kz::kPanel)); // the meter is still drawn
    EXPECT_TRUE (coloursNear (image.getPixelAt (470, 105), juce::Colours::red));
}
} // namespace kz::test
