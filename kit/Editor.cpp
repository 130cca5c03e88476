#include "kit/Editor.h"

#include "BinaryData.h"
#include "kit/Fonts.h"
#include "kit/Layout.h"

#include <cstdlib>

namespace kz
{
namespace
{
using layout::kCellWidth;
constexpr int kRowPitch = 126;
constexpr int kFaderRowPitch = 210;

void giveCaption (juce::Component& editor, Editor::Control& control, juce::RangedAudioParameter& param)
{
    control.label.setText (param.getName (64), juce::dontSendNotification);
    control.label.setJustificationType (juce::Justification::centred);
    control.label.setFont (makeFont (13.0f, false));
    editor.addAndMakeVisible (control.label);
}

// Two choices: the button shows the current choice; lit for the second one (the first when alternate).
void makeTwoStateSwitch (juce::Component& editor, Editor::Control& control, juce::AudioParameterChoice& param,
                         bool alternate)
{
    control.button = std::make_unique<juce::TextButton>();
    editor.addAndMakeVisible (*control.button);

    auto* button = control.button.get();
    const auto choices = param.choices;
    control.buttonAttachment = std::make_unique<juce::ParameterAttachment> (
        param,
        [button, choices, alternate] (float v)
        {
            const int i = v > 0.5f ? 1 : 0;
            if (button->getButtonText() != choices[i])
            {
                button->setButtonText (choices[i]);
                button->repaint();
            }
            button->setToggleState (alternate ? i == 0 : i == 1, juce::dontSendNotification);
        });

    auto* attachment = control.buttonAttachment.get();
    juce::RangedAudioParameter& ranged = param;
    button->onClick = [attachment, &ranged] { attachment->setValueAsCompleteGesture (ranged.getValue() > 0.5f ? 0.0f : 1.0f); };
    attachment->sendInitialUpdate();
}

// Three choices: clicks step 0 -> 1 -> 2 -> 0, or 0 -> 2 -> 1 -> 0 when one choice is "Off". A shown
// "Off" unlights the button; with an "Off" choice the third state lights in the alert colour.
void makeThreeStateSwitch (juce::Component& editor, Editor::Control& control, juce::AudioParameterChoice& param)
{
    control.button = std::make_unique<juce::TextButton>();
    editor.addAndMakeVisible (*control.button);

    auto* button = control.button.get();
    const auto choices = param.choices;
    const bool hasOff = choices[0] == "Off" || choices[1] == "Off" || choices[2] == "Off";

    control.buttonAttachment = std::make_unique<juce::ParameterAttachment> (
        param,
        [button, choices, hasOff] (float v)
        {
            const int r = juce::roundToInt (v);
            const int i = juce::jlimit (0, 2, r);
            button->setColour (juce::TextButton::buttonOnColourId, r == 2 && hasOff ? kOrange : kCyan);
            if (button->getButtonText() != choices[i])
                button->setButtonText (choices[i]);
            button->setToggleState (choices[i] != "Off", juce::dontSendNotification);
            button->repaint();
        });

    auto* attachment = control.buttonAttachment.get();
    juce::RangedAudioParameter& ranged = param;
    button->onClick = [attachment, &ranged, hasOff]
    {
        static const float nextOff[3] = { 2.0f, 0.0f, 1.0f };
        static const float nextSeq[3] = { 1.0f, 2.0f, 0.0f };
        const int c = juce::jlimit (0, 2, juce::roundToInt (ranged.convertFrom0to1 (ranged.getValue())));
        attachment->setValueAsCompleteGesture (hasOff ? nextOff[c] : nextSeq[c]);
    };
    attachment->sendInitialUpdate();
}

void makeList (juce::Component& editor, Editor::Control& control, juce::AudioProcessorValueTreeState& apvts,
               juce::RangedAudioParameter& param)
{
    control.combo = std::make_unique<juce::ComboBox>();
    control.combo->addItemList (param.getAllValueStrings(), 1);
    editor.addAndMakeVisible (*control.combo);
    control.comboAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (
        apvts, control.paramId, *control.combo);
}

// A switch under a knob: engaged, it dims the knob and shows its off word; otherwise it shows the
// knob's value. The knob stops taking clicks while engaged, so the editor sees them (mouseDown).
void makeLinkedSwitch (juce::Component& editor, Editor::Control& control, juce::RangedAudioParameter& switchParam)
{
    control.button = std::make_unique<juce::TextButton>();
    control.button->setColour (juce::TextButton::buttonOnColourId, kBlue);
    control.button->setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    control.hasSwitch = true;
    editor.addAndMakeVisible (*control.button);

    juce::String offText = "BYPASS";
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&switchParam); choice != nullptr && choice->choices.size() >= 2)
        offText = choice->choices[1].toUpperCase();

