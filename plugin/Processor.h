#pragma once

#include <JuceHeader.h>

#include "engine/Engine.h"
#include "engine/Parameters.h"
#include "plugin/ParameterLayout.h"

#include <atomic>

namespace kz
{

// The plug-in: the host's view of the loudness engine. Reads and cleans the five parameters once
// per block and hands them to the engine, reports the latency of the limiter's mode, keeps the
// state, and makes the window, which reads only what the engine publishes.
class LoudnessProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    static constexpr int kHistorySize = kz::Readouts::kHistorySize;

    LoudnessProcessor();
    ~LoudnessProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    //==============================================================================
    const juce::String getName() const override { return "KZ Loudness"; }

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    // Host bypass: the audio passes unprocessed but delayed by the latency of the current mode, so
    // that engaging or releasing bypass moves nothing in time; what was processed before leaves
    // processed.
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlockBypassed;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    // The parameter tree, which the window's controls attach to.
    juce::AudioProcessorValueTreeState apvts;

    // What the engine publishes for the window: live gain and loudness, 30 s of history.
    kz::Readouts& readouts() noexcept { return engine.readouts(); }

    // The latency of the current mode, stored by whichever thread last processed or prepared; the
    // window's header shows it and, but in an LV2 host, the message thread passes it on to the host.
    std::atomic<int> publishedLatency { 0 };

    // Raw parameter values of "target" and "range", which the window's graph draws.
    std::atomic<float>* targetParam = nullptr;
    std::atomic<float>* rangeParam = nullptr;

    // How often the message thread looks for a latency change to pass on to the host.
    static constexpr int kLatencyCheckMilliseconds = 10;

private:
    void process (juce::AudioBuffer<float>& buffer, bool bypassed);
    kz::EngineSettings readSettings() noexcept;

    // Passes a latency change of the audio thread on to the host: setLatencySamples calls the
    // host's listeners, whose wrappers lock and post messages, so it never runs on the audio thread
    // (but in an LV2 host, see reportsLatencyInBlock).
    void timerCallback() override;

    // JUCE's LV2 wrapper writes the latency port from getLatencySamples() at the end of each block
    // and does nothing when told of a change, so there the audio thread reports a new latency
    // itself, in the block that switched modes: an LV2 host that renders faster than real time, or
    // reads the port once after activation, sees the right value at once. setLatencySamples then
    // takes the processor's listener lock once per listener, as the wrapper itself does on this
    // thread for every parameter the host sets; nothing is allocated and no message is posted. The
    // timer does not run there, so no other thread writes the latency.
    const bool reportsLatencyInBlock;

    // The other raw parameter values, read once per block by the audio thread.
    std::atomic<float>* speedParam = nullptr;
    std::atomic<float>* ceilParam = nullptr;
    std::atomic<float>* limParam = nullptr;

    kz::Engine engine;
    kz::SettingsReader settingsReader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessProcessor)
};
} // namespace kz
