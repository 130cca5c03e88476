#include "Processor.h"

#include "kit/Editor.h"
#include "kit/ScaledEditor.h"
#include "plugin/GraphPainter.h"
#include "plugin/ReadoutText.h"

#include <cmath>

namespace kz
{

LoudnessProcessor::LoudnessProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "KZLoudness", layout()),
      reportsLatencyInBlock (wrapperType == wrapperType_LV2)
{
    targetParam = apvts.getRawParameterValue (parameterId (kTarget));
    speedParam = apvts.getRawParameterValue (parameterId (kSpeed));
    rangeParam = apvts.getRawParameterValue (parameterId (kRange));
    ceilParam = apvts.getRawParameterValue (parameterId (kCeiling));
    limParam = apvts.getRawParameterValue (parameterId (kLimiter));
    if (! reportsLatencyInBlock)
        startTimer (kLatencyCheckMilliseconds);
}

LoudnessProcessor::~LoudnessProcessor() { stopTimer(); }

juce::AudioProcessorValueTreeState::ParameterLayout LoudnessProcessor::layout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout params;
    for (auto& p : kz::makeParameters())
        params.add (std::move (p));
    return params;
}

//==============================================================================
kz::EngineSettings LoudnessProcessor::readSettings() noexcept
{
    return settingsReader.read (targetParam->load(), speedParam->load(), rangeParam->load(), ceilParam->load(), limParam->load());
}

void LoudnessProcessor::prepareToPlay (double newSampleRate, int)
{
    engine.prepare (newSampleRate, readSettings());
    const int latency = engine.latencySamples();
    publishedLatency.store (latency);
    setLatencySamples (latency);
}

void LoudnessProcessor::timerCallback()
{
    const int wanted = publishedLatency.load();
    if (wanted != getLatencySamples())
        setLatencySamples (wanted);
}

bool LoudnessProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void LoudnessProcessor::process (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    if (! engine.isPrepared())
        return;
    engine.process (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), readSettings(), bypassed);
    const int latency = engine.latencySamples();
    publishedLatency.store (latency);
    if (reportsLatencyInBlock && latency != getLatencySamples())
        setLatencySamples (latency);
}

void LoudnessProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void LoudnessProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

//==============================================================================
void LoudnessProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // copyState writes every parameter's value into the tree under the tree's own lock.
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

namespace
{
// JUCE's binary envelope (AudioProcessor::copyXmlToBinary): "VC2!", the little-endian length of
// the XML text, the UTF-8 text. Read as getXmlFromBinary reads it, except that text which is not
// valid UTF-8 counts as damaged instead of tripping JUCE's assertion in the decoder, and so does
// text that would hang JUCE's XML parser.
std::unique_ptr<juce::XmlElement> readEnvelope (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;

    if (sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    const int textBytes = std::min (sizeInBytes - 8, length);

    if (! juce::CharPointer_UTF8::isValidString (text, textBytes))
        return {};

    // JUCE's parser loops forever on a processing instruction ("<?...?>") followed by text inside
    // an element. A state this plug-in wrote has none after its XML declaration, so one there is
    // damage.
    const auto xmlText = juce::String::fromUTF8 (text, textBytes);
    const auto afterDeclaration = xmlText.trimStart().startsWith ("<?xml") ? xmlText.fromFirstOccurrenceOf ("?>", false, false) : xmlText;
    if (afterDeclaration.contains ("<?"))
        return {};

    return juce::parseXML (xmlText);
}

// A value tree has no text: text between a saved state's elements is dropped before the tree is
// made (JUCE would drop it too, but asserts).
void dropTextElements (juce::XmlElement& xml)
{
    xml.deleteAllTextElements();
    for (auto* child : xml.getChildIterator())
        dropTextElements (*child);
}

// Saved values that are not finite numbers count as missing (the parameter takes its default);
// finite ones outside the range are brought to its nearer end. The parameters would clamp those
// themselves, but a NaN would pass through their clamping, and JUCE asserts on both.
void keepSavedValuesUsable (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& apvts)
{
    for (auto child : tree)
    {
        auto* parameter = apvts.getParameter (child.getProperty ("id").toString());
        if (parameter == nullptr || ! child.hasProperty ("value"))
            continue;

        const auto value = (double) child.getProperty ("value");
        const auto& range = parameter->getNormalisableRange();

        // Damaged text can hold the attribute more than once: only the first counts.
        while (child.hasProperty ("value"))
            child.removeProperty ("value", nullptr);
        if (std::isfinite (value))
            child.setProperty ("value", juce::jlimit ((double) range.start, (double) range.end, value), nullptr);
    }
}
} // namespace

void LoudnessProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything that is not our envelope around a "KZLoudness" tree is ignored.
    if (auto xml = readEnvelope (data, sizeInBytes))
    {
        if (xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        {
            dropTextElements (*xml);
            auto tree = juce::ValueTree::fromXml (*xml);
            keepSavedValuesUsable (tree, apvts);
            apvts.replaceState (tree);
        }
    }
}

//==============================================================================
// The plug-in window: the control panel over a 30-second history graph, shown at the user's
// saved size.

namespace
{
// The graph overlaps the panel's bottom rows and draws nothing in them.
constexpr int kGraphOverlap = 4;

// Input and output loudness, target, limiter activity and rider gain over the last 30 s, read
// afresh from the processor at every paint.
class LoudnessGraph : public juce::Component, public juce::Timer
{
public:
    explicit LoudnessGraph (LoudnessProcessor& p) : processor (p) { startTimer (50); }
    ~LoudnessGraph() override { stopTimer(); }

