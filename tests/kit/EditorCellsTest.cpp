// Which widget each kind of cell gets, how it follows its parameter, and what a host sees of a click.
#include "KitFixture.h"

namespace
{
using kz::test::controlOf;
using kz::test::HostLog;
using kz::test::makeEditor;
using kz::test::TestProcessor;
using Events = std::vector<std::string>;

// Google Test builds a fresh fixture for each test, so a value set in one test cannot reach the
// next, while cases looped inside one test do share the processor. The helpers take and return
// plain values and convert to and from the 0 to 1 range that JUCE parameters work in.
class Cells : public ::testing::Test
{
protected:
    // The pointer from getParameter is dereferenced unchecked, so the ID has to exist in the
    // processor.
    juce::RangedAudioParameter& param (const char* id) { return *processor.apvts.getParameter (id); }
    void set (const char* id, float plainValue)
    {
        // setValueNotifyingHost expects a normalised value and informs the listeners; for the four
        // choices of "quad", plain 2 out of 0 to 3 goes in as about 0.67.
        auto& p = param (id);
        p.setValueNotifyingHost (p.convertTo0to1 (plainValue));
    }
    float plain (const char* id) { return param (id).convertFrom0to1 (param (id).getValue()); }

    // As a fixture member it outlives the editors and host logs, which are locals of the test
    // bodies and depend on its parameters.
    TestProcessor processor;
};

enum class Kind { knob, fader, twoState, threeState, list };

struct KindCase
{
    const char* entry;
    Kind kind;
};

TEST_F (Cells, WidgetChosenFromParameterAndMark)
{
    // A mark counts only where it suits the parameter: "|" makes "gain" a fader but leaves "mode"
    // a switch and "seq" a list, "=" forces the two-choice "mode" into a list, and "~" gives a
    // button for three choices but not for the four of "quad".
    const KindCase cases[] = {
        { "gain", Kind::knob },   { "=gain", Kind::knob },     { "~gain", Kind::knob },     { "?gain", Kind::knob },
        { "|gain", Kind::fader }, { "mode", Kind::twoState },  { "~mode", Kind::twoState }, { "|mode", Kind::twoState },
        { "?mode", Kind::twoState }, { "=mode", Kind::list },  { "~tri", Kind::threeState }, { "~seq", Kind::threeState },
        { "tri", Kind::list },    { "|seq", Kind::list },      { "quad", Kind::list },      { "~quad", Kind::list },
    };

    for (const auto& c : cases)
    {
        auto editor = makeEditor (processor, processor.apvts, { c.entry });
        const auto& cell = *editor->controls[0];
        SCOPED_TRACE (c.entry);

        switch (c.kind)
        {
            case Kind::knob:
            case Kind::fader:
                // Stops the test here on null, because the next check dereferences the slider.
                ASSERT_NE (cell.slider, nullptr);
                EXPECT_EQ (cell.slider->getSliderStyle(), c.kind == Kind::knob ? juce::Slider::RotaryHorizontalVerticalDrag
                                                                                 : juce::Slider::LinearVertical);
                EXPECT_EQ (cell.button, nullptr);
                EXPECT_EQ (cell.combo, nullptr);
                break;
            // Both kinds use the same button widget, so these checks cannot tell them apart;
            // ThreeStateSwitchClickOrder does that by clicking through the states.
            case Kind::twoState:
            case Kind::threeState:
                ASSERT_NE (cell.button, nullptr);
                EXPECT_NE (cell.buttonAttachment, nullptr);
                EXPECT_EQ (cell.slider, nullptr);
                EXPECT_EQ (cell.combo, nullptr);
                EXPECT_EQ (cell.button->getButtonText(), param (cell.paramId.toRawUTF8()).getCurrentValueAsText());
                break;
            case Kind::list:
                ASSERT_NE (cell.combo, nullptr);
                EXPECT_EQ (cell.slider, nullptr);
                EXPECT_EQ (cell.button, nullptr);
                break;
        }

        EXPECT_TRUE (cell.label.isVisible());
        EXPECT_EQ (cell.label.getText(), param (cell.paramId.toRawUTF8()).getName (64));
        EXPECT_EQ (cell.label.getFont().getHeight(), 13.0f);
        EXPECT_EQ (cell.label.getJustificationType(), juce::Justification::centred);
    }
}

TEST_F (Cells, KnobAndFaderAreBoundToTheParameter)
{
    auto editor = makeEditor (processor, processor.apvts, { "gain", "|drive" });
    auto& knob = *controlOf (*editor, "gain").slider;
    auto& fader = *controlOf (*editor, "drive").slider;

    EXPECT_EQ (knob.getTextBoxPosition(), juce::Slider::TextBoxBelow);
    EXPECT_EQ (knob.getTextBoxWidth(), 76);
    EXPECT_EQ (knob.getTextBoxHeight(), 18);
    EXPECT_TRUE (knob.isTextBoxEditable());
    EXPECT_EQ (knob.getMinimum(), -24.0);
    EXPECT_EQ (knob.getMaximum(), 24.0);
    EXPECT_TRUE (knob.isVisible());

    EXPECT_EQ (fader.findColour (juce::Slider::trackColourId), kz::kCyan);
    EXPECT_EQ (fader.findColour (juce::Slider::backgroundColourId), juce::Colour (0xFF3A3F4D));
    EXPECT_EQ (fader.findColour (juce::Slider::thumbColourId), kz::kCream);
    // Nothing has set "drive" yet, so this is the parameter's default arriving through the
    // attachment.
    EXPECT_DOUBLE_EQ (fader.getValue(), 2.0);

    // Checks both directions of the binding: first parameter to slider, then slider to parameter.
    // The synchronous notification matters, since an asynchronous one would not have reached the
    // parameter when the next check reads it.
    set ("gain", 6.0f);
    EXPECT_NEAR (knob.getValue(), 6.0, 1e-4);
    knob.setValue (-12.0, juce::sendNotificationSync);
    EXPECT_NEAR (plain ("gain"), -12.0f, 1e-4);
}

TEST_F (Cells, LockedKnobIsDimmedAndTakesNoClicks)
{
    auto editor = makeEditor (processor, processor.apvts, { "?gain" });
    const auto& cell = *editor->controls[0];
    EXPECT_TRUE (cell.locked);
    // JUCE keeps a component's alpha in 8 bits, so 0.38 is stored as 97/255, about 0.3804; hence
    // the tolerance.
    EXPECT_NEAR (cell.slider->getAlpha(), 0.38f, 0.01f);
    EXPECT_NEAR (cell.label.getAlpha(), 0.55f, 0.01f);
    // Both start at the opposite of the expected result, so the checks pass only if the getter
    // really writes false.
    bool self = true, children = true;
    cell.slider->getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);
}

