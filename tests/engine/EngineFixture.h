#pragma once

#include "common/AudioBuffer.h"
#include "common/Signals.h"
#include "engine/Engine.h"
#include "engine/Parameters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kz::test
{
// Feeds total samples of signal (channel, index), indices from first on, in blocks of blockSize
// (the last one shorter) to process (buffer, indexOfItsFirstSample).
template <typename Process>
void feedBlocks (long long total, int channels, int blockSize, long long first,
                 const Signal& signal, Process&& process)
{
    AudioBuffer buffer (channels, blockSize);
    for (long long done = 0; done < total;)
    {
        const int n = (int) std::min<long long> (blockSize, total - done);
        buffer.setSize (channels, n);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, signal (c, first + done + i));
        process (buffer, first + done);
        done += n;
    }
}

// Drives one kz::Engine through blocks of generated audio, with its settings given as a host sets
// the plug-in's parameters: each value held as the plug-in's parameter holds it (on its steps,
// within its range), and the settings read from the five as the plug-in reads them.
struct EngineRun
{
    std::unique_ptr<kz::Engine> engine = std::make_unique<kz::Engine>();
    kz::EngineSettings settings;
    kz::EngineChannels layout; // the channels prepare gives the engine
    long long samplesDone = 0;

    kz::Engine& operator*() { return *engine; }
    kz::Engine* operator->() { return engine.get(); }

    void set (std::string_view id, float plainValue)
    {
        const auto index = indexOf (id);
        held[index] = kz::kParameters[index].heldValue (plainValue);
        const bool truePeak = settings.truePeak; // an option of the engine, not a parameter
        settings = kz::SettingsReader().read (held[kz::kTarget], held[kz::kSpeed], held[kz::kRange], held[kz::kCeiling],
                                              held[kz::kLimiter]);
        settings.truePeak = truePeak;
    }

    float get (std::string_view id) const { return held[indexOf (id)]; }

    void prepare (double fs = 48000.0, int /*block*/ = 512)
    {
        engine->prepare (fs, settings, layout);
        samplesDone = 0;
    }

    double rate() const { return engine->sampleRate(); }

    void process (AudioBuffer& buffer, bool bypassed = false)
    {
        engine->process (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), settings, bypassed);
    }
    void processBypassed (AudioBuffer& buffer) { process (buffer, true); }

    // Runs seconds of audio in blocks of blockSize; signal(channel, absoluteSampleIndex) gives the input.
    // onBlock, when set, sees every processed block with the absolute index of its first sample.
    void run (double seconds, int channels, const Signal& signal, int blockSize = 512,
              const std::function<void (const AudioBuffer&, long long)>& onBlock = {})
    {
        const long long total = (long long) std::llround (seconds * engine->sampleRate());
        feedBlocks (total, channels, blockSize, samplesDone, signal,
                    [&] (AudioBuffer& buffer, long long first)
                    {
                        process (buffer);
                        if (onBlock)
                            onBlock (buffer, first);
                        samplesDone += buffer.getNumSamples();
                    });
    }

private:
    static size_t indexOf (std::string_view id)
    {
        const auto* parameter = kz::findParameter (id);
        if (parameter == nullptr)
            throw std::invalid_argument ("no parameter \"" + std::string (id) + "\"");
        return (size_t) (parameter - kz::kParameters.data());
    }

    static std::array<float, kz::kParameters.size()> defaults()
    {
        std::array<float, kz::kParameters.size()> values {};
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = kz::kParameters[i].defaultValue;
        return values;
    }

    std::array<float, kz::kParameters.size()> held = defaults(); // the parameters' raw values
};
} // namespace kz::test