    if (offText == "OFF")
    {
        control.button->setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xFF3A4050));
        control.button->setColour (juce::TextButton::textColourOnId, withAlphaByte (kCream, 0xCC));
    }

    control.switchParam = &switchParam;

    auto* slider = control.slider.get();
    auto* button = control.button.get();
    auto refresh = [slider, button, &switchParam, offText]
    {
        const bool engaged = switchParam.getValue() > 0.5f;
        slider->setInterceptsMouseClicks (! engaged, ! engaged);
        const auto text = engaged ? offText : slider->getTextFromValue (slider->getValue());
        if (button->getButtonText() != text)
        {
            button->setButtonText (text);
            button->repaint();
        }
        button->setToggleState (engaged, juce::dontSendNotification);
        slider->setAlpha (engaged ? 0.35f : 1.0f);
    };

    control.buttonAttachment = std::make_unique<juce::ParameterAttachment> (switchParam, [refresh] (float) { refresh(); });
    auto* attachment = control.buttonAttachment.get();
    button->onClick = [attachment, &switchParam]
    { attachment->setValueAsCompleteGesture (switchParam.getValue() > 0.5f ? 0.0f : 1.0f); };
    slider->onValueChange = refresh;
    refresh();
}

void makeSlider (juce::Component& editor, Editor::Control& control, juce::AudioProcessorValueTreeState& apvts,
                 bool fader, bool lock, juce::RangedAudioParameter* switchParam, bool namesSwitch)
{
    control.slider = std::make_unique<juce::Slider>();
    auto& slider = *control.slider;
    slider.setSliderStyle (fader ? juce::Slider::LinearVertical : juce::Slider::RotaryHorizontalVerticalDrag);

    if (fader)
    {
        slider.setColour (juce::Slider::trackColourId, kCyan);
        slider.setColour (juce::Slider::backgroundColourId, juce::Colour (0xFF3A3F4D));
        slider.setColour (juce::Slider::thumbColourId, kCream);
    }

    slider.setTextBoxStyle (namesSwitch ? juce::Slider::NoTextBox : juce::Slider::TextBoxBelow, false, 76, 18);
    editor.addAndMakeVisible (slider);
    control.sliderAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (
        apvts, control.paramId, slider);

    if (lock)
    {
        control.locked = true;
        slider.setAlpha (0.38f);
        control.label.setAlpha (0.55f);
        slider.setInterceptsMouseClicks (false, false);
    }

    if (switchParam != nullptr)
        makeLinkedSwitch (editor, control, *switchParam);
}

juce::Rectangle<int> grabZone (const Editor::Meter& meter)
{
    const auto b = meter.bounds;
    return { b.getX() - 16, b.getY() - 8, juce::jmax (b.getWidth() + 32, 0), juce::jmax (b.getHeight() + 16, 0) };
}

void addParameterCell (Editor& editor, Editor::Control& control, juce::juce_wchar mark, const juce::String& switchId)
{
    auto* param = editor.apvts.getParameter (control.paramId);

    // An unknown ID leaves an empty cell rather than dereferencing nothing. No assertion: that is
    // the documented outcome, and tests check it in Debug builds too.
    if (param == nullptr)
        return;

    giveCaption (editor, control, *param);

    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param))
    {
        const int count = choice->choices.size();
        if (mark != '=' && count == 2)
            makeTwoStateSwitch (editor, control, *choice, mark == '~');
        else if (mark == '~' && count == 3)
            makeThreeStateSwitch (editor, control, *choice);
        else
            makeList (editor, control, editor.apvts, *choice);
        return;
    }

    auto* switchParam = switchId.isNotEmpty() ? editor.apvts.getParameter (switchId) : nullptr;
    makeSlider (editor, control, editor.apvts, mark == '|', mark == '?', switchParam, switchId.isNotEmpty());
}

