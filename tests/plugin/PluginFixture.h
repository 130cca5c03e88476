#pragma once

#include "common/Signals.h"
#include "engine/Parameters.h"
#include "plugin/Processor.h"

#include <memory>
#include <string_view>

using kz::LoudnessProcessor;

namespace kz::test
{
// A text of the parameter table as JUCE takes it.
inline juce::String stringOf (std::string_view text) { return juce::String (text.data(), text.size()); }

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

    // Runs seconds of audio through processBlock in blocks of blockSize (the last one shorter).
    void run (double seconds, int channels, const Signal& signal, int blockSize = 512)
    {
        const long long total = (long long) std::llround (seconds * sampleRate);
        juce::AudioBuffer<float> buffer (channels, blockSize);
        for (long long done = 0; done < total;)
        {
            const int n = (int) std::min<long long> (blockSize, total - done);
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, signal (c, done + i));
            processor->processBlock (buffer, midi);
            done += n;
        }
    }
};
} // namespace kz::test
