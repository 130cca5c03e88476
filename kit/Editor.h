#pragma once

#include "kit/Fonts.h"
#include "kit/LayerCache.h"
#include "kit/Look.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kz
{
// A generic control panel built from a list of text entries, one per parameter or layout element:
// a grid of knobs, faders, switches and lists bound to their parameters, a large main meter and
// any number of further vertical meters. Nothing here knows what the parameters mean; the owner
// fills the public extension points after construction.
//
// Entry grammar (read in order):
//   "#Title"            section heading
//   "!id"               bypass switch in the header for parameter id
//   "_"                 empty cell
//   "*Caption:id1,id2"  button that resets the listed parameters to their defaults
//   "[" mark id ">" switchId "]"
//                       a parameter cell; "[" opens and "]" closes a framed group; the optional
//                       mark is "=" (drop-down list), "~" (alternate switch), "|" (vertical fader)
//                       or "?" (knob locked until clicked); ">" names a linked switch parameter.
class Editor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    // One grid cell. Bindings are declared after the widgets so they are destroyed first.
    struct Control
    {
        int x = 0;            // column * 104
        int y = 0;            // top of the cell's row in the grid
        int height = 122;     // 206 for a vertical fader
        juce::String paramId; // empty for a reset button
        bool locked = false;
        bool inGroup = false;
        juce::RangedAudioParameter* switchParam = nullptr;
        juce::Label label;
        std::unique_ptr<juce::Slider> slider;
        std::unique_ptr<juce::ComboBox> combo;
        std::unique_ptr<juce::TextButton> button;
        std::unique_ptr<juce::ParameterAttachment> buttonAttachment;
        bool hasSwitch = false;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> sliderAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> comboAttachment;
    };

    // One further vertical meter; every meter needs a value.
    struct Meter
    {
        juce::String name;
        std::function<float()> value;
        float minValue = -60.0f;
        float maxValue = 0.0f;
        std::function<juce::String()> text;
        std::function<float()> marker;
        std::function<void (float)> setMarker; // makes the marker draggable
        std::function<void (bool)> markerGesture;
        bool bipolar = false;
        std::function<float()> reference;
        juce::String referenceLabel;
        std::function<bool()> warning;
        float tickStep = 0.0f;
        bool fromTop = false;
        juce::Rectangle<int> bounds; // bar area, set by resized()
    };

    struct Section
    {
        juce::String title;
        int y = 0;
    };

    // Arcs drawn over a knob whose parameter ID is name (paintOverChildren).
    struct KnobLevel
    {
        juce::String name;
        std::function<float()> source;
        float level = 0.0f;
    };

    struct KnobThreshold
    {
        juce::String name;
        std::function<float()> source;
        float level = 0.0f;
    };

    struct KnobMeter
    {
        juce::String name;
        std::function<float()> source;
        float level = 0.0f;
        float fullScale = 1.0f;
    };

    // Enables or disables the controls of parameter name (timer).
    struct EnableWhen
    {
        juce::String name;
        std::function<bool()> source;
        bool state = true;
    };

    // Status text of the switch of parameter name; a leading "!" makes the switch blink (timer).
    struct ButtonStatus
    {
        juce::String name;
        std::function<juce::String()> source;
        bool alert = false;
        int phase = 0;
        bool coloursSaved = false;
        juce::Colour savedButtonColour, savedTextColour;
    };

    // A meter ring that follows a knob; the timer places it and smooths its level.
    class Ring : public juce::Component
    {
    public:
        Ring();
        void paint (juce::Graphics&) override;

        std::function<float()> source;
        float fullScale = 1.0f;
        float level = 0.0f;
    };

    struct RingRef
    {
        std::unique_ptr<Ring> ring;
        Control* control = nullptr;
    };

    // A small badge beside a control's label, with an optional companion component.
    struct MiniRef
    {
        std::unique_ptr<juce::Button> badge;
        std::unique_ptr<juce::Component> companion;
        Control* control = nullptr;
    };

    Editor (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& apvts, juce::StringArray entries,
            juce::String title, juce::String mainMeterCaption, std::function<float()> mainMeterSource,
            float mainMeterMax, std::function<juce::String()> mainMeterText);
    ~Editor() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // Installs (true) or removes (false) the neon backdrop painter.
    void setNeonBackdrop (bool on);

    //==============================================================================
    // The model. Extension points may be filled by the owner after construction.
    std::function<void (juce::Graphics&, juce::Rectangle<int>)> backdrop;
    juce::Image backdropCache;
    Look look;
    juce::AudioProcessorValueTreeState& apvts;
    juce::OwnedArray<Control> controls;
    std::vector<RingRef> ringRefs;
    std::vector<MiniRef> miniRefs;
    std::unique_ptr<juce::TextButton> bypassButton;
    std::unique_ptr<juce::Component> headerComponent;
    std::unique_ptr<juce::ParameterAttachment> bypassAttachment;
    bool customMode = false;
    juce::Rectangle<int> customArea;
    std::function<void (juce::Graphics&, juce::Rectangle<int>)> customPaint;
    std::function<bool (const juce::MouseEvent&, int)> customMouse; // phase 0 press, 1 drag, 2 release
    bool customMouseCaptured = false;
    juce::Image logo;
    int logoOffsetY = 0;
    int shownLatency = -1;
    // The latency in samples that the header shows. By default the processor's reported latency;
    // an owner whose processor reports latency on the audio thread gives a value it publishes.
    std::function<int()> latencySource;
    juce::String title;
    juce::String mainMeterCaption;
    std::function<float()> mainMeterSource;
    std::function<juce::String()> mainMeterText;
    float mainMeterMax = 0.0f;
    float mainMeterValue = 0.0f;
    juce::Rectangle<int> mainMeterBounds;
    bool mainMeterHidden = false;
    std::vector<Meter> meters;
    std::vector<KnobMeter> knobMeters;
    std::vector<EnableWhen> enableWhens;
    std::vector<std::pair<juce::String, std::function<juce::String()>>> labelTexts;
    std::vector<KnobLevel> knobLevels;
    std::vector<KnobThreshold> knobThresholds;
    std::vector<ButtonStatus> buttonStatuses;
    std::function<float()> mainMeterRange; // set: the main meter is two-sided with this half scale
    bool mainMeterFromBottom = false;
    std::vector<std::pair<juce::String, int>> comboWidths;
    float mainMeterTickStep = 0.0f;
    std::function<float()> mainMeterMarker;
    int dragMeter = -1;
    int columns = 1;
    std::vector<Section> sections;
    std::vector<std::pair<int, int>> groups;
    bool groupOpen = false;

    // Fonts and paths that every paint reuses, so that painting allocates neither anew.
    struct PaintResources
    {
        juce::Font title = makeFont (22.0f, true);
        juce::Font label = makeFont (10.5f, true); // latency readout and meter reference labels
        juce::Font heading = makeFont (15.0f, true);
        juce::Font meterText = makeFont (12.0f, false);
        juce::Font scaleMark = makeFont (9.5f, false);
        juce::String measuredTitle;
        float measuredTitleWidth = 0.0f;
        juce::Path frame, arc;
        LayerCache staticLayer; // background, backdrop, logo, title, latency, headings, frames
        LayerCache panelLayer;  // all of the above and every child widget
    };
    PaintResources paintResources;

    // Whether the panel can draw its child widgets from the cached layer (not in custom mode, whose
    // painting lies under them, nor when the panel is faded or has an effect).
    bool childrenCanBeCached() const;

private:
    // Stands in for the panel's painting when its parent paints it: the panel with its child
    // widgets comes from a cached layer, rendered again only after a repaint that did not come
    // from the panel's own timer (a child that changed, a resize, a new look), and the meters and
    // the knobs' overlays are drawn over it.
    class PanelLayerPainter : public juce::CachedComponentImage
    {
    public:
        explicit PanelLayerPainter (Editor& e) : editor (e) {}
        void paint (juce::Graphics&) override;
        bool invalidateAll() override;
        bool invalidate (const juce::Rectangle<int>&) override;
        void releaseResources() override;

    private:
        Editor& editor;
    };

    void paintStaticParts (juce::Graphics&);
    std::uint64_t staticPartsKey() const;
    void readShownLatency (juce::Graphics&);
    void repaintLiveParts (juce::Rectangle<int> area);

    bool renderingPanelLayer = false;  // the panel is being drawn into its layer: static parts only
    bool repaintingLiveParts = false;  // the timer's repaint, which leaves the layer as it is
    std::uint64_t childrenGeneration = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};
} // namespace kz
