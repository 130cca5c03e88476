#include "PluginHost.h"

#include <cstdio>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}

class HostLatency : public testing::TestWithParam<Format>
{
protected:
    void SetUp() override { ASSERT_NE (host.plugin, nullptr) << host.error; }

    // What the host knows after preparing and one block of audio, with the message loop run.
    int latencyAfterBlock (int expected)
    {
        host.processSilence (2, 256);
        return host.latencyAfterMessages (expected);
    }

    Hosted host { GetParam() };
};
} // namespace

// "Clean" looks ahead 5 ms (at least 8 samples) and the host is told so at every sample rate.
TEST_P (HostLatency, CleanReportsTheLookAheadAtEachSampleRate)
{
    const struct { double rate; int latency; } cases[] = { { 44100.0, 220 }, { 48000.0, 240 }, { 96000.0, 480 }, { 192000.0, 960 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        host->releaseResources();
        host->prepareToPlay (c.rate, 256);
        EXPECT_EQ (latencyAfterBlock (c.latency), c.latency);
    }
}

TEST_P (HostLatency, SwitchingModesWhileRunningIsReportedToTheHost)
{
    host->prepareToPlay (96000.0, 256);
    ASSERT_EQ (latencyAfterBlock (480), 480);

    host.set ("Limiter", "Zero Latency");
    EXPECT_EQ (latencyAfterBlock (0), 0);

    host.set ("Limiter", "Clean");
    EXPECT_EQ (latencyAfterBlock (480), 480);
}

// A mode switch while playing reaches the host from the plug-in's message thread, not from the
// audio thread; with the host playing 1 ms blocks it arrives within a few timer periods. The
// time it took is printed.
TEST_P (HostLatency, ModeSwitchWhilePlayingReachesTheHostSoon)
{
    host->prepareToPlay (48000.0, 256);
    ASSERT_EQ (latencyAfterBlock (240), 240);
    for (const char* mode : { "Zero Latency", "Clean" })
    {
        host.set ("Limiter", mode);
        const int expected = juce::String (mode) == "Clean" ? 240 : 0;
        const double ms = host.millisecondsUntilLatency (expected, 48000.0);
        EXPECT_GE (ms, 0.0) << "the host never saw latency " << expected;
        std::printf ("%s: the host sees latency %d after %.1f ms\n", kzhost::nameOf (GetParam()), expected, ms);
    }
}

TEST_P (HostLatency, ZeroLatencyModeReportsNoneFromTheStart)
{
    host->prepareToPlay (48000.0, 256);
    host.set ("Limiter", "Zero Latency");
    EXPECT_EQ (latencyAfterBlock (0), 0);
}

// An LV2 host reads the latency port after each block. It carries the new latency at the end of
// the very block that switched modes, with no message loop running, also while the host renders
// as fast as it can, and after a restore in "Zero Latency".
TEST (HostLatencyLv2, ThePortIsRightAtTheEndOfTheSwitchingBlock)
{
    Hosted host (Format::lv2);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    host->prepareToPlay (48000.0, 256);
    host.processSilence (2, 256);
    ASSERT_EQ (host->getLatencySamples(), 240);

    for (const char* mode : { "Zero Latency", "Clean", "Zero Latency" })
    {
        const int expected = juce::String (mode) == "Clean" ? 240 : 0;
        host.set ("Limiter", mode);
        host.processSilence (2, 256);
        EXPECT_EQ (host->getLatencySamples(), expected) << mode;

        // Five seconds of audio, faster than real time.
        for (int block = 0; block < 48000 * 5 / 256; ++block)
        {
            host.processSilence (2, 256);
            ASSERT_EQ (host->getLatencySamples(), expected) << mode << ", block " << block;
        }
    }
}

TEST (HostLatencyLv2, ARestoreInZeroLatencyReportsNoneAfterTheFirstBlock)
{
    juce::MemoryBlock state;
    {
        Hosted saved (Format::lv2);
        ASSERT_NE (saved.plugin, nullptr) << saved.error;
        saved->prepareToPlay (48000.0, 256);
        saved.set ("Limiter", "Zero Latency");
        saved.processSilence (2, 256);
        ASSERT_EQ (saved->getLatencySamples(), 0);
        saved->getStateInformation (state);
    }

    Hosted host (Format::lv2);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    host->setStateInformation (state.getData(), (int) state.getSize());
    host->prepareToPlay (48000.0, 256);
    host.processSilence (2, 256);
    EXPECT_EQ (host->getLatencySamples(), 0);
    EXPECT_EQ (host.parameter ("Limiter")->getCurrentValueAsText(), "Zero Latency");
}

INSTANTIATE_TEST_SUITE_P (Formats, HostLatency, testing::Values (Format::vst3, Format::lv2), kzhost::FormatName());

// The VST3 wrapper negotiates bus layouts with the plug-in: matching mono or stereo only.
TEST (HostLayouts, Vst3AcceptsMatchingMonoOrStereoOnly)
{
    Hosted host (Format::vst3);
    ASSERT_NE (host.plugin, nullptr) << host.error;

    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto surround = juce::AudioChannelSet::create5point1();

    EXPECT_TRUE (host->checkBusesLayoutSupported (layoutOf (mono, mono)));
    EXPECT_TRUE (host->checkBusesLayoutSupported (layoutOf (stereo, stereo)));
    EXPECT_FALSE (host->checkBusesLayoutSupported (layoutOf (surround, surround)));
    EXPECT_FALSE (host->checkBusesLayoutSupported (layoutOf (mono, stereo)));
    EXPECT_FALSE (host->checkBusesLayoutSupported (layoutOf (stereo, mono)));

    // A refused layout leaves the plug-in as it was; an accepted one is taken.
    EXPECT_FALSE (host->setBusesLayout (layoutOf (mono, stereo)));
    EXPECT_EQ (host->getMainBusNumInputChannels(), 2);
    ASSERT_TRUE (host->setBusesLayout (layoutOf (mono, mono)));
    EXPECT_EQ (host->getMainBusNumInputChannels(), 1);
    EXPECT_EQ (host->getMainBusNumOutputChannels(), 1);
}

// LV2 fixes the channels in the bundle's description: the plug-in appears as stereo in and out.
TEST (HostLayouts, Lv2IsStereo)
{
    Hosted host (Format::lv2);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    EXPECT_EQ (host->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (host->getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE (host->checkBusesLayoutSupported (layoutOf (juce::AudioChannelSet::create5point1(),
                                                             juce::AudioChannelSet::create5point1())));
}
