#include "kit/ScaledEditor.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace kz
{
namespace
{
constexpr int kHeaderHeight = 26;

// The file holds a few digits; reading a short prefix keeps a stray huge file from being loaded.
constexpr int kMaxBytesRead = 64;

// Only a regular file is opened: a named pipe or device in its place would block the message
// thread on open or read.
bool isRegularFile (const juce::File& file)
{
    std::error_code error;
    return std::filesystem::is_regular_file (std::filesystem::u8path (file.getFullPathName().toStdString()), error);
}

// The leading decimal integer of text, read as atoi does (optional sign, then digits; no digits
// give 0), but saturating instead of overflowing.
int leadingInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    bool negative = false;

    if (*p == '+' || *p == '-')
        negative = (p.getAndAdvance() == '-');

    long long value = 0;

    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (value * 10 + (*p - '0'), (long long) std::numeric_limits<int>::max());

    return (int) (negative ? -value : value);
}

float readSavedScale()
{
    const auto file = uiScaleFile();

    if (! isRegularFile (file))
        return 1.0f;

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return 1.0f;

    char bytes[kMaxBytesRead];
    const auto numRead = stream.read (bytes, kMaxBytesRead);
    const auto text = numRead > 0 ? juce::String::createStringFromData (bytes, numRead) : juce::String();

    switch (leadingInteger (text.trim()))
    {
        case 85: return 0.85f;
        case 75: return 0.75f;
        default: return 1.0f;
    }
}

// Failures are ignored: the chosen size still applies to the open editor. The text goes to a
// temporary file that then replaces the old one, and only once it has been written: JUCE asserts
// when asked to move a temporary file that could not be made.
void writeSavedScale (float scale)
{
    const auto file = uiScaleFile();
    file.getParentDirectory().createDirectory();

    juce::TemporaryFile temporary (file);
    {
        juce::FileOutputStream stream (temporary.getFile());
        if (! stream.openedOk() || ! stream.writeText (juce::String (juce::roundToInt (scale * 100.0f)), false, false, nullptr))
            return;

        stream.flush();
        if (stream.getStatus().failed())
            return;
    }

    temporary.overwriteTargetFileWithTemporary();
}
} // namespace

juce::File uiScaleFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Kestrel Zone Audio")
        .getChildFile ("window-size.txt");
}

ScaledEditor::ScaledEditor (juce::AudioProcessor& owner, juce::AudioProcessorEditor* editor)
    : AudioProcessorEditor (owner), inner (editor)
{
    frame.addAndMakeVisible (*inner);
    addAndMakeVisible (frame);

    // paint() fills every pixel the wrapped editor does not cover, so the host's window behind
    // this one need not be painted.
    setOpaque (true);

    sizeButton.setColour (juce::TextButton::buttonColourId, kPanel);
    sizeButton.setColour (juce::TextButton::textColourOffId, withAlphaByte (kCream, 0xB2));
    sizeButton.setTooltip ("Window size");
    sizeButton.onClick = [this]
    {
        scale = scale > 0.9f ? 0.85f : (scale > 0.8f ? 0.75f : 1.0f);
        writeSavedScale (scale);
        apply();
    };
    addAndMakeVisible (sizeButton);

    scale = readSavedScale();
    apply();
}

ScaledEditor::~ScaledEditor() = default;

void ScaledEditor::apply()
{
    applying = true;

    inner->setTopLeftPosition (0, 0);
    frame.setBounds (inner->getBounds());
    frame.setTransform (juce::AffineTransform (scale, 0.0f, 0.0f, 0.0f, scale, (float) kHeaderHeight));

    const auto text = juce::String (juce::roundToInt (scale * 100.0f)) + "%";
    if (sizeButton.getButtonText() != text)
        sizeButton.setButtonText (text);

    setSize (juce::roundToInt ((float) inner->getWidth() * scale),
             juce::roundToInt ((float) inner->getHeight() * scale) + kHeaderHeight);

    sizeButton.toFront (false);
    applying = false;
}

void ScaledEditor::resized()
{
    sizeButton.setBounds (getWidth() - 50, 4, 44, 18);
}

void ScaledEditor::paint (juce::Graphics& g)
{
    // An opaque wrapped editor covers every whole pixel inside its scaled bounds: the frame carries
    // the scaling, so its area is where the wrapped editor appears. Pixels it covers only in part
    // are filled here first and blended by it.
    if (inner->isOpaque())
    {
        const auto shown = inner->getBounds().toFloat().transformedBy (frame.getTransform());
        g.excludeClipRegion (juce::Rectangle<int>::leftTopRightBottom ((int) std::ceil (shown.getX()), (int) std::ceil (shown.getY()),
                                                                       (int) std::floor (shown.getRight()),
                                                                       (int) std::floor (shown.getBottom())));
    }

    g.fillAll (kBg);
    g.setColour (withAlphaByte (kCream, 0x0F));
    g.fillRect (0, kHeaderHeight - 1, getWidth(), 1);
}

void ScaledEditor::childBoundsChanged (juce::Component* child)
{
    if (child == inner.get() && ! applying)
        apply();
}

ScaledEditor::Frame::Frame (ScaledEditor& ownerToNotify) : owner (ownerToNotify)
{
    setInterceptsMouseClicks (false, true);
}

void ScaledEditor::Frame::childBoundsChanged (juce::Component* child)
{
    owner.childBoundsChanged (child);
}
} // namespace kz