void addResetButton (Editor& editor, Editor::Control& control, const juce::String& entryText)
{
    const int colon = entryText.indexOfChar (':');
    control.button = std::make_unique<juce::TextButton> (colon >= 0 ? entryText.substring (0, colon) : entryText);
    editor.addAndMakeVisible (*control.button);

    juce::StringArray ids;
    if (colon >= 0)
        ids = juce::StringArray::fromTokens (entryText.substring (colon + 1), ",", "");

    control.button->onClick = [&state = editor.apvts, ids]
    {
        for (const auto& id : ids)
        {
            if (auto* param = state.getParameter (id.trim()))
            {
                param->beginChangeGesture();
                param->setValueNotifyingHost (param->getDefaultValue());
                param->endChangeGesture();
            }
        }
    };
}

void addBypassSwitch (Editor& editor, const juce::String& paramId)
{
    auto* param = editor.apvts.getParameter (paramId);
    if (param == nullptr)
        return;

    // A later "!" entry replaces the earlier switch; its binding goes first.
    editor.bypassAttachment.reset();
    editor.bypassButton = std::make_unique<juce::TextButton> ("BYPASS");
    editor.bypassButton->getProperties().set ("kzFlat", true);
    editor.bypassButton->getProperties().set ("kzPower", true);
    editor.bypassButton->setColour (juce::TextButton::buttonOnColourId, kBlue);
    editor.bypassButton->setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    editor.addAndMakeVisible (*editor.bypassButton);

    auto* button = editor.bypassButton.get();
    editor.bypassAttachment = std::make_unique<juce::ParameterAttachment> (
        *param, [button] (float v) { button->setToggleState (v > 0.5f, juce::dontSendNotification); });

    auto* attachment = editor.bypassAttachment.get();
    button->onClick = [attachment, param] { attachment->setValueAsCompleteGesture (param->getValue() > 0.5f ? 0.0f : 1.0f); };
    attachment->sendInitialUpdate();
}
} // namespace

//==============================================================================
Editor::Ring::Ring() { setInterceptsMouseClicks (false, false); }

