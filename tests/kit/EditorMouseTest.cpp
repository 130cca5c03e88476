// The mouse events the control panel handles itself: marker drags, dimmed knobs and the custom view.
#include "KitFixture.h"

namespace
{
using kz::test::HostLog;
using kz::test::makeEditor;
using kz::test::mouseAt;
using kz::test::TestProcessor;
using Events = std::vector<std::string>;

// Two meters with draggable markers that record what the editor tells them.
class MarkerDrag : public ::testing::Test
{
protected:
    void SetUp() override
    {
        editor = makeEditor (processor, processor.apvts, { "gain" });
        for (int i = 0; i < 2; ++i)
        {
            kz::Editor::Meter m;
            m.value = [] { return 0.0f; };
            m.minValue = -40.0f;
            m.maxValue = -6.0f;
            m.setMarker = [this, i] (float v) { log.push_back ("set " + std::to_string (i) + " " + juce::String (v, 2).toStdString()); };
            m.markerGesture = [this, i] (bool on) { log.push_back ((on ? "begin " : "end ") + std::to_string (i)); };
            editor->meters.push_back (m);
        }
        editor->setSize (editor->getWidth() + 152, 300);
        bar = editor->meters[1].bounds;
        ASSERT_EQ (bar.getWidth(), 22);
    }

    juce::MouseEvent at (int x, int y) { return mouseAt (*editor, { x, y }); }
    bool resizeCursorAt (int x, int y)
    {
        editor->mouseMove (at (x, y));
        return editor->getMouseCursor() == juce::MouseCursor::UpDownResizeCursor;
    }

    TestProcessor processor;
    std::unique_ptr<kz::Editor> editor;
    juce::Rectangle<int> bar;
    Events log;
};

TEST_F (MarkerDrag, CursorChangesOnlyInsideTheGrabZone)
{
    const int midY = bar.getCentreY();
    EXPECT_TRUE (resizeCursorAt (bar.getX() - 10, midY));
    EXPECT_FALSE (resizeCursorAt (bar.getX() - 20, midY));
    EXPECT_TRUE (resizeCursorAt (bar.getX() - 16, midY));
    EXPECT_FALSE (resizeCursorAt (bar.getX() - 17, midY));
    EXPECT_TRUE (resizeCursorAt (bar.getRight() + 15, midY));
    EXPECT_FALSE (resizeCursorAt (bar.getRight() + 16, midY));
    EXPECT_TRUE (resizeCursorAt (bar.getCentreX(), bar.getY() - 8));
    EXPECT_FALSE (resizeCursorAt (bar.getCentreX(), bar.getY() - 9));
    EXPECT_TRUE (resizeCursorAt (bar.getCentreX(), bar.getBottom() + 7));
    EXPECT_FALSE (resizeCursorAt (bar.getCentreX(), bar.getBottom() + 8));

    // A meter without setMarker is not draggable.
    editor->meters[1].setMarker = nullptr;
    EXPECT_FALSE (resizeCursorAt (bar.getCentreX(), midY));
}

TEST_F (MarkerDrag, PressDragAndReleaseSetTheMarkerInsideOneGesture)
{
    const int x = bar.getCentreX();
    editor->mouseDown (at (x, bar.getBottom() + 5));
    EXPECT_EQ (editor->dragMeter, 1);
    editor->mouseDrag (at (x, bar.getY()));
    editor->mouseDrag (at (x, bar.getY() + bar.getHeight() / 4));
    editor->mouseDrag (at (x, bar.getY() - 30));
    editor->mouseUp (at (x, bar.getY() - 30));

    EXPECT_EQ (log, (Events { "begin 1", "set 1 -40.00", "set 1 -6.00", "set 1 -14.50", "set 1 -6.00", "end 1" }));
    EXPECT_EQ (editor->dragMeter, -1);
}

TEST_F (MarkerDrag, OverlappingZonesPressPicksTheLastMeter)
{
    editor->meters[0].bounds = bar.translated (-20, 0);
    editor->mouseDown (at (bar.getX() - 10, bar.getY()));
    EXPECT_EQ (editor->dragMeter, 1);

    editor->mouseUp (at (0, 0));
    editor->meters[1].setMarker = nullptr;
    log.clear();
    editor->mouseDown (at (bar.getX() - 10, bar.getY()));
    EXPECT_EQ (editor->dragMeter, 0);
    EXPECT_EQ (log, (Events { "begin 0", "set 0 -6.00" }));
}

TEST_F (MarkerDrag, FlatMeterDividesByOne)
{
    editor->meters[1].bounds = { bar.getX(), 100, 22, 0 };
    editor->meters[1].markerGesture = nullptr;
    editor->mouseDown (at (bar.getCentreX(), 100));
    editor->mouseDrag (at (bar.getCentreX(), 99));
    editor->mouseUp (at (bar.getCentreX(), 99));
    EXPECT_EQ (log, (Events { "set 1 -40.00", "set 1 -6.00" }));
}

TEST_F (MarkerDrag, PressOutsideAnyZoneDragsNothing)
{
    editor->mouseDown (at (5, 5));
    editor->mouseDrag (at (bar.getCentreX(), bar.getY()));
    editor->mouseUp (at (bar.getCentreX(), bar.getY()));
    EXPECT_EQ (editor->dragMeter, -1);
    EXPECT_TRUE (log.empty());
}

//==============================================================================
TEST (DimmedKnobs, ClickUnlocksALockedKnobWithoutMovingIt)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "?gain" });
    auto& cell = *editor->controls[0];
    HostLog log (*processor.apvts.getParameter ("gain"));

    editor->mouseDown (mouseAt (*editor, cell.slider->getBounds().getCentre()));
    editor->mouseUp (mouseAt (*editor, cell.slider->getBounds().getCentre()));

    EXPECT_FALSE (cell.locked);
    EXPECT_FLOAT_EQ (cell.slider->getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (cell.label.getAlpha(), 1.0f);
    bool self = false, children = false;
    cell.slider->getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self && children);
    EXPECT_TRUE (log.events.empty());

    // A press beside the knob leaves a locked knob locked.
    auto other = makeEditor (processor, processor.apvts, { "?gain" });
    other->mouseDown (mouseAt (*other, { 5, 5 }));
    EXPECT_TRUE (other->controls[0]->locked);
}

