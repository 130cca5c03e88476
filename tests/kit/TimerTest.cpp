#include "PaintFixture.h"

namespace kz::test
{
// Records the areas the editor asks to repaint (JUCE hands them to a component's cached image).
class RepaintRecorder : public juce::CachedComponentImage
{
public:
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        all = true;
        return false;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.push_back (area);
        return false;
    }
    void releaseResources() override {}

    void reset()
    {
        all = false;
        areas.clear();
    }

    bool all = false;
    std::vector<juce::Rectangle<int>> areas;
};

class TimerTick : public EditorFixture
{
protected:
    void SetUp() override
    {
        EditorFixture::SetUp();
        editor->setVisible (true);
        editor->setCachedComponentImage (recorder = new RepaintRecorder());
        recorder->reset(); // installing it asks for a full repaint
    }

    void TearDown() override
    {
        editor->setCachedComponentImage (nullptr);
        EditorFixture::TearDown();
    }

    RepaintRecorder* recorder = nullptr; // owned by the editor
};

TEST_F (TimerTick, OneSidedMainMeterRisesAtOnceAndFallsByAFifth)
{
    source = 6.0f;
    editor->timerCallback();
    EXPECT_FLOAT_EQ (editor->mainMeterValue, 6.0f);

    source = 0.0f;
    float expected = 6.0f;
    for (int tick = 0; tick < 4; ++tick)
    {
        expected *= 0.8f;
        editor->timerCallback();
        EXPECT_NEAR (editor->mainMeterValue, expected, 1.0e-5f) << "tick " << tick; // 4.8, 3.84, 3.072, ...
    }

    source = -10.0f; // a negative source counts as 0
    const float before = editor->mainMeterValue;
    editor->timerCallback();
    EXPECT_NEAR (editor->mainMeterValue, before * 0.8f, 1.0e-5f);
}

TEST_F (TimerTick, TwoSidedMainMeterFollowsItsSourceExactly)
{
    editor->mainMeterRange = [] { return 6.0f; };
    for (const float v : { 4.0f, -3.5f, 0.25f, -12.0f })
    {
        source = v;
        editor->timerCallback();
        EXPECT_EQ (editor->mainMeterValue, v);
    }
}

TEST_F (TimerTick, RepaintsMeterSurroundingsOrWholeEditor)
{
    editor->shownLatency = processor.getLatencySamples(); // no latency change pending

    // Only the main meter: its bounds (300, 60, 22, 120) grown by 30 sideways and 22 up and down.
    editor->timerCallback();
    EXPECT_FALSE (recorder->all);
    EXPECT_EQ (recorder->areas, (std::vector<juce::Rectangle<int>> { { 270, 38, 82, 164 } }));

    // A hidden main meter still repaints around its empty rectangle (clipped to the editor).
    recorder->reset();
    editor->mainMeterHidden = true;
    editor->mainMeterBounds = {};
    editor->timerCallback();
    EXPECT_EQ (recorder->areas, (std::vector<juce::Rectangle<int>> { { 0, 0, 30, 22 } }));

    // Any meter or knob overlay makes every tick repaint everything.
    recorder->reset();
    addMeter ({ 400, 60, 22, 120 }, -40.0f, -6.0f, -20.0f);
    editor->timerCallback();
    EXPECT_TRUE (recorder->all);

    recorder->reset();
    editor->meters.clear();
    editor->knobLevels.push_back ({ "gain", [] { return 0.0f; } });
    editor->timerCallback();
    EXPECT_TRUE (recorder->all);
}

TEST_F (TimerTick, LatencyChangeRepaintsHeaderStrip)
{
    const juce::Rectangle<int> strip (0, 0, 364, 48), meterArea (270, 38, 82, 164);
    processor.setLatencySamples (240);

    // Before the first paint the strip is always due.
    editor->timerCallback();
    EXPECT_EQ (recorder->areas, (std::vector<juce::Rectangle<int>> { strip, meterArea }));

    // Painting remembers the shown latency, so the next tick leaves the strip alone...
    render();
    recorder->reset();
    editor->timerCallback();
    EXPECT_EQ (recorder->areas, (std::vector<juce::Rectangle<int>> { meterArea }));

    // ...until the processor reports another latency.
    processor.setLatencySamples (0);
    recorder->reset();
    editor->timerCallback();
    EXPECT_EQ (recorder->areas, (std::vector<juce::Rectangle<int>> { strip, meterArea }));
}

