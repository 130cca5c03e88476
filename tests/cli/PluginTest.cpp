// The command line against the plug-in itself: what it renders is what the plug-in gives in a
// host. The one command-line test program that links JUCE, for the plug-in run in-process.
#include <JuceHeader.h>

#include "CliFixture.h"

#include "cli/Programme.h"
#include "plugin/Processor.h"

using kz::LoudnessProcessor;

namespace
{
using kz::test::firstDifference;
using kz::test::readAudio;
using kz::test::writeAudio;

using Render = kz::test::CliScratch;

// The plug-in run in-process as a host with delay compensation runs it: the input, then silence in
// full blocks, the first `latency` output frames dropped.
kz::test::AudioBuffer engineOutput (const kz::test::AudioBuffer& input, double rate, int block, bool zeroLatency)
{
    LoudnessProcessor processor;
    const auto set = input.channels() == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    processor.setBusesLayout (layout);
    auto* lim = processor.apvts.getParameter ("lim");
    lim->setValueNotifyingHost (zeroLatency ? 1.0f : 0.0f);
    processor.prepareToPlay (rate, block);
    const int latency = processor.getLatencySamples();

    const int frames = input.frames(), channels = input.channels();
    juce::AudioBuffer<float> stream (channels, ((frames + latency) / block + 1) * block);
    stream.clear();
    for (int c = 0; c < channels; ++c)
        stream.copyFrom (c, 0, input.channel (c), frames);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (channels, block);
    for (int at = 0; at + block <= stream.getNumSamples() && at < frames + latency; at += block)
    {
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, stream, c, at, block);
        processor.processBlock (buffer, midi);
        for (int c = 0; c < channels; ++c)
            stream.copyFrom (c, at, buffer, c, 0, block);
    }

    kz::test::AudioBuffer out (channels, frames);
    for (int c = 0; c < channels; ++c)
        std::copy_n (stream.getReadPointer (c, latency), frames, out.channel (c));
    return out;
}

// With the defaults the file is exactly what the plug-in's engine gives, latency accounted for.
TEST_F (Render, EqualsThePluginEngineRunInProcess)
{
    using K = kz::cli::Passage::Kind;
    const auto programme = kz::cli::makeProgramme ({ { K::speech, 3.0, -30.0 }, { K::pause, 0.5, 0 }, { K::music, 3.0, -10.0 } }, 48000.0);
    ASSERT_TRUE (writeAudio (file ("in.wav"), programme, 48000.0));

    for (const bool zeroLatency : { false, true })
        for (int block : { 512, 100 })
        {
            SCOPED_TRACE ((zeroLatency ? "zero latency, block " : "clean, block ") + std::to_string (block));
            std::vector<std::string> args { "render", "in.wav", "out.wav", "--block", std::to_string (block), "--quiet" };
            if (zeroLatency)
                args.insert (args.end(), { "--limiter", "zero-latency" });
            const auto r = run (args);
            ASSERT_EQ (r.status, 0) << r.err;
            EXPECT_EQ (firstDifference (readAudio (file ("out.wav")).samples, engineOutput (programme, 48000.0, block, zeroLatency)), -1);
        }
}
} // namespace
