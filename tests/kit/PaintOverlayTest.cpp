#include "PaintFixture.h"

namespace kz::test
{
// One knob at (190, 66, 104, 104) without text box: centre (242, 118), base radius 46, JUCE's
// default travel from 1.2 pi to 2.8 pi.
class PaintOverlay : public EditorFixture
{
protected:
    void SetUp() override
    {
        EditorFixture::SetUp();
        knob = addKnob ("gain", 0, 0).slider.get();
        knob->setRange (0.0, 1.0);
        knob->setValue (0.5, juce::dontSendNotification);
    }

    juce::Image renderOverlay()
    {
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g (image);
        g.fillAll (kz::kBg);
        editor->paintOverChildren (g);
        return image;
    }

    // Whether the arc at proportion p of the travel and this radius shows colour (any pixel of the
    // 3 x 3 neighbourhood), or shows nothing at all when colour is the background.
    static bool arcShows (const juce::Image& image, float p, float radius, juce::Colour colour)
    {
        const float angle = juce::MathConstants<float>::pi * (1.2f + 1.6f * p);
        const int x = (int) std::floor (242.0f + radius * std::sin (angle));
        const int y = (int) std::floor (118.0f - radius * std::cos (angle));
        bool any = false, all = true;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
            {
                const bool near = coloursNear (image.getPixelAt (x + dx, y + dy), colour);
                any = any || near;
                all = all && near;
            }
        return colour == kz::kBg ? all : any;
    }

    juce::Slider* knob = nullptr;
};

TEST_F (PaintOverlay, LevelArcIsCreamAboveTheSettingAndOrangeBelow)
{
    const auto cream = over (kz::kBg, kz::kCream, 0x8C);
    const float r = 43.0f;
    struct Probe
    {
        float p;
        juce::Colour colour;
    };
    struct Case
    {
        float level, setting;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        { 0.3f, 0.5f, { { 0.85f, cream }, { 0.6f, kz::kBg }, { 0.3f, kz::kBg } } },
        { 0.8f, 0.5f, { { 0.75f, cream }, { 0.35f, kz::kOrange }, { 0.1f, kz::kBg } } },
        { 0.4f, 1.0f, { { 0.8f, kz::kOrange }, { 0.5f, kz::kBg } } }, // at the end of travel: no cream
    };
    for (const auto& c : cases)
    {
        editor->knobLevels.clear();
        const float level = c.level;
        editor->knobLevels.push_back ({ "gain", [level] { return level; } });
        knob->setValue (c.setting, juce::dontSendNotification);
        const auto image = renderOverlay();
        for (const auto& probe : c.probes)
            EXPECT_TRUE (arcShows (image, probe.p, r, probe.colour)) << c.level << " on " << c.setting << " at " << probe.p;
    }
}

TEST_F (PaintOverlay, LevelRisesAtOnceAndFallsPerPaint)
{
    float v = 1.0f;
    editor->knobLevels.push_back ({ "gain", [&] { return v; } });
    renderOverlay();
    EXPECT_FLOAT_EQ (editor->knobLevels[0].level, 1.0f);
    v = 0.0f;
    renderOverlay();
    EXPECT_FLOAT_EQ (editor->knobLevels[0].level, 0.85f);

    // A second knob of the same parameter smooths the level a second time in the same paint.
    addKnob ("gain", 104, 0);
    renderOverlay();
    EXPECT_NEAR (editor->knobLevels[0].level, 0.85f * 0.85f * 0.85f, 1.0e-6f);

    // Hidden knobs are skipped, custom mode skips everything: the level stays.
    const float kept = editor->knobLevels[0].level;
    for (auto* c : editor->controls)
        c->slider->setVisible (false);
    renderOverlay();
    EXPECT_FLOAT_EQ (editor->knobLevels[0].level, kept);
    for (auto* c : editor->controls)
        c->slider->setVisible (true);
    editor->customMode = true;
    v = 1.0f;
    const auto image = renderOverlay();
    EXPECT_FLOAT_EQ (editor->knobLevels[0].level, kept);
    EXPECT_TRUE (arcShows (image, 0.8f, 43.0f, kz::kBg));
}

TEST_F (PaintOverlay, ThresholdShowsExcessOverSettingAndFallsLinearly)
{
    float signal = 1.0f;
    editor->knobThresholds.push_back ({ "gain", [&] { return signal; } });
    knob->setValue (0.3, juce::dontSendNotification);
    auto image = renderOverlay();
    EXPECT_TRUE (arcShows (image, 0.15f, 49.5f, over (kz::kBg, kz::kCream, 0x99)));
    EXPECT_TRUE (arcShows (image, 0.6f, 49.5f, kz::kOrange));

    signal = -5.0f; // limited to the knob's minimum
    for (int paint = 1; paint < 50; ++paint)
        renderOverlay();
    EXPECT_NEAR (editor->knobThresholds[0].level, 0.02f, 1.0e-4f);
    image = renderOverlay();
    EXPECT_NEAR (editor->knobThresholds[0].level, 0.0f, 1.0e-4f);
    EXPECT_TRUE (arcShows (image, 0.15f, 49.5f, kz::kBg));
}

TEST_F (PaintOverlay, MeterRingShowsTrackAndLevelFromTheEnd)
{
    float v = 0.0f;
    editor->knobMeters.push_back ({ "gain", [&] { return v; }, 0.0f, 10.0f });
    const auto track = kz::kPanel.brighter (0.12f);
    auto image = renderOverlay();
    EXPECT_TRUE (arcShows (image, 0.25f, 49.5f, track));
    EXPECT_TRUE (arcShows (image, 0.9f, 49.5f, track));

    v = 5.0f; // half of full scale
    image = renderOverlay();
    EXPECT_TRUE (arcShows (image, 0.75f, 49.5f, kz::kOrange));
    EXPECT_TRUE (arcShows (image, 0.25f, 49.5f, track));

    v = 0.0f;
    renderOverlay();
    EXPECT_FLOAT_EQ (editor->knobMeters[0].level, 0.4f);
}
} // namespace kz::test
