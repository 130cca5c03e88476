// Host bypass and hostile input, through the built VST3 and LV2.
#include "PluginHost.h"

#include <cmath>
#include <limits>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
constexpr double kRate = 48000.0;

// Peaks of 0.5 against a -9 dB ceiling (0.355): processing limits them, bypass must not.
float tone (int channel, long long i) { return (float) (0.5 * std::sin (0.013 * (double) i + channel)); }
constexpr float kCeiling = 0.35481339f * 1.000001f;

class HostBypass : public testing::TestWithParam<Format>
{
protected:
    void SetUp() override { ASSERT_NE (host.plugin, nullptr) << host.error; }

    Hosted host { GetParam(), kRate, 1024 };
};
} // namespace

// The host's own bypass (VST3: the parameter JUCE's wrapper adds; LV2: the "enabled" port) delays
// the audio by exactly the latency the plug-in reports, so that engaging and releasing it moves
// nothing in time and replays nothing stale; every sample leaves in the state it entered in.
TEST_P (HostBypass, KeepsTheReportedLatencyAcrossEngageAndRelease)
{
    auto* bypass = host->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    for (const char* mode : { "Clean", "Zero Latency" })
    {
        SCOPED_TRACE (mode);
        host->prepareToPlay (kRate, 1024);
        host.set ("Range", "0.0");
        host.set ("Ceiling", "-9.0");
        host.set ("Limiter", mode);
        host.processSilence (2, 1); // lets the latency reach the host
        const int latency = host.latencyAfterMessages (juce::String (mode) == "Clean" ? 240 : 0);
        EXPECT_EQ (latency, juce::String (mode) == "Clean" ? 240 : 0);
        host->releaseResources();
        host->prepareToPlay (kRate, 1024);

        juce::AudioBuffer<float> buffer (2, 1024);
        std::vector<bool> enteredBypassed;
        long long done = 0;
        for (int block = 0; block < 40; ++block)
        {
            const bool bypassed = (block / 5) % 2 == 1 || block == 32;
            enteredBypassed.resize (enteredBypassed.size() + (block % 4 == 3 ? 100 : 1024), bypassed);
            bypass->setValue (bypassed ? 1.0f : 0.0f);
            const int n = block % 4 == 3 ? 100 : 1024;
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, tone (c, done + i));
            host.process (buffer);

            // The output is the input the reported latency late. A sample that entered bypassed
            // leaves as it was; one that entered processed leaves held under the ceiling (the
            // rider is off): never louder, never of the other sign, whatever the block it leaves in.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                {
                    const long long at = done + i - latency;
                    const float in = at < 0 ? 0.0f : tone (c, at);
                    const float out = buffer.getSample (c, i);
                    if (at >= 0 && enteredBypassed[(size_t) at])
                        ASSERT_EQ (out, in) << "block " << block << ", channel " << c << ", sample " << i;
                    else
                        ASSERT_TRUE (std::abs (out) <= std::min (std::abs (in), kCeiling) && out * in >= 0.0f)
                            << "block " << block << ", channel " << c << ", sample " << i << ": " << out << " for " << in;
                }
            done += n;
        }
        bypass->setValue (0.0f);
        host->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, HostBypass, testing::Values (Format::vst3, Format::lv2), kzhost::FormatName());

namespace
{
class HostHostileInput : public testing::TestWithParam<Format>
{
};

// A programme with a block of NaN, infinities and 1e30 in it, through the built plug-in: every
// output sample stays finite and under the ceiling, and the output is, sample for sample, what
// the same programme with those samples silenced gives through a second instance.
TEST_P (HostHostileInput, FaultySamplesComeOutAsTheSilencedProgrammeWould)
{
    const float faults[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1.0e30f };
    std::vector<float> out[2];
    for (int run = 0; run < 2; ++run)
    {
        Hosted host (GetParam(), kRate, 512);
        ASSERT_NE (host.plugin, nullptr) << host.error;
        host->prepareToPlay (kRate, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        for (int block = 0; block < 300; ++block) // 3.2 s, the faults after 1 s
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                {
                    const bool faulty = block == 94 && (i + c) % 2 == 0;
                    const float programme = 0.3f * tone (c, block * 512 + i);
                    buffer.setSample (c, i, ! faulty ? programme : run == 0 ? faults[(size_t) (i / 2 % 4)] : 0.0f);
                }
            host.process (buffer);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                {
                    const float v = buffer.getSample (c, i);
                    ASSERT_TRUE (std::isfinite (v) && std::abs (v) <= 0.8912510f) << "block " << block << ": " << v;
                    out[run].push_back (v);
                }
        }
        host->releaseResources();
    }
    EXPECT_EQ (out[0], out[1]);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostHostileInput, testing::Values (Format::vst3, Format::lv2), kzhost::FormatName());
} // namespace