void Editor::Ring::paint (juce::Graphics& g)
{
    // level is already the fraction of full scale (the editor's timer divides and smooths it).
    const float proportion = juce::jlimit (0.0f, 1.0f, level);
    if (proportion <= 0.0f)
        return;

    const auto area = getLocalBounds().toFloat().reduced (2.0f);
    const float radius = juce::jmin (area.getWidth(), area.getHeight()) * 0.5f;
    juce::Path arc;
    arc.addCentredArc (area.getCentreX(), area.getCentreY(), radius, radius, 0.0f, 0.0f,
                       juce::MathConstants<float>::twoPi * proportion, true);
    g.setColour (kCyan);
    g.strokePath (arc, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

//==============================================================================
Editor::Editor (juce::AudioProcessor& processorToEdit, juce::AudioProcessorValueTreeState& state, juce::StringArray entries,
                juce::String titleText, juce::String caption, std::function<float()> source, float meterMax,
                std::function<juce::String()> text)
    : AudioProcessorEditor (processorToEdit),
      apvts (state),
      title (std::move (titleText)),
      mainMeterCaption (std::move (caption)),
      mainMeterSource (std::move (source)),
      mainMeterText (std::move (text)),
      mainMeterMax (meterMax)
{
    latencySource = [this] { return processor.getLatencySamples(); };

    // Installed first so every child made below draws with it.
    setLookAndFeel (&look);

    // paint() fills the whole editor first, so whatever lies behind it need not be painted.
    setOpaque (true);

    // The parent paints the panel through this, which draws the child widgets from a layer.
    setCachedComponentImage (new PanelLayerPainter (*this));

    logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);

    int cellEntries = 0;
    for (const auto& entry : entries)
        if (! entry.startsWith ("#") && ! entry.startsWith ("!"))
            ++cellEntries;
    columns = juce::jlimit (1, 4, cellEntries);

    int column = 0, rowTop = 0, rowPitch = kRowPitch;
    auto closeRow = [&]
    {
        rowTop += rowPitch;
        column = 0;
        rowPitch = kRowPitch;
    };
    auto advance = [&]
    {
        if (++column >= columns)
            closeRow();
    };

    for (const auto& entry : entries)
    {
        if (entry.startsWith ("#"))
        {
            if (column > 0)
                closeRow();
            if (rowTop > 0 || ! sections.empty())
                rowTop += 10;
            sections.push_back ({ entry.substring (1), rowTop });
            rowTop += 30;
        }
        else if (entry.startsWith ("!"))
        {
            addBypassSwitch (*this, entry.substring (1));
        }
        else if (entry == "_")
        {
            advance();
        }
        else if (entry.startsWith ("*"))
        {
            auto* control = controls.add (new Control());
            control->x = column * kCellWidth;
            control->y = rowTop;
            advance();
            addResetButton (*this, *control, entry.substring (1));
        }
        else
        {
            auto rest = entry;
            if (rest.startsWith ("["))
            {
                rest = rest.substring (1);
                groups.push_back ({ controls.size(), controls.size() });
                groupOpen = true;
            }

            const bool closesGroup = rest.endsWith ("]");
            if (closesGroup)
                rest = rest.dropLastCharacters (1);

            juce::juce_wchar mark = 0;
            if (rest.isNotEmpty() && juce::String ("=~|?").containsChar (rest[0]))
            {
                mark = rest[0];
                rest = rest.substring (1);
            }

            juce::String switchId;
            if (const int arrow = rest.indexOfChar ('>'); arrow >= 0)
            {
                switchId = rest.substring (arrow + 1);
                rest = rest.substring (0, arrow);
            }

            auto* control = controls.add (new Control());
            control->x = column * kCellWidth;
            control->y = rowTop;
            control->paramId = rest;

            if (groupOpen)
            {
                control->inGroup = true;
                groups.back().second = controls.size() - 1;
            }
            if (closesGroup)
                groupOpen = false;

            if (mark == '|')
            {
                control->height = 206;
                rowPitch = kFaderRowPitch;
            }

            advance();
            addParameterCell (*this, *control, mark, switchId);
        }
    }

    if (column > 0)
        rowTop += rowPitch;

    // Present with any value, even an empty one.
    if (std::getenv ("KZ_NEON") != nullptr)
        setNeonBackdrop (true);

    setSize (columns * kCellWidth + 260, juce::jmax (220, rowTop + 56 + (groups.empty() ? 0 : 7)));
    startTimer (33);
}

Editor::~Editor()
{
    // The children about to go repaint this editor; the painter that would hear of it goes first.
    setCachedComponentImage (nullptr);
    setLookAndFeel (nullptr);
}

//==============================================================================
void Editor::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const int left = juce::jmin (width, layout::kLeftColumn);
    const int top = juce::jmin (height, layout::kHeaderHeight);
    int freeWidth = width - left;
    const int freeHeight = height - top;
    const int gridWidth = columns * kCellWidth;

    customArea = { layout::kLeftColumn, layout::kHeaderHeight, gridWidth, height - 56 };

    if (headerComponent != nullptr)
        headerComponent->setBounds (gridWidth - 2, 11, 88, 24);

    // Meters take 76-pixel columns from the right edge, the last meter rightmost.
    for (auto meter = meters.rbegin(); meter != meters.rend(); ++meter)
    {
        const int cw = juce::jmin (freeWidth, 76);
        meter->bounds = { left + freeWidth - cw + 27, top + 18, juce::jmax (cw - 54, 0), juce::jmax (freeHeight - 44, 0) };
        freeWidth -= cw;
    }

    if (mainMeterHidden)
    {
        mainMeterBounds = {};
    }
    else
    {
        const int cw = juce::jmin (freeWidth, 70);
        mainMeterBounds = { left + freeWidth - cw + 24, top + 18, juce::jmax (cw - 48, 0), juce::jmax (freeHeight - 44, 0) };
    }

    if (bypassButton != nullptr)
        bypassButton->setBounds (gridWidth + 84, 11, 98, 24);

    for (auto* control : controls)
    {
        const int x0 = left + control->x;
        const int y0 = top + control->y;
        int h = control->height;

        const int lh = juce::jmin (h, 18);
        control->label.setBounds (x0, y0, kCellWidth, lh);
        const int y1 = y0 + lh;
        h -= lh;

        if (control->hasSwitch)
        {
            const int bh = juce::jmin (h, 20);
            h -= bh;
            control->button->setBounds (x0 + 14, y1 + h - (20 - bh) / 2, 76, 20);
            control->slider->setBounds (x0, y1, kCellWidth, h);
        }
        else
        {
            if (control->slider != nullptr)
                control->slider->setBounds (x0, y1, kCellWidth, h);

            if (control->button != nullptr)
            {
                const int by = y1 + (h - 28) / 2;
                if (control->inGroup)
                    control->button->setBounds (x0 + 10, by, 84, 28);
                else
                    control->button->setBounds (x0 + 6, by, 92, 28);

                if (control->slider == nullptr)
                    control->label.setBounds (x0, y1 + (h - 18) / 2 - 27, kCellWidth, 18);
            }
        }

        if (control->combo != nullptr)
        {
            int cx = x0 + 6;
            const int cy = y1 + (h - 26) / 2;
            int cw = 92;
            for (const auto& extra : comboWidths)
            {
                if (extra.first == control->paramId)
                {
                    cx -= extra.second;
                    cw = juce::jmax (cw + extra.second, 0);
                }
            }
            control->combo->setBounds (cx, cy, cw, 26);
            control->label.setBounds (cx + cw / 2 - 52, y1 + h / 2 - 36, kCellWidth, 18);
        }
    }
}

