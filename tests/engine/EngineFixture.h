#pragma once

#include "plugin/Processor.h"

#include <cmath>
#include <functional>
#include <memory>

namespace kztest
{
constexpr double kTwoPi = 6.283185307179586;

// Drives one LoudnessProcessor through blocks of generated audio.
struct Engine
{
    std::unique_ptr<LoudnessProcessor> processor = std::make_unique<LoudnessProcessor>();
    juce::MidiBuffer midi;
    long long samplesDone = 0;

    LoudnessProcessor& operator*() { return *processor; }
    LoudnessProcessor* operator->() { return processor.get(); }

    void set (const juce::String& id, float plainValue)
    {
        auto* p = processor->apvts.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    float get (const juce::String& id) { return processor->apvts.getRawParameterValue (id)->load(); }

    void prepare (double fs = 48000.0, int block = 512)
    {
        processor->prepareToPlay (fs, block);
        samplesDone = 0;
    }

    double rate() const { return processor->getSampleRate() > 0 ? processor->getSampleRate() : processor->sampleRate; }

    // Runs seconds of audio in blocks of blockSize; signal(channel, absoluteSampleIndex) gives the input.
    // onBlock, when set, sees every processed block with the absolute index of its first sample.
    void run (double seconds, int channels, const std::function<float (int, long long)>& signal, int blockSize = 512,
              const std::function<void (const juce::AudioBuffer<float>&, long long)>& onBlock = {})
    {
        const long long total = (long long) std::llround (seconds * processor->sampleRate);
        juce::AudioBuffer<float> buffer (channels, blockSize);
        for (long long done = 0; done < total;)
        {
            const int n = (int) std::min<long long> (blockSize, total - done);
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, signal (c, samplesDone + i));
            processor->processBlock (buffer, midi);
            if (onBlock)
                onBlock (buffer, samplesDone);
            done += n;
            samplesDone += n;
        }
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
} // namespace kztest
