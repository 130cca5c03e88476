// How the control panel reads its entry list into a grid, sections and groups, and the size it takes.
#include "KitFixture.h"
#include "plugin/Processor.h"

using kz::LoudnessProcessor;

namespace
{
using kz::test::makeEditor;
using kz::test::TestProcessor;

// Position relative to the top left of the grid, not of the editor. Columns are 104 wide; a cell
// is 4 lower than its row, so 122 in a row of 126 and 206 in a fader row of 210.
struct Cell
{
    int x, y, height;
};

struct GridCase
{
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores only.
    const char* name;
    // Not a juce::StringArray: Google Test never frees its copies of the cases, and JUCE's leak
    // detector in a Debug build would report them.
    std::vector<const char*> entries;
    int columns;
    int width, height;
    // Only entries that create a control are listed, in order: headings, "!" and "_" have no
    // element here, though "_" still shifts the next cell by one column.
    std::vector<Cell> cells;
    // Title and top of each heading. A heading is 30 high with a gap of 10 above it unless it
    // comes first: after one row of 126 it sits at 136 and its cells start at 166.
    std::vector<std::pair<std::string, int>> sections;
    // First and last cell of each group, both inclusive, so a group of one has the same number
    // twice.
    std::vector<std::pair<int, int>> groups;
    std::vector<bool> inGroup; // empty: none of the cells
};

// Google Test prints a failing case through this operator and would otherwise dump its bytes. It
// has to share the namespace of GridCase to be found.
std::ostream& operator<< (std::ostream& os, const GridCase& c) { return os << c.name; }

class EntryReader : public ::testing::TestWithParam<GridCase>
{
};

TEST_P (EntryReader, PlacesCellsSectionsAndGroupsAndSizesTheEditor)
{
    const auto& expected = GetParam();
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, juce::StringArray (expected.entries.data(), (int) expected.entries.size()));

    EXPECT_EQ (editor->columns, expected.columns);
    EXPECT_EQ (editor->getWidth(), expected.width);
    EXPECT_EQ (editor->getHeight(), expected.height);

    // Fatal on a mismatch, because the loop indexes the controls by the expected count.
    ASSERT_EQ (editor->controls.size(), (int) expected.cells.size());
    for (size_t i = 0; i < expected.cells.size(); ++i)
    {
        const auto* c = editor->controls[(int) i];
        EXPECT_EQ (c->x, expected.cells[i].x) << "cell " << i;
        EXPECT_EQ (c->y, expected.cells[i].y) << "cell " << i;
        EXPECT_EQ (c->height, expected.cells[i].height) << "cell " << i;
        // A list that is not empty needs one flag per cell, since it is indexed without a bounds
        // check.
        const bool grouped = expected.inGroup.empty() ? false : (bool) expected.inGroup[i];
        EXPECT_EQ (c->inGroup, grouped) << "cell " << i;
    }

    ASSERT_EQ (editor->sections.size(), expected.sections.size());
    for (size_t i = 0; i < expected.sections.size(); ++i)
    {
        EXPECT_EQ (editor->sections[i].title.toStdString(), expected.sections[i].first);
        EXPECT_EQ (editor->sections[i].y, expected.sections[i].second);
    }

    EXPECT_EQ (editor->groups, expected.groups);
    // A group still open after the last entry would mean that a closing bracket was missed.
    EXPECT_FALSE (editor->groupOpen);
}