//==============================================================================
void Editor::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getEventRelativeTo (this).getPosition();
    for (const auto& meter : meters)
    {
        if (meter.setMarker != nullptr && grabZone (meter).contains (p))
        {
            setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
            return;
        }
    }
    setMouseCursor (juce::MouseCursor());
}

void Editor::mouseDown (const juce::MouseEvent& e)
{
    dragMeter = -1;

    if (customMode && customMouse != nullptr && customMouse (e, 0))
    {
        customMouseCaptured = true;
        repaint();
        return;
    }

    const auto p = e.getEventRelativeTo (this).getPosition();

    // Knobs that do not take clicks themselves: a locked one unlocks, a switched-off one comes back.
    for (auto* control : controls)
    {
        if (control->slider == nullptr || ! control->slider->getBounds().contains (p))
            continue;

        if (control->locked)
        {
            control->locked = false;
            control->slider->setAlpha (1.0f);
            control->label.setAlpha (1.0f);
            control->slider->setInterceptsMouseClicks (true, true);
            return;
        }

        if (control->switchParam != nullptr && control->switchParam->getValue() > 0.5f
            && control->buttonAttachment != nullptr)
        {
            control->buttonAttachment->setValueAsCompleteGesture (0.0f);
            return;
        }
    }

    for (int i = 0; i < (int) meters.size(); ++i)
        if (meters[(size_t) i].setMarker != nullptr && grabZone (meters[(size_t) i]).contains (p))
            dragMeter = i;

    if (dragMeter >= 0)
    {
        if (auto& gesture = meters[(size_t) dragMeter].markerGesture)
            gesture (true);
        mouseDrag (e);
    }
}

void Editor::mouseDrag (const juce::MouseEvent& e)
{
    if (customMouseCaptured)
    {
        customMouse (e, 1);
        repaint();
        return;
    }

    if (dragMeter < 0 || dragMeter >= (int) meters.size())
        return;

    auto& meter = meters[(size_t) dragMeter];
    const auto b = meter.bounds;
    const int py = e.getEventRelativeTo (this).getPosition().y;
    const float t = juce::jlimit (0.0f, 1.0f, (float) (b.getY() + b.getHeight() - py) / (float) juce::jmax (b.getHeight(), 1));
    meter.setMarker (meter.minValue + t * (meter.maxValue - meter.minValue));
    repaint();
}

void Editor::mouseUp (const juce::MouseEvent& e)
{
    if (customMouseCaptured)
    {
        customMouse (e, 2);
        customMouseCaptured = false;
        repaint();
        return;
    }

    if (dragMeter >= 0 && dragMeter < (int) meters.size())
        if (auto& gesture = meters[(size_t) dragMeter].markerGesture)
            gesture (false);

    dragMeter = -1;
}
} // namespace kz