namespace
{
class HostUnderARidingGain : public testing::TestWithParam<Format>
{
};

// A quiet tone that the rider lifts towards -8 LUFS into a -6 dB ceiling, with the host's bypass
// toggled every block: no sample leaves above the larger of the ceiling and its own raw value.
TEST_P (HostUnderARidingGain, TogglingBypassNeverPutsASampleAboveTheCeiling)
{
    const auto quiet = [] (int c, long long i) { return 0.4f * tone (c, i); }; // peaks at -14 dBFS
    const float ceiling = 0.5011872f * 1.000001f;
    for (const char* mode : { "Clean", "Zero Latency" })
    {
        SCOPED_TRACE (mode);
        Hosted host (GetParam(), kRate, 256);
        ASSERT_NE (host.plugin, nullptr) << host.error;
        auto* bypass = host->getBypassParameter();
        ASSERT_NE (bypass, nullptr);
        host->prepareToPlay (kRate, 256);
        host.set ("Target", "-8.0");
        host.set ("Speed", "1.0");
        host.set ("Range", "24.0");
        host.set ("Ceiling", "-6.0");
        host.set ("Limiter", mode);
        const int latency = juce::String (mode) == "Clean" ? 240 : 0;

        juce::AudioBuffer<float> buffer (2, 256);
        bool sawLimited = false;
        for (int block = 0; block < 1500; ++block) // 8 s: the rider arms and lifts, then bypass toggles
        {
            const bool toggling = block >= 1000;
            bypass->setValue (toggling && block % 2 == 1 ? 1.0f : 0.0f);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (c, i, quiet (c, block * 256 + i));
            host.process (buffer);
            if (! toggling)
                continue;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                {
                    const float raw = std::abs (quiet (c, block * 256 + i - latency));
                    const float out = std::abs (buffer.getSample (c, i));
                    ASSERT_LE (out, std::max (ceiling, raw)) << "block " << block << ", channel " << c << ", sample " << i;
                    sawLimited = sawLimited || out > 0.9f * ceiling;
                }
        }
        EXPECT_TRUE (sawLimited) << "the rider should drive the limiter";
        host->releaseResources();
    }
}

// Automation that hands the plug-in a value that is no number, as a host's normalised value
// passes the wrappers unchecked: the output stays, bit for bit, what it is with the value left
// alone, so it neither falls silent nor pins the gain, and rides on once the value is valid.
TEST_P (HostUnderARidingGain, ANonFiniteAutomationValueChangesNothing)
{
    for (const char* name : { "Range", "Speed", "Target", "Ceiling" })
    {
        SCOPED_TRACE (name);
        std::vector<float> out[2];
        for (int run = 0; run < 2; ++run)
        {
            Hosted host (GetParam(), kRate, 512);
            ASSERT_NE (host.plugin, nullptr) << host.error;
            host->prepareToPlay (kRate, 512);
            host.set ("Speed", "2.0");
            auto* parameter = host.parameter (name);
            ASSERT_NE (parameter, nullptr);
            const float valid = parameter->getValue();
            juce::AudioBuffer<float> buffer (2, 512);
            for (int block = 0; block < 600; ++block) // 6.4 s, no number from 2 s to 4 s
            {
                if (run == 0 && block == 190)
                    parameter->setValue (std::numeric_limits<float>::quiet_NaN());
                if (run == 0 && block == 375)
                    parameter->setValue (valid);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample (c, i, 0.1f * tone (c, block * 512 + i));
                host.process (buffer);
                out[run].insert (out[run].end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
            }
            host->releaseResources();
        }
        const auto loudest = *std::max_element (out[0].begin() + (long) out[0].size() / 2, out[0].end());
        EXPECT_GT (loudest, 0.1f) << "the rider lifts the tone and it keeps sounding";
        ASSERT_EQ (out[0].size(), out[1].size());
        const auto differ = std::mismatch (out[0].begin(), out[0].end(), out[1].begin());
        EXPECT_TRUE (differ.first == out[0].end()) << "first difference at sample " << (differ.first - out[0].begin()) << ": "
                                                   << *differ.first << " against " << *differ.second;
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, HostUnderARidingGain, testing::Values (Format::vst3, Format::lv2), kzhost::FormatName());
} // namespace
