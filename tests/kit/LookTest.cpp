// The control panel's look, checked on rendered pixels.
#include "KitFixture.h"

namespace
{
class LookRender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        button.setLookAndFeel (&look);
        button.setSize (60, 30);
    }
    void TearDown() override { button.setLookAndFeel (nullptr); }

    juce::Image background (bool down, juce::Colour colour = kz::kPanel)
    {
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        juce::Graphics g (image);
        look.drawButtonBackground (g, button, colour, false, down);
        return image;
    }

    kz::Look look;
    juce::TextButton button;
};

TEST_F (LookRender, DisabledButtonsDrawAtHalfAlpha)
{
    struct Case
    {
        bool flat, selfEnabled, parentEnabled;
        int alpha;
    };
    // A bevelled body lies over its own shadow (black at 0x61): half of 255 over it composes to 176.
    const Case cases[] = {
        { false, true, true, 255 }, { false, false, true, 176 }, { false, true, false, 176 },
        { true, true, true, 255 },  { true, false, true, 128 },  { true, true, false, 128 },
    };

    juce::Component parent;
    parent.addChildComponent (button);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "flat " << c.flat << " self " << c.selfEnabled << " parent " << c.parentEnabled);
        button.getProperties().remove ("kzFlat");
        if (c.flat)
            button.getProperties().set ("kzFlat", true);
        button.setEnabled (c.selfEnabled);
        parent.setEnabled (c.parentEnabled);

        EXPECT_NEAR (background (false).getPixelAt (30, 15).getAlpha(), c.alpha, 2);
    }
    parent.removeChildComponent (&button);
}

TEST_F (LookRender, OnlyTheUnlitBevelledButtonHasARim)
{
    // Same body colour both times, so only the rim can make the left edge cyan.
    const auto unlit = background (false).getPixelAt (0, 15);
    button.setToggleState (true, juce::dontSendNotification);
    const auto lit = background (false).getPixelAt (0, 15);

    EXPECT_GT (unlit.getGreen(), 0x60);
    EXPECT_LT (lit.getGreen(), 0x50);
}

TEST_F (LookRender, PressedButtonSinksHalfAPixelAndCastsNoShadow)
{
    button.setToggleState (true, juce::dontSendNotification); // no rim to blur the edges
    const auto raised = background (false);
    const auto pressed = background (true);

    // Raised: the body starts half-way into the top row and the shadow reaches the bottom row.
    EXPECT_GT (raised.getPixelAt (30, 0).getAlpha(), 60);
    EXPECT_GT (raised.getPixelAt (30, 29).getAlpha(), 20);
    // Pressed: the body runs from y 1 to 29 exactly, with nothing outside it.
    EXPECT_EQ (pressed.getPixelAt (30, 0).getAlpha(), 0);
    EXPECT_EQ (pressed.getPixelAt (30, 29).getAlpha(), 0);
    EXPECT_EQ (pressed.getPixelAt (30, 1).getAlpha(), 255);
    EXPECT_EQ (pressed.getPixelAt (30, 28).getAlpha(), 255);
}

TEST_F (LookRender, PowerSymbolIsCyanWhenOffAndWhiteWhenOn)
{
    button.setSize (98, 24);
    button.setButtonText ("BYPASS");
    auto render = [this]
    {
        juce::Image image (juce::Image::ARGB, 98, 24, true);
        juce::Graphics g (image);
        look.drawButtonText (g, button, false, false);
        return image.getPixelAt (15, 19); // bottom of the ring: centre (15.5, 12.5), radius 6.5
    };

    EXPECT_EQ (render().getAlpha(), 0) << "without kzPower the text starts further right";

    button.getProperties().set ("kzPower", true);
    const auto off = render();
    EXPECT_GT (off.getAlpha(), 150);
    EXPECT_LT (off.getRed(), 0x40);
    EXPECT_GT (off.getGreen(), 0xC0);

    button.setToggleState (true, juce::dontSendNotification);
    const auto on = render();
    EXPECT_GT (on.getRed(), 0xC0);
    EXPECT_GT (on.getGreen(), 0xC0);
}

TEST_F (LookRender, DisabledListDimsItsArrow)
{
    juce::ComboBox box;
    box.setLookAndFeel (&look);
    box.setSize (120, 26);
    auto arrowGreen = [&]
    {
        juce::Image image (juce::Image::ARGB, 120, 26, true);
        juce::Graphics g (image);
        look.drawComboBox (g, 120, 26, false, 0, 0, 0, 0, box);
        return image.getPixelAt (104, 14).getGreen(); // on the chevron's right-going stroke
    };

    const int enabled = arrowGreen();
    box.setEnabled (false);
    const int disabled = arrowGreen();
    box.setLookAndFeel (nullptr);

    EXPECT_GT (enabled, 150);
    EXPECT_LT (disabled, 110);
}

TEST_F (LookRender, ValueArcCoversTheTrackUpToTheValue)
{
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    const auto params = slider.getRotaryParameters();
    auto topOfTrack = [&] (float pos)
    {
        juce::Image image (juce::Image::ARGB, 112, 112, true);
        juce::Graphics g (image);
        look.drawRotarySlider (g, 0, 0, 112, 112, pos, params.startAngleRadians, params.endAngleRadians, slider);
        return image.getPixelAt (55, 9); // straight up, on the arc of radius 47 around (56, 56)
    };

    const auto track = kz::kPanel.brighter (0.25f);
    EXPECT_EQ (topOfTrack (0.0f), track);
    EXPECT_EQ (topOfTrack (0.4f), track);
    EXPECT_EQ (topOfTrack (0.6f), kz::kCyan);
    EXPECT_EQ (topOfTrack (1.0f), kz::kCyan);

    slider.setColour (juce::Slider::rotarySliderFillColourId, kz::kOrange);
    EXPECT_EQ (topOfTrack (1.0f), kz::kOrange);
}

TEST (LookColours, WidgetsTakeThePaletteFromTheLook)
{
    kz::Look look;
    EXPECT_EQ (look.findColour (juce::TextButton::buttonColourId), kz::kPanel);
    EXPECT_EQ (look.findColour (juce::TextButton::buttonOnColourId), kz::kCyan);
    EXPECT_EQ (look.findColour (juce::TextButton::textColourOnId), kz::kBg);
    EXPECT_EQ (look.findColour (juce::ComboBox::outlineColourId), kz::kCyan.withAlpha ((juce::uint8) 0x80));
    EXPECT_EQ (look.findColour (juce::PopupMenu::highlightedBackgroundColourId), kz::kCyan.withAlpha ((juce::uint8) 0x4C));
    EXPECT_EQ (look.findColour (juce::Slider::textBoxOutlineColourId), juce::Colours::transparentBlack);
}
} // namespace