// A switch whose status may begin with "!" to raise an alert.
class TimerStatus : public TimerTick
{
protected:
    void SetUp() override
    {
        TimerTick::SetUp();
        button = addSwitch ("mode", 0, 126).button.get();
        button->setColour (juce::TextButton::buttonColourId, grey);
        button->setColour (juce::TextButton::textColourOffId, juce::Colours::white);
        button->setColour (juce::TextButton::textColourOnId, kz::kBg);
        kz::Editor::ButtonStatus s;
        s.name = "mode";
        s.source = [this] { return status; };
        editor->buttonStatuses.push_back (s);
    }

    static int phaseNow() { return (int) ((juce::Time::getMillisecondCounter() / 400) % 2); }

    // Ticks within one blink phase and returns that phase.
    int tickInOnePhase()
    {
        for (;;)
        {
            const int before = phaseNow();
            editor->timerCallback();
            if (phaseNow() == before)
                return before;
        }
    }

    static juce::Colour alertColour (int phase) { return kz::kOrange.withBrightness (phase == 0 ? 1.0f : 0.45f); }

    const juce::Colour grey { 0xFF303030 };
    juce::TextButton* button = nullptr;
    juce::String status;
};

TEST_F (TimerStatus, AlertBlinksAndRestoresSavedColours)
{
    // A status without alert only sets the text and leaves the colours alone.
    status = "READY";
    editor->timerCallback();
    EXPECT_EQ (button->getButtonText(), "READY");
    EXPECT_FALSE (button->isColourSpecified (juce::TextButton::buttonOnColourId));
    EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), grey);

    status = "!LIMIT";
    int phase = tickInOnePhase();
    EXPECT_EQ (button->getButtonText(), "LIMIT");
    EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), alertColour (phase));
    EXPECT_EQ (button->findColour (juce::TextButton::buttonOnColourId), alertColour (phase));
    EXPECT_EQ (button->findColour (juce::TextButton::textColourOffId), kz::kBg); // the on-state text colour

    // Next blink phase: the other brightness.
    while (phaseNow() == phase)
        juce::Thread::sleep (5);
    const int next = tickInOnePhase();
    EXPECT_NE (next, phase);
    EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), alertColour (next));

    // "!" alone keeps the alert but not the text.
    status = "!";
    tickInOnePhase();
    EXPECT_EQ (button->getButtonText(), "LIMIT");

    status = "READY";
    editor->timerCallback();
    EXPECT_EQ (button->getButtonText(), "READY");
    EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), grey);
    EXPECT_EQ (button->findColour (juce::TextButton::textColourOffId), juce::Colours::white);
    EXPECT_EQ (button->findColour (juce::TextButton::buttonOnColourId), kz::kCyan);
}