    void paint (juce::Graphics& g) override
    {
        // A repaint of the panel reaches only the rows over it, where the graph draws nothing.
        if (! g.clipRegionIntersects (getLocalBounds().withTrimmedTop (kGraphOverlap)))
            return;

        constexpr int n = LoudnessProcessor::kHistorySize;
        const int pos = ((processor.readouts().histPos.load (std::memory_order_relaxed) % n) + n) % n;

        // The rings, oldest entry first.
        size_t k = 0;
        processor.readouts().forEachEntry (pos, n,
                                           [&] (float in, float out, float rider, float limiter)
                                           {
                                               input[k] = in;
                                               output[k] = out;
                                               gain[k] = rider;
                                               limit[k++] = limiter;
                                           });

        GraphPainter::Scene scene;
        scene.history = { input.data(), output.data(), gain.data(), limit.data(), n };
        scene.targetLufs = processor.targetParam->load();
        scene.rangeDb = processor.rangeParam->load();
        scene.gainDb = processor.readouts().gainDb.load();
        // Under the graph lies the window's plain background, except in the rows over the panel.
        painter.paintOver (g, *this, kz::kBg, getLocalBounds().withTrimmedTop (kGraphOverlap), (float) getWidth(),
                           (float) getHeight(), scene);
    }

    void timerCallback() override { repaint(); }

private:
    LoudnessProcessor& processor;
    GraphPainter painter;
    std::array<float, LoudnessProcessor::kHistorySize> input {}, output {}, gain {}, limit {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessGraph)
};

// The control panel with the history graph below it; the graph overlaps the panel's bottom
// 4 pixels and lies in front of it.
class LoudnessWindow : public juce::AudioProcessorEditor
{
public:
    LoudnessWindow (LoudnessProcessor& p, std::unique_ptr<kz::Editor> e)
        : AudioProcessorEditor (p), editor (std::move (e)), graph (p)
    {
        addAndMakeVisible (*editor);
        addAndMakeVisible (graph);
        setOpaque (true); // paint() fills the whole window
        setSize (editor->getWidth(), editor->getHeight() + 250);
    }

    // The graph (declared last) goes first, stopping its timer, then the panel.
    ~LoudnessWindow() override = default;

    void paint (juce::Graphics& g) override { g.fillAll (kz::kBg); }

    void resized() override
    {
        editor->setTopLeftPosition (0, 0);
        graph.setBounds (0, editor->getHeight() - kGraphOverlap, getWidth(), 250 + kGraphOverlap);
    }

private:
    std::unique_ptr<kz::Editor> editor;
    LoudnessGraph graph;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessWindow)
};
} // namespace

namespace
{
juce::StringArray parameterIds()
{
    juce::StringArray ids;
    for (const auto& p : kParameters)
        ids.add (juce::String (p.id.data(), p.id.size()));
    return ids;
}
} // namespace

juce::AudioProcessorEditor* LoudnessProcessor::createEditor()
{
    auto editor = std::make_unique<kz::Editor> (
        *this, apvts, parameterIds(), "Loudness", "Gain",
        [this] { return readouts().gainDb.load(); }, kParameters[kRange].highest, [this] { return gainText (readouts().gainDb.load()); });

    // The audio thread reports latency changes; the header reads the copy it publishes.
    editor->latencySource = [this] { return publishedLatency.load(); };

    // The gain bar is two-sided, its half scale following the rider's range.
    editor->mainMeterRange = [this] { return rangeParam->load(); };

    kz::Editor::Meter output;
    output.name = "Output";
    output.value = [this] { return readouts().outLufs.load(); };
    output.minValue = -40.0f;
    output.maxValue = -6.0f;
    output.text = [this] { return loudnessText (readouts().outLufs.load()); };
    output.marker = [this] { return targetParam->load(); };
    editor->meters.push_back (std::move (output));

    // One more meter column.
    editor->setSize (editor->getWidth() + 76, editor->getHeight());

    return new kz::ScaledEditor (*this, new LoudnessWindow (*this, std::move (editor)));
}
} // namespace kz