// Width is 260 plus 104 per column, so four columns give 676. Height is the rows and headings plus
// 56, plus 7 if there is a group, but at least 220: one row needs only 126 + 56 = 182 and is
// raised to 220.
const GridCase gridCases[] = {
    { "Empty", {}, 1, 364, 220, {}, {}, {}, {} },
    // Five cells limit to four columns; the first heading gets no gap above it.
    { "HeadingFirst",
      { "#Main", "gain", "drive", "mix", "gain", "drive" },
      4, 676, 30 + 252 + 56,
      { { 0, 30, 122 }, { 104, 30, 122 }, { 208, 30, 122 }, { 312, 30, 122 }, { 0, 156, 122 } },
      { { "Main", 0 } }, {}, {} },
    { "HeadingAfterFullRow",
      { "gain", "drive", "mix", "gain", "#Two", "drive" },
      4, 676, 166 + 126 + 56,
      { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 }, { 312, 0, 122 }, { 0, 166, 122 } },
      { { "Two", 136 } }, {}, {} },
    { "HeadingAfterPartialRow",
      { "gain", "drive", "#Two", "mix" },
      3, 572, 166 + 126 + 56,
      { { 0, 0, 122 }, { 104, 0, 122 }, { 0, 166, 122 } },
      { { "Two", 136 } }, {}, {} },
    { "TwoHeadingsInARow",
      { "#One", "#Two", "gain" },
      1, 364, 70 + 126 + 56,
      { { 0, 70, 122 } },
      { { "One", 0 }, { "Two", 40 } }, {}, {} },
    // "!" takes no cell and is not counted; "_" takes a cell and is counted.
    { "BypassAndEmptyCell",
      { "!bypass", "_", "gain" },
      2, 468, 220,
      { { 104, 0, 122 } }, {}, {}, {} },
    // A fader makes its row 210 high; the next row goes back to 126.
    { "FaderRow",
      { "|gain", "drive", "mix", "mode", "drive" },
      4, 676, 210 + 126 + 56,
      { { 0, 0, 206 }, { 104, 0, 122 }, { 208, 0, 122 }, { 312, 0, 122 }, { 0, 210, 122 } },
      {}, {}, {} },
    { "Group",
      { "[gain", "drive", "mix]", "mode", "seq" },
      4, 676, 252 + 56 + 7,
      { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 }, { 312, 0, 122 }, { 0, 126, 122 } },
      {}, { { 0, 2 } }, { true, true, true, false, false } },
    { "GroupOfOneWithMarks",
      { "drive", "[=quad]", "~mode" },
      3, 572, 220,
      { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 } },
      {}, { { 1, 1 } }, { false, true, false } },
    // Nine entries: four columns, the last row holds one cell; a reset button is a cell too.
    { "NineEntries",
      { "gain", "drive", "mix", "mode", "*Reset:gain", "seq", "quad", "gain", "drive" },
      4, 676, 378 + 56,
      { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 }, { 312, 0, 122 },
        { 0, 126, 122 }, { 104, 126, 122 }, { 208, 126, 122 }, { 312, 126, 122 },
        { 0, 252, 122 } },
      {}, {}, {} },
};

INSTANTIATE_TEST_SUITE_P (Grid, EntryReader, ::testing::ValuesIn (gridCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// The plain tests form a suite of their own next to the parameterised "Grid/EntryReader" and do
// not use the fixture class.
TEST (EntryReader, TakesMarksAndLinkedSwitchApart)
{
    TestProcessor processor;
    // The third entry nests all the parts: brackets outside, then the mark, then the ID, then the
    // linked switch after ">".
    auto editor = makeEditor (processor, processor.apvts, { "?gain", "drive>power", "[|mix>bypass]" });

    ASSERT_EQ (editor->controls.size(), 3);
    EXPECT_EQ (editor->controls[0]->paramId, "gain");
    EXPECT_TRUE (editor->controls[0]->locked);
    EXPECT_EQ (editor->controls[1]->paramId, "drive");
    // Compares pointers, so the cell must hold the processor's own parameter object.
    EXPECT_EQ (editor->controls[1]->switchParam, processor.apvts.getParameter ("power"));
    EXPECT_EQ (editor->controls[2]->paramId, "mix");
    EXPECT_EQ (editor->controls[2]->height, 206);
    EXPECT_EQ (editor->controls[2]->switchParam, processor.apvts.getParameter ("bypass"));
    EXPECT_EQ (editor->groups, (std::vector<std::pair<int, int>> { { 2, 2 } }));
}

TEST (EntryReader, ALaterBypassEntryReplacesTheFirst)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "!bypass", "!power", "gain" });

    ASSERT_NE (editor->bypassButton, nullptr);
    // getIndexOfChildComponent returns -1 for a component that is not a child, so this proves the
    // surviving switch is still in the editor.
    EXPECT_EQ (editor->getIndexOfChildComponent (editor->bypassButton.get()) >= 0, true);

    // The caption is BYPASS whichever parameter is linked, so a first button left behind in the
    // editor would be counted as well.
    int bypassButtons = 0;
    for (auto* child : editor->getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == "BYPASS")
            ++bypassButtons;
    EXPECT_EQ (bypassButtons, 1);

    // The remaining switch follows the second parameter.
    processor.apvts.getParameter ("power")->setValueNotifyingHost (1.0f);
    EXPECT_TRUE (editor->bypassButton->getToggleState());
}