TEST_F (TimerTick, EnablementAndLabelTexts)
{
    auto& knob = addKnob ("gain", 0, 0);
    knob.button = std::make_unique<juce::TextButton>();
    auto& other = addKnob ("mode", 104, 0);
    bool enabled = false;
    editor->enableWhens.push_back ({ "gain", [&] { return enabled; } });
    editor->labelTexts.push_back ({ "gain", [] { return juce::String ("Drive"); } });

    editor->timerCallback();
    EXPECT_FALSE (knob.slider->isEnabled());
    EXPECT_NEAR (knob.slider->getAlpha(), 0.3f, 0.01f); // alpha is kept as a byte
    EXPECT_NEAR (knob.label.getAlpha(), 0.45f, 0.01f);
    EXPECT_FALSE (knob.button->isEnabled());
    EXPECT_NEAR (knob.button->getAlpha(), 0.3f, 0.01f);
    EXPECT_TRUE (other.slider->isEnabled());
    EXPECT_EQ (knob.label.getText(), "Drive");
    EXPECT_EQ (other.label.getText(), "");

    enabled = true;
    editor->timerCallback();
    EXPECT_TRUE (knob.slider->isEnabled());
    EXPECT_FLOAT_EQ (knob.slider->getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (knob.label.getAlpha(), 1.0f);
}

TEST_F (TimerTick, RingsFollowKnobsAndBadgesSitBesideLabels)
{
    auto& knob = addKnob ("gain", 0, 0);
    knob.label.setText ("Gain", juce::dontSendNotification);
    knob.label.setBounds (190, 48, 104, 18);
    editor->addAndMakeVisible (knob.label);

    kz::Editor::RingRef ringRef { std::make_unique<kz::Editor::Ring>(), &knob };
    editor->addChildComponent (*ringRef.ring);
    ringRef.ring->source = [] { return 5.0f; };
    ringRef.ring->fullScale = 10.0f;
    editor->ringRefs.push_back (std::move (ringRef));

    auto addBadge = [&] (const juce::String& text)
    {
        kz::Editor::MiniRef ref;
        ref.badge = std::make_unique<juce::TextButton> (text);
        ref.control = &knob;
        editor->addChildComponent (*ref.badge);
        editor->miniRefs.push_back (std::move (ref));
    };
    addBadge ("ABCDE");
    addBadge ("AB");

    editor->timerCallback();
    auto& ring = *editor->ringRefs[0].ring;
    EXPECT_EQ (ring.getBounds(), juce::Rectangle<int> (186, 62, 112, 112));
    EXPECT_TRUE (ring.isVisible());
    EXPECT_FLOAT_EQ (ring.level, 0.5f);

    // The ring draws its level as that fraction of a turn from the top: half a ring, the right side.
    juce::Image ringImage (juce::Image::ARGB, ring.getWidth(), ring.getHeight(), true);
    {
        juce::Graphics g (ringImage);
        ring.paint (g);
    }
    const int mid = ring.getWidth() / 2;
    EXPECT_GT (ringImage.getPixelAt (ring.getWidth() - 2, mid).getAlpha(), 0x80);
    EXPECT_EQ (ringImage.getPixelAt (2, mid).getAlpha(), 0);

    const int half = juce::roundToInt (kz::textWidth (knob.label.getFont(), "Gain")) / 2;
    const auto& first = *editor->miniRefs[0].badge;  // right of the text, 40 wide for 5 characters
    const auto& second = *editor->miniRefs[1].badge; // left of it, 32 wide for 2 characters
    EXPECT_EQ (first.getBounds(), juce::Rectangle<int> (juce::jmax (190 + 104 - 40 + 4, 242 + half + 4), 50, 40, 14));
    EXPECT_EQ (second.getBounds(), juce::Rectangle<int> (juce::jmin (242 - half - 32 - 4, 186), 50, 32, 14));
    EXPECT_TRUE (first.isVisible());

    // Badge width by text length in characters: under 2, 2 to 4, 5 or more.
    editor->miniRefs.pop_back();
    auto& badge = *editor->miniRefs[0].badge;
    const std::pair<const char*, int> widths[] = { { "", 18 }, { "A", 18 }, { "AB", 32 }, { "ABCD", 32 }, { "ABCDE", 40 } };
    for (const auto& [text, width] : widths)
    {
        badge.setButtonText (juce::String::fromUTF8 (text));
        editor->timerCallback();
        EXPECT_EQ (badge.getWidth(), width) << text;
    }
    badge.setButtonText (juce::String::fromUTF8 ("\xc3\xa9\xc3\xa9")); // two characters, four bytes
    editor->timerCallback();
    EXPECT_EQ (badge.getWidth(), 32);

    editor->customMode = true;
    editor->timerCallback();
    EXPECT_FALSE (ring.isVisible());
    EXPECT_FALSE (first.isVisible());
    EXPECT_FLOAT_EQ (ring.level, 0.5f);
}
} // namespace kz::test