TEST (DimmedKnobs, ClickOnASwitchedOffKnobDisengagesItsSwitch)
{
    TestProcessor processor;
    auto& power = *processor.apvts.getParameter ("power");
    power.setValueNotifyingHost (1.0f);
    auto editor = makeEditor (processor, processor.apvts, { "drive", "gain>power" });
    auto& cell = *editor->controls[1];
    ASSERT_NEAR (cell.slider->getAlpha(), 0.35f, 0.01f);

    HostLog log (power);
    editor->mouseDown (mouseAt (*editor, cell.slider->getBounds().getCentre()));

    EXPECT_EQ (log.events, (Events { "begin", "value 0.00", "end" }));
    EXPECT_FLOAT_EQ (cell.slider->getAlpha(), 1.0f);
    EXPECT_FALSE (cell.button->getToggleState());
    EXPECT_EQ (cell.button->getButtonText(), cell.slider->getTextFromValue (cell.slider->getValue()));

    // Not engaged: a press there changes nothing.
    log.events.clear();
    editor->mouseDown (mouseAt (*editor, cell.slider->getBounds().getCentre()));
    EXPECT_TRUE (log.events.empty());
}

//==============================================================================
TEST (CustomView, TakesTheWholeGestureOnceItAcceptsThePress)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "?gain" });
    std::vector<std::pair<int, juce::Point<int>>> calls;
    bool accept = true;
    editor->customMouse = [&] (const juce::MouseEvent& e, int phase)
    {
        calls.push_back ({ phase, e.getPosition() });
        return accept;
    };

    // Off until custom mode is on.
    const auto knobCentre = editor->controls[0]->slider->getBounds().getCentre();
    editor->customMode = true;
    editor->mouseDown (mouseAt (*editor, knobCentre));
    editor->mouseDrag (mouseAt (*editor, { 1, 2 }));
    editor->mouseUp (mouseAt (*editor, { 3, 4 }));

    EXPECT_EQ (calls, (std::vector<std::pair<int, juce::Point<int>>> { { 0, knobCentre }, { 1, { 1, 2 } }, { 2, { 3, 4 } } }));
    EXPECT_FALSE (editor->customMouseCaptured);
    EXPECT_TRUE (editor->controls[0]->locked);

    // Declined: the press falls through to the knob, and the later drag and release are not offered.
    accept = false;
    calls.clear();
    editor->mouseDown (mouseAt (*editor, knobCentre));
    editor->mouseDrag (mouseAt (*editor, knobCentre));
    editor->mouseUp (mouseAt (*editor, knobCentre));
    EXPECT_EQ (calls.size(), 1u);
    EXPECT_FALSE (editor->controls[0]->locked);
}

TEST (CustomView, NotCalledOutsideCustomMode)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "gain" });
    int calls = 0;
    editor->customMouse = [&] (const juce::MouseEvent&, int) { ++calls; return true; };
    editor->mouseDown (mouseAt (*editor, { 10, 10 }));
    editor->mouseUp (mouseAt (*editor, { 10, 10 }));
    EXPECT_EQ (calls, 0);
    EXPECT_FALSE (editor->customMouseCaptured);
}
} // namespace
