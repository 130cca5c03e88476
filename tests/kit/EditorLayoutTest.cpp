// Where the control panel places its meters, header items and cell widgets at a given size.
#include "KitFixture.h"

namespace
{
using kz::test::controlOf;
using kz::test::makeEditor;
using kz::test::TestProcessor;
using R = juce::Rectangle<int>;

kz::Editor::Meter meter()
{
    kz::Editor::Meter m;
    m.value = [] { return 0.0f; };
    return m;
}

TEST (EditorLayout, MainMeterTakesTheRightEdgeWithoutMeters)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "gain", "drive" });
    ASSERT_EQ (editor->getWidth(), 2 * 104 + 260);
    EXPECT_EQ (editor->mainMeterBounds, R (190 + 2 * 104 + 24, 66, 22, 220 - 48 - 44));
    EXPECT_EQ (editor->customArea, R (190, 48, 208, 220 - 56));
}

TEST (EditorLayout, HiddenMainMeterIsEmptyAndMetersKeepTheirColumns)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "gain" });
    editor->meters = { meter(), meter() };
    editor->mainMeterHidden = true;
    editor->setSize (editor->getWidth() + 152, 300);

    EXPECT_TRUE (editor->mainMeterBounds.isEmpty());
    EXPECT_EQ (editor->mainMeterBounds.getPosition(), juce::Point<int>());
    const int w = editor->getWidth();
    EXPECT_EQ (editor->meters[1].bounds, R (w - 76 + 27, 66, 22, 300 - 48 - 44));
    EXPECT_EQ (editor->meters[0].bounds, R (w - 152 + 27, 66, 22, 300 - 48 - 44));
}

struct NarrowCase
{
    int width, height;
    R first, last, main;
};

TEST (EditorLayout, NarrowEditorsClampMeterBarsAtZero)
{
    const NarrowCase cases[] = {
        // 60 free pixels: the last meter gets all of them (bar 6 wide), the first and the main meter none.
        { 250, 220, R (217, 66, 0, 128), R (217, 66, 6, 128), R (214, 66, 0, 128) },
        // 50 free pixels: the last column is under 54, so its bar is 0 wide.
        { 240, 220, R (217, 66, 0, 128), R (217, 66, 0, 128), R (214, 66, 0, 128) },
        // Narrower than the left column and shorter than the header: everything collapses, nothing negative.
        { 100, 30, R (127, 48, 0, 0), R (127, 48, 0, 0), R (124, 48, 0, 0) },
    };

    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "gain" });
    editor->meters = { meter(), meter() };

    for (const auto& c : cases)
    {
        editor->setSize (c.width, c.height);
        EXPECT_EQ (editor->meters[0].bounds, c.first) << c.width;
        EXPECT_EQ (editor->meters[1].bounds, c.last) << c.width;
        EXPECT_EQ (editor->mainMeterBounds, c.main) << c.width;
    }
}

TEST (EditorLayout, CellWidgetsByKind)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts,
                              { "*Reset:gain", "|gain>power", "seq", "mode", "[mode]", "drive>bypass", "=mode" });
    editor->comboWidths = { { "=mode", 99 }, { "mode", 40 } };
    editor->setSize (editor->getWidth() + 1, editor->getHeight());

    // Row 0: reset button (no slider): caption 16 below the caption top line, button centred.
    const auto& reset = *editor->controls[0];
    EXPECT_EQ (reset.label.getBounds(), R (190, 66 + 16, 104, 18));
    EXPECT_EQ (reset.button->getBounds(), R (196, 66 + 38, 92, 28));

    // Fader with a switch: caption 18, fader 168, switch 20 at the bottom of the 206 cell.
    const auto& fader = *editor->controls[1];
    EXPECT_EQ (fader.label.getBounds(), R (294, 48, 104, 18));
    EXPECT_EQ (fader.slider->getBounds(), R (294, 66, 104, 168));
    EXPECT_EQ (fader.button->getBounds(), R (308, 66 + 168, 76, 20));

    // Drop-down list for a three-choice parameter: centred list, caption above it.
    const auto& list = *editor->controls[2];
    EXPECT_EQ (list.combo->getBounds(), R (398 + 6, 66 + (104 - 26) / 2, 92, 26));
    EXPECT_EQ (list.label.getBounds(), R (398 + 6 + 46 - 52, 66 + 52 - 36, 104, 18));

    // Two-state switch, then the same in a group (narrower); the row is 210 high because of the fader.
    const auto& plain = *editor->controls[3];
    EXPECT_EQ (plain.button->getBounds(), R (502 + 6, 66 + (104 - 28) / 2, 92, 28));
    EXPECT_EQ (plain.label.getBounds(), R (502, 66 + (104 - 18) / 2 - 27, 104, 18));
    const auto& grouped = *editor->controls[4];
    EXPECT_EQ (grouped.button->getBounds(), R (190 + 10, 48 + 210 + 18 + 38, 84, 28));
    EXPECT_EQ (grouped.label.getBounds(), R (190, 48 + 210 + 18 + 16, 104, 18));

    // Knob with a linked switch: knob 84 high, switch in the last 20 pixels.
    const auto& knob = *editor->controls[5];
    EXPECT_EQ (knob.slider->getBounds(), R (294, 276, 104, 84));
    EXPECT_EQ (knob.button->getBounds(), R (308, 276 + 84, 76, 20));

    // A list whose ID is listed in comboWidths grows by 40 to the left; "=mode" never matches.
    const auto& wide = *editor->controls[6];
    EXPECT_EQ (wide.paramId, "mode");
    EXPECT_EQ (wide.combo->getBounds(), R (398 + 6 - 40, 276 + 39, 132, 26));
    EXPECT_EQ (wide.label.getBounds(), R (398 - 34 + 66 - 52, 276 + 52 - 36, 104, 18));
}

TEST (EditorLayout, ComboWidthsForTheSameIdAddUp)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "seq" });
    editor->comboWidths = { { "seq", 40 }, { "other", 7 }, { "seq", 40 } };
    editor->setSize (editor->getWidth() + 1, editor->getHeight());
    EXPECT_EQ (controlOf (*editor, "seq").combo->getBounds(), R (190 + 6 - 80, 66 + 39, 172, 26));
}

TEST (EditorLayout, HeaderComponentAndBypassSwitch)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "!bypass", "gain", "drive", "mix" });
    editor->headerComponent = std::make_unique<juce::Component>();
    editor->setSize (editor->getWidth() + 76, editor->getHeight());

    EXPECT_EQ (editor->headerComponent->getBounds(), R (3 * 104 - 2, 11, 88, 24));
    EXPECT_EQ (editor->bypassButton->getBounds(), R (3 * 104 + 84, 11, 98, 24));
}
} // namespace