TEST (EntryReader, UnknownIdsLeaveEmptyCellsInsteadOfCrashing)
{
    TestProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, { "nope", "gain>nope", "!nope" });

    // An unknown ID still takes its cell, just without a widget, so the cells after it keep their
    // places. An unknown linked switch leaves an ordinary knob, and an unknown "!" entry creates
    // no button.
    ASSERT_EQ (editor->controls.size(), 2);
    EXPECT_EQ (editor->controls[0]->slider, nullptr);
    EXPECT_EQ (editor->controls[0]->button, nullptr);
    ASSERT_NE (editor->controls[1]->slider, nullptr);
    EXPECT_FALSE (editor->controls[1]->hasSwitch);
    EXPECT_EQ (editor->bypassButton, nullptr);
}

//==============================================================================
juce::StringArray loudnessEntries() { return { "target", "speed", "range", "ceil", "lim" }; }

TEST (LoudnessPanel, FourKnobsInTheFirstRowAndTheModeSwitchBelow)
{
    LoudnessProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, loudnessEntries());

    EXPECT_EQ (editor->columns, 4);
    EXPECT_EQ (editor->getWidth(), 676);
    // Two rows of 126 plus 56.
    EXPECT_EQ (editor->getHeight(), 308);
    ASSERT_EQ (editor->controls.size(), 5);

    for (int k = 0; k < 4; ++k)
    {
        const auto* c = editor->controls[k];
        EXPECT_EQ (c->x, 104 * k);
        EXPECT_EQ (c->y, 0);
        ASSERT_NE (c->slider, nullptr);
        EXPECT_EQ (c->slider->getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ (c->slider->getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_EQ (c->button, nullptr);
    }

    // The fifth cell wraps to the start of the second row. Its parameter has two choices, so it
    // becomes a button without needing a mark.
    const auto* lim = editor->controls[4];
    EXPECT_EQ (lim->x, 0);
    EXPECT_EQ (lim->y, 126);
    EXPECT_EQ (lim->slider, nullptr);
    ASSERT_NE (lim->button, nullptr);
    EXPECT_EQ (lim->button->getButtonText(), "Clean");
    EXPECT_FALSE (lim->button->getToggleState());

    processor.apvts.getParameter ("lim")->setValueNotifyingHost (1.0f);
    EXPECT_EQ (lim->button->getButtonText(), "Zero Latency");
    EXPECT_TRUE (lim->button->getToggleState());
}

TEST (LoudnessPanel, WidenedForOneMeterMatchesTheLayoutTable)
{
    LoudnessProcessor processor;
    auto editor = makeEditor (processor, processor.apvts, loudnessEntries());
    kz::Editor::Meter output;
    output.name = "Output";
    output.value = [] { return -20.0f; };
    editor->meters.push_back (output);
    // The meter was added after the first layout, so the size has to change for the bounds to be
    // worked out again. One meter column is 76 wide: 676 + 76 = 752.
    editor->setSize (editor->getWidth() + 76, editor->getHeight());

    ASSERT_EQ (editor->getWidth(), 752);
    using R = juce::Rectangle<int>;
    // The area starts right of the 190 wide left column and below the 48 high header; it spans
    // four columns (416) and the height less 56 (308 - 56 = 252).
    EXPECT_EQ (editor->customArea, R (190, 48, 416, 252));
    // The main meter begins 24 after the grid, at 190 + 416 + 24 = 630. The added meter sits 27
    // into the last 76 pixels, at 752 - 76 + 27 = 703.
    EXPECT_EQ (editor->mainMeterBounds, R (630, 66, 22, 216));
    EXPECT_EQ (editor->meters[0].bounds, R (703, 66, 22, 216));
    for (int k = 0; k < 4; ++k)
    {
        // The caption's 18 and the knob's 104 fill the cell's 122.
        EXPECT_EQ (editor->controls[k]->label.getBounds(), R (190 + 104 * k, 48, 104, 18)) << k;
        EXPECT_EQ (editor->controls[k]->slider->getBounds(), R (190 + 104 * k, 66, 104, 104)) << k;
    }
    // The second row starts at 48 + 126 = 174. Without a slider the caption moves down to 174 + 18
    // + 16 = 208, and the button is centred in the 104 below the caption line: 174 + 18 + (104 -
    // 28) / 2 = 230.
    EXPECT_EQ (editor->controls[4]->label.getBounds(), R (190, 208, 104, 18));
    EXPECT_EQ (editor->controls[4]->button->getBounds(), R (196, 230, 92, 28));
}
} // namespace
