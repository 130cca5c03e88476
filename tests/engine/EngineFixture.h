#pragma once

#include "engine/Engine.h"
#include "engine/Parameters.h"
#include "plugin/Processor.h"

#include <cmath>
#include <functional>
#include <memory>

using kz::LoudnessProcessor;

namespace kz::test
{
constexpr double kTwoPi = 6.283185307179586;

// Feeds total samples of signal (channel, index), indices from first on, in blocks of blockSize
// (the last one shorter) to process (buffer, indexOfItsFirstSample).
template <typename Process>
void feedBlocks (long long total, int channels, int blockSize, long long first,
                 const std::function<float (int, long long)>& signal, Process&& process)
{
    juce::AudioBuffer<float> buffer (channels, blockSize);
    for (long long done = 0; done < total;)
    {
        const int n = (int) std::min<long long> (blockSize, total - done);
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, signal (c, first + done + i));
        process (buffer, first + done);
        done += n;
    }
}

// Drives one kz::Engine through blocks of generated audio, with its settings given as a host sets
// the plug-in's parameters (snapped to their steps, as the plug-in's tree holds them).
struct Engine
{
    std::unique_ptr<kz::Engine> engine = std::make_unique<kz::Engine>();
    kz::EngineSettings settings;
    long long samplesDone = 0;

    kz::Engine& operator*() { return *engine; }
    kz::Engine* operator->() { return engine.get(); }

    void set (const juce::String& id, float plainValue)
    {
        const float v = kz::findParameter (id.toStdString())->heldValue (plainValue);
        if (id == "target") settings.targetLufs = v;
        else if (id == "speed") settings.speedSeconds = v;
        else if (id == "range") settings.rangeDb = v;
        else if (id == "ceil") settings.ceilingDb = v;
        else if (id == "lim") settings.limiter = v < 0.5f ? kz::LimiterMode::clean : kz::LimiterMode::zeroLatency;
    }

    float get (const juce::String& id) const
    {
        if (id == "target") return settings.targetLufs;
        if (id == "speed") return settings.speedSeconds;
        if (id == "range") return settings.rangeDb;
        if (id == "ceil") return settings.ceilingDb;
        return settings.limiter == kz::LimiterMode::clean ? 0.0f : 1.0f;
    }

    void prepare (double fs = 48000.0, int /*block*/ = 512)
    {
        engine->prepare (fs, settings);
        samplesDone = 0;
    }

    double rate() const { return engine->sampleRate(); }

    void process (juce::AudioBuffer<float>& buffer, bool bypassed = false)
    {
        engine->process (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), settings, bypassed);
    }
    void processBypassed (juce::AudioBuffer<float>& buffer) { process (buffer, true); }

    // Runs seconds of audio in blocks of blockSize; signal(channel, absoluteSampleIndex) gives the input.
    // onBlock, when set, sees every processed block with the absolute index of its first sample.
    void run (double seconds, int channels, const std::function<float (int, long long)>& signal, int blockSize = 512,
              const std::function<void (const juce::AudioBuffer<float>&, long long)>& onBlock = {})
    {
        const long long total = (long long) std::llround (seconds * engine->sampleRate());
        feedBlocks (total, channels, blockSize, samplesDone, signal,
                    [&] (juce::AudioBuffer<float>& buffer, long long first)
                    {
                        process (buffer);
                        if (onBlock)
                            onBlock (buffer, first);
                        samplesDone += buffer.getNumSamples();
                    });
    }
};

// Drives the plug-in shell, LoudnessProcessor, with its parameters set as a host sets them.
struct Plugin
{
    std::unique_ptr<LoudnessProcessor> processor = std::make_unique<LoudnessProcessor>();
    juce::MidiBuffer midi;

    LoudnessProcessor& operator*() { return *processor; }
    LoudnessProcessor* operator->() { return processor.get(); }

    void set (const juce::String& id, float plainValue)
    {
        auto* p = processor->apvts.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    float get (const juce::String& id) { return processor->apvts.getRawParameterValue (id)->load(); }

    double sampleRate = 48000.0;

    void prepare (double fs = 48000.0, int block = 512)
    {
        sampleRate = fs;
        processor->prepareToPlay (fs, block);
    }

    // Runs seconds of audio through processBlock in blocks of blockSize.
    void run (double seconds, int channels, const std::function<float (int, long long)>& signal, int blockSize = 512)
    {
        const long long total = (long long) std::llround (seconds * sampleRate);
        feedBlocks (total, channels, blockSize, 0, signal,
                    [this] (juce::AudioBuffer<float>& buffer, long long) { processor->processBlock (buffer, midi); });
    }
};

// A sine of the given peak amplitude and frequency at sample rate fs, the same on every channel.
inline std::function<float (int, long long)> sine (double amplitude, double hz, double fs)
{
    return [=] (int, long long i) { return (float) (amplitude * std::sin (kTwoPi * hz * (double) i / fs)); };
}

inline std::function<float (int, long long)> silence()
{
    return [] (int, long long) { return 0.0f; };
}

// Peak amplitude of a 1 kHz sine that reads the given loudness on both channels of a stereo bus.
inline double stereoSineAmplitudeFor (double lufs) { return std::pow (10.0, (lufs + 0.0426) / 20.0); }
} // namespace kz::test
