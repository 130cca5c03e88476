// The latency a host reads right after it has loaded and prepared the built plug-in, before its
// message loop has run: it sets its delay compensation from it then. A VST3 host reads it before
// any audio, at each common rate, and with "Zero Latency" restored from a saved state, none. An LV2
// host reads the bundle's latency output port (lv2:latency, as lilv finds it), which a plug-in
// writes in run(): after the first block.
#include "PluginHost.h"

#include <juce_audio_processors/format_types/VST3_SDK/pluginterfaces/vst/ivstaudioprocessor.h>
#include <juce_audio_processors/format_types/VST3_SDK/pluginterfaces/vst/ivstcomponent.h>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
// What a VST3 host asks once it has activated the plug-in: IAudioProcessor::getLatencySamples.
// (JUCE's own hosting reads it before activating, and otherwise only when the plug-in reports a
// change, through the message loop.)
int vst3LatencyAsked (juce::AudioPluginInstance& plugin)
{
    struct Asker : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            Steinberg::Vst::IAudioProcessor* processor = nullptr;
            if (auto* component = client.getIComponentPtr())
                if (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**) &processor) == Steinberg::kResultOk && processor != nullptr)
                {
                    latency = (int) processor->getLatencySamples();
                    processor->release();
                }
        }
        int latency = -1;
    } asker;
    plugin.getExtensions (asker);
    return asker.latency;
}

TEST (HostLatencyAtLoad, Vst3ReportsTheLookAheadRightAfterPreparing)
{
    const struct
    {
        double rate;
        int latency; // 5 ms, at least 8 samples
    } cases[] { { 44100.0, 220 }, { 48000.0, 240 }, { 96000.0, 480 }, { 192000.0, 960 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        Hosted host (Format::vst3, c.rate, 512);
        ASSERT_NE (host.plugin, nullptr) << host.error;
        host->prepareToPlay (c.rate, 512);
        EXPECT_EQ (vst3LatencyAsked (*host.plugin), c.latency);
        host->releaseResources();
    }
}

TEST (HostLatencyAtLoad, Vst3ReportsNoneRightAfterPreparingInZeroLatency)
{
    juce::MemoryBlock saved;
    {
        Hosted host (Format::vst3);
        ASSERT_NE (host.plugin, nullptr) << host.error;
        host.set ("Limiter", "Zero Latency");
        host->getStateInformation (saved);
    }
    Hosted host (Format::vst3);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    host->setStateInformation (saved.getData(), (int) saved.getSize());
    host->prepareToPlay (48000.0, 512);
    EXPECT_EQ (vst3LatencyAsked (*host.plugin), 0);
}

TEST (HostLatencyAtLoad, Lv2WritesTheLookAheadToItsLatencyPortInTheFirstBlock)
{
    for (const auto& [rate, latency] : { std::pair { 44100.0, 220 }, std::pair { 48000.0, 240 }, std::pair { 96000.0, 480 } })
    {
        SCOPED_TRACE (rate);
        Hosted host (Format::lv2, rate, 512);
        ASSERT_NE (host.plugin, nullptr) << host.error;
        host->prepareToPlay (rate, 512);
        host.processSilence (2, 512);
        EXPECT_EQ (host->getLatencySamples(), latency);
        host->releaseResources();
    }
}
} // namespace
