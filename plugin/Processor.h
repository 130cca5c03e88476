#pragma once

#include <JuceHeader.h>

#include "plugin/SlidingMinimum.h"

#include <array>
#include <atomic>
#include <cmath>
#include <vector>

// The loudness engine: K-weighted measurement, a gain rider towards a target loudness and a
// linked sample-peak ceiling limiter. Everything in processBlock runs on the audio thread without
// allocating or locking; the editor reads only the published atomics and history rings below.
class LoudnessProcessor : public juce::AudioProcessor
{
public:
    static constexpr int kHistorySize = 600;

    // One second-order section in transposed direct form II, single precision.
    struct Biquad
    {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
        float a1 = 0.0f, a2 = 0.0f;
        float s1 = 0.0f, s2 = 0.0f;

        float process (float x) noexcept
        {
            const float y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    // BS.1770 K-weighting: high-frequency shelf, then the revised low-frequency B-curve.
    struct KWeighting
    {
        Biquad shelf, highPass;

        float process (float x) noexcept { return highPass.process (shelf.process (x)); }
    };

    LoudnessProcessor();
    ~LoudnessProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    // Coefficients for sample rate fs, computed in double precision and stored as float; states 0.
    static KWeighting makeKWeighting (double fs);

    // 10 * log10 (ms + 1e-12) - 0.691, the loudness of a K-weighted mean square.
    static float loudnessOf (float meanSquare) noexcept;
    static float loudnessOf (double meanSquare) noexcept { return loudnessOf ((float) meanSquare); }

    // Input samples that are not finite, or so far beyond full scale that no real signal reaches
    // them (above +200 dBFS), are faults upstream and are taken as silence. Everything else passes
    // unchanged, so the squares and averages downstream can never overflow.
    static constexpr float kLargestInput = 1.0e10f;
    static float usableInput (float x) noexcept { return std::abs (x) <= kLargestInput ? x : 0.0f; }

    //==============================================================================
    const juce::String getName() const override { return "KZ Loudness"; }

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    // Host bypass: the audio passes unprocessed but delayed by the latency of the current mode, so
    // that engaging or releasing bypass moves nothing in time.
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

    // Readout texts: "+3.5 dB", "-2.0 dB", "+0.0 dB" and "-16.3 LUFS".
    static juce::String gainText (float dB);
    static juce::String loudnessText (float lufs);

    //==============================================================================
    // Members are public: the editor, the graph and the tests read them directly. Only the audio
    // thread writes the published values; the message thread only loads them.
    juce::AudioProcessorValueTreeState apvts;

    std::atomic<float> gainDb { 0.0f };   // smoothed rider gain in dB, stored once per block
    std::atomic<float> outLufs { -70.0f }; // output short-term loudness, stored once per block

    // 30 s of history, one entry every 50 ms of audio; each element is loaded and stored whole.
    std::array<std::atomic<float>, kHistorySize> histIn {}, histOut {}, histGain {}, histLimit {};
    std::atomic<int> histPos { 0 }; // next entry to write, which is also the oldest

    std::atomic<float>* targetParam = nullptr;
    std::atomic<float>* speedParam = nullptr;
    std::atomic<float>* rangeParam = nullptr;
    std::atomic<float>* ceilParam = nullptr;
    std::atomic<float>* limParam = nullptr;

    // Look-ahead rings of the "Clean" limiter, sized in prepareToPlay. needRing holds the gains
    // the last L samples need and finds their minimum in constant time.
    std::vector<float> delayL, delayR;
    SlidingMinimum needRing;
    std::vector<float> minRing;
    int lookaheadSamples = 240;
    int lookaheadPos = 0;
    int reportedLatency = -1;
    std::atomic<int> publishedLatency { 0 }; // reportedLatency, stored for the editor whenever it is reported
    double minSum = 0.0;

    double sampleRate = 48000.0;
    double measuredSeconds = 0.0;

    // The averages and the gain smoothing run in double precision: at high rates and long time
    // constants their one-pole coefficient lies within a few float steps of 1, where a
    // single-precision average stalls short of its input.
    std::array<KWeighting, 2> inK {}, outK {};
    double inMomentaryMs = 0.0;
    double rideMs = 0.0;
    double outShortMs = 0.0;
    double rideGainDb = 0.0;
    float limiterGain = 1.0f;
    double outMomentaryMs = 0.0;
    float limiterGainMin = 1.0f;
    int histSamples = 0;
    bool armed = false;
    int holdSamples = 0;
    bool prepared = false;  // audio passes untouched until the first prepareToPlay
    bool bypassed = false;  // the last block went through processBlockBypassed

    // Finds the look-ahead minimum by scanning the whole window instead: the reference the
    // constant-time minimum is tested against. Set it before prepareToPlay, for a whole run.
    bool lookaheadByScan = false;

private:
    // Reports the latency of the mode; entering "Clean" starts its look-ahead afresh.
    void followLimiterMode (bool clean);
    // Empties the delay lines (when asked) and the limiter's windows, as prepareToPlay leaves them;
    // the position in the rings runs on, so audio kept in the lines stays in order.
    void restartLookahead (bool clearDelayLines);
    // Writes the history entry at position and moves on, once every 50 ms of audio.
    void writeHistoryEntry (int& position, float gainShownDb);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessProcessor)
};