TEST_F (Cells, TwoStateSwitchShowsTheChoiceAndLightsTheSecondOrWithAlternateTheFirst)
{
    // Two cells on one parameter: both must follow it and show the same text, while "~" inverts
    // only which choice is lit.
    auto editor = makeEditor (processor, processor.apvts, { "mode", "~mode" });
    auto& plainButton = *editor->controls[0]->button;
    auto& alternate = *editor->controls[1]->button;

    EXPECT_EQ (plainButton.getButtonText(), "Clean");
    EXPECT_FALSE (plainButton.getToggleState());
    EXPECT_TRUE (alternate.getToggleState());

    set ("mode", 1.0f);
    EXPECT_EQ (plainButton.getButtonText(), "Zero Latency");
    EXPECT_EQ (alternate.getButtonText(), "Zero Latency");
    EXPECT_TRUE (plainButton.getToggleState());
    EXPECT_FALSE (alternate.getToggleState());
}

TEST_F (Cells, TwoStateClickTogglesThroughOneCompleteGesture)
{
    auto editor = makeEditor (processor, processor.apvts, { "mode" });
    auto& button = *editor->controls[0]->button;
    HostLog log (param ("mode"));

    // Calling onClick directly skips JUCE's own mouse handling, so the new toggle state can only
    // come from the handler changing the parameter and the button following it. A host needs the
    // begin and end around the value to record the change as one edit.
    button.onClick();
    EXPECT_EQ (log.events, (Events { "begin", "value 1.00", "end" }));
    EXPECT_TRUE (button.getToggleState());

    // Emptied so that the next comparison sees the second click's events alone.
    log.events.clear();
    button.onClick();
    EXPECT_EQ (log.events, (Events { "begin", "value 0.00", "end" }));
    EXPECT_EQ (button.getButtonText(), "Clean");
}

