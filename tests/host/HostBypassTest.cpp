#include "PluginHost.h"

#include <pluginterfaces/vst/ivstcomponent.h>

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
// nothing in time and replays nothing stale.
TEST_P (HostBypass, KeepsTheReportedLatencyAcrossEngageAndRelease)
{
    auto* bypass = host->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    for (const char* mode : { "Clean", "Zero Latency" })
    {
        SCOPED_TRACE (mode);
        host.set ("Range", "0.0");
        host.set ("Ceiling", "-9.0");
        host.set ("Limiter", mode);
        host->prepareToPlay (kRate, 1024);
        host.processSilence (2, 1); // lets the latency reach the host
        const int latency = host.latencyAfterMessages (juce::String (mode) == "Clean" ? 240 : 0);
        EXPECT_EQ (latency, juce::String (mode) == "Clean" ? 240 : 0);
        host->releaseResources();
        host->prepareToPlay (kRate, 1024);

        juce::AudioBuffer<float> buffer (2, 1024);
        long long done = 0;
        for (int block = 0; block < 40; ++block)
        {
            const bool bypassed = (block / 5) % 2 == 1 || block == 32;
            bypass->setValue (bypassed ? 1.0f : 0.0f);
            const int n = block % 4 == 3 ? 100 : 1024;
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, tone (c, done + i));
            host.process (buffer);

            // Bypassed, the output is the input exactly, the reported latency late (the rider is
            // off, so what was in the line is the input too). Processed, it is the same input
            // held under the ceiling: never louder, never of the other sign.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                {
                    const long long at = done + i - latency;
                    const float in = at < 0 ? 0.0f : tone (c, at);
                    const float out = buffer.getSample (c, i);
                    if (bypassed)
                        ASSERT_EQ (out, in) << "bypassed block " << block << ", channel " << c << ", sample " << i;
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

// Audio Unit hosts want a plug-in code with exactly one capital, the first. The VST3 class IDs
// carry both codes, so the built bundle shows which it was given.
TEST (HostIdentity, Vst3ClassIdCarriesTheManufacturerAndPluginCodes)
{
    Hosted host (Format::vst3);
    ASSERT_NE (host.plugin, nullptr) << host.error;

    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            Steinberg::TUID id {};
            if (client.getIComponentPtr()->getControllerClassId (id) == Steinberg::kResultOk)
                codes = std::string (id + 8, id + 16);
        }
        std::string codes;
    } visitor;
    host->getExtensions (visitor);
    EXPECT_EQ (visitor.codes, "KzauKzld");
}