// What the button must show at one point of the click sequence; the colour is checked even when
// the button is unlit.
struct ThreeStateStep
{
    const char* text;
    bool lit;
    juce::Colour onColour;
};

TEST_F (Cells, ThreeStateSwitchClickOrder)
{
    struct Case
    {
        const char* entry;
        std::vector<ThreeStateStep> steps; // the state at start and after each click
    };
    // In "tri" the choices are Auto 0, Off 1 and Hold 2, so the clicks visit 0, 2, 1 and 0 again
    // rather than counting up. The "Off" step also expects cyan, which proves that the alert
    // colour set for Hold is taken back.
    const Case cases[] = {
        // With an "Off" choice: first, third (alert colour), "Off" (unlit), first again.
        { "~tri", { { "Auto", true, kz::kCyan }, { "Hold", true, kz::kOrange }, { "Off", false, kz::kCyan }, { "Auto", true, kz::kCyan } } },
        // Without: in order, always lit, never the alert colour.
        { "~seq", { { "Low", true, kz::kCyan }, { "Mid", true, kz::kCyan }, { "High", true, kz::kCyan }, { "Low", true, kz::kCyan } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        auto editor = makeEditor (processor, processor.apvts, { c.entry });
        auto& button = *editor->controls[0]->button;
        // Attached after the editor exists, so only what the clicks cause is logged.
        HostLog log (param (editor->controls[0]->paramId.toRawUTF8()));

        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            // Step 0 describes the state before any click, so four steps mean three clicks.
            if (i > 0)
                button.onClick();
            EXPECT_EQ (button.getButtonText(), c.steps[i].text) << "step " << i;
            EXPECT_EQ (button.getToggleState(), c.steps[i].lit) << "step " << i;
            EXPECT_EQ (button.findColour (juce::TextButton::buttonOnColourId), c.steps[i].onColour) << "step " << i;
        }

        // Every click is one complete gesture.
        ASSERT_EQ (log.events.size(), 9u);
        // Three clicks with three events each give the 9; index i is a gesture's begin, i + 1 its
        // value and i + 2 its end. The value itself is covered by the button text checked above.
        for (size_t i = 0; i < 9; i += 3)
        {
            EXPECT_EQ (log.events[i], "begin");
            EXPECT_EQ (log.events[i + 2], "end");
        }
    }
}

TEST_F (Cells, DropDownListHasTheChoicesAndFollowsTheParameter)
{
    auto editor = makeEditor (processor, processor.apvts, { "quad", "=mode" });
    auto& quad = *controlOf (*editor, "quad").combo;
    ASSERT_EQ (quad.getNumItems(), 4);
    for (int i = 0; i < 4; ++i)
    {
        // Item IDs are the choice index plus one, because JUCE's ComboBox uses ID 0 for "nothing
        // selected". Plain value 2 below therefore selects ID 3.
        EXPECT_EQ (quad.getItemId (i), i + 1);
        EXPECT_EQ (quad.getItemText (i), juce::String::charToString ((juce::juce_wchar) ('A' + i)));
    }
    EXPECT_EQ (quad.getSelectedId(), 1);

    set ("quad", 2.0f);
    EXPECT_EQ (quad.getSelectedId(), 3);

    auto& mode = *controlOf (*editor, "mode").combo;
    // getItemText takes an index and setSelectedId an ID, so 1 here and 2 on the next line both
    // mean the second choice, which is plain value 1.
    EXPECT_EQ (mode.getItemText (1), "Zero Latency");
    mode.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (plain ("mode"), 1.0f);
}

// The switch's look once engaged. A linked "power" gets a grey button with the word OFF, the other
// two a blue one; for "mode" the word is its second choice in capitals.
struct LinkedCase
{
    const char* entry;
    const char* switchId;
    const char* offText;
    juce::Colour onColour, onTextColour;
};

TEST_F (Cells, LinkedSwitchDimsItsKnobAndShowsTheOffWordOrTheKnobValue)
{
    const LinkedCase cases[] = {
        { "gain>power", "power", "OFF", juce::Colour (0xFF3A4050), kz::kCream.withAlpha ((juce::uint8) 0xCC) },
        { "gain>bypass", "bypass", "BYPASS", kz::kBlue, juce::Colours::white },
        { "|gain>mode", "mode", "ZERO LATENCY", kz::kBlue, juce::Colours::white },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        // The processor is shared by the cases and each one leaves "gain" at 6, so without this
        // the next case would fail its check for the text of 0.
        set ("gain", 0.0f);
        set (c.switchId, 0.0f);
        auto editor = makeEditor (processor, processor.apvts, { c.entry });
        auto& cell = *editor->controls[0];
        auto& knob = *cell.slider;
        auto& button = *cell.button;

        EXPECT_TRUE (cell.hasSwitch);
        // The knob has no text box of its own, since the switch below it displays the value.
        EXPECT_EQ (knob.getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_EQ (button.findColour (juce::TextButton::buttonOnColourId), c.onColour);
        EXPECT_EQ (button.findColour (juce::TextButton::textColourOnId), c.onTextColour);

        // Not engaged: the switch shows the knob's value and follows it.
        EXPECT_EQ (button.getButtonText(), knob.getTextFromValue (0.0));
        EXPECT_FALSE (button.getToggleState());
        knob.setValue (6.0, juce::sendNotificationSync);
        EXPECT_EQ (button.getButtonText(), knob.getTextFromValue (6.0));
        // Guards against a formatter that returns the same text for 0 and 6, which would make the
        // check above pass without any update.
        EXPECT_NE (button.getButtonText(), knob.getTextFromValue (0.0));

        // A click engages it through one complete gesture.
        HostLog log (param (c.switchId));
        button.onClick();
        EXPECT_EQ (log.events, (Events { "begin", "value 1.00", "end" }));
        EXPECT_EQ (button.getButtonText(), c.offText);
        EXPECT_TRUE (button.getToggleState());
        EXPECT_NEAR (knob.getAlpha(), 0.35f, 0.01f);
        bool self = true, children = true;
        knob.getInterceptsMouseClicks (self, children);
        EXPECT_FALSE (self || children);

        // The host disengaging it brings the knob back.
        set (c.switchId, 0.0f);
        // The knob kept its 6 while it was dimmed, and the switch shows it again.
        EXPECT_EQ (button.getButtonText(), knob.getTextFromValue (6.0));
        EXPECT_FLOAT_EQ (knob.getAlpha(), 1.0f);
        // Both flags still hold false from the dimmed state, so again only a real write can make
        // the check pass.
        knob.getInterceptsMouseClicks (self, children);
        EXPECT_TRUE (self && children);
    }
}

TEST_F (Cells, ResetButtonRestoresDefaultsAndSkipsUnknownAndEmptyIds)
{
    // All three are moved off their defaults (0 for "gain", 2 for "drive"); "mix" is in no reset
    // list and has to stay at 10.
    set ("gain", 12.0f);
    set ("drive", 9.0f);
    set ("mix", 10.0f);
    // The caption ends at the colon and the IDs after it are split at commas and trimmed. "nope",
    // the empty item and the blank one are skipped without stopping the later "drive". A button
    // with no colon or no IDs still appears but resets nothing.
    auto editor = makeEditor (processor, processor.apvts, { "*Reset all:gain, nope,, ,drive ", "*Clear", "*Empty:" });
    auto& reset = *editor->controls[0];

    // A reset cell has no parameter ID, so it is reached by its index instead of through
    // controlOf.
    EXPECT_EQ (reset.paramId, "");
    EXPECT_EQ (reset.button->getButtonText(), "Reset all");
    EXPECT_TRUE (reset.button->isVisible());
    EXPECT_FALSE (reset.label.isVisible());
    EXPECT_EQ (editor->controls[1]->button->getButtonText(), "Clear");
    EXPECT_EQ (editor->controls[2]->button->getButtonText(), "Empty");

    HostLog gainLog (param ("gain")), driveLog (param ("drive")), mixLog (param ("mix"));
    // The logs are not cleared afterwards, so a stray event on "drive" or "mix" from these two
    // clicks would still fail the checks further down.
    editor->controls[1]->button->onClick();
    editor->controls[2]->button->onClick();
    EXPECT_TRUE (gainLog.events.empty());

    reset.button->onClick();
    EXPECT_EQ (gainLog.events, (Events { "begin", "value 0.00", "end" }));
    // A value of 2.00 shows that the log holds plain values, not normalised ones.
    EXPECT_EQ (driveLog.events, (Events { "begin", "value 2.00", "end" }));
    EXPECT_TRUE (mixLog.events.empty());
    EXPECT_FLOAT_EQ (plain ("mix"), 10.0f);
}

TEST_F (Cells, BypassSwitchIsFlatWithPowerSymbolAndTogglesItsParameter)
{
    auto editor = makeEditor (processor, processor.apvts, { "!bypass", "gain" });
    // The "!" entry lands in bypassButton and not in the controls array.
    ASSERT_NE (editor->bypassButton, nullptr);
    auto& button = *editor->bypassButton;

    EXPECT_EQ (button.getButtonText(), "BYPASS");
    // Only the presence of the two properties is checked, not their values.
    EXPECT_TRUE (button.getProperties().contains ("kzFlat"));
    EXPECT_TRUE (button.getProperties().contains ("kzPower"));
    EXPECT_EQ (button.findColour (juce::TextButton::buttonOnColourId), kz::kBlue);
    EXPECT_EQ (button.findColour (juce::TextButton::textColourOnId), juce::Colours::white);
    EXPECT_TRUE (button.isVisible());
    EXPECT_FALSE (button.getToggleState());

    HostLog log (param ("bypass"));
    button.onClick();
    EXPECT_EQ (log.events, (Events { "begin", "value 1.00", "end" }));
    EXPECT_TRUE (button.getToggleState());

    set ("bypass", 0.0f);
    EXPECT_FALSE (button.getToggleState());
}

TEST_F (Cells, SwitchesShowTheParameterStateFromTheStart)
{
    // Set before the editor is built, so no change notification can reach the widgets later; the
    // right state has to come from their initial update.
    set ("mode", 1.0f);
    set ("tri", 2.0f);
    set ("bypass", 1.0f);
    set ("power", 1.0f);
    auto editor = makeEditor (processor, processor.apvts, { "!bypass", "mode", "~tri", "gain>power" });

    EXPECT_TRUE (editor->bypassButton->getToggleState());
    EXPECT_EQ (controlOf (*editor, "mode").button->getButtonText(), "Zero Latency");
    EXPECT_EQ (controlOf (*editor, "tri").button->getButtonText(), "Hold");
    EXPECT_EQ (controlOf (*editor, "tri").button->findColour (juce::TextButton::buttonOnColourId), kz::kOrange);
    EXPECT_EQ (controlOf (*editor, "gain").button->getButtonText(), "OFF");
    EXPECT_NEAR (controlOf (*editor, "gain").slider->getAlpha(), 0.35f, 0.01f);
}
} // namespace
