#include "PluginHost.h"
#include "ScratchFolder.h"

#include <algorithm>
#include <cmath>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kLength = 72000; // 1.5 s

// Settings as texts, in host order, with the limiter mode given per case. The rider moves
// quickly and the ceiling is low, so measurement, rider and limiter all act on the test signal.
const char* const kSettings[] = { "-14.0", "2.0", "12.0", "-3.0" };
const char* const kIds[] = { "target", "speed", "range", "ceil", "lim" };

// Quiet tone, then loud tone with peaks over full scale, silence, then noise: planar channels.
std::vector<float> makeSignal (int channels)
{
    std::vector<float> signal ((size_t) (channels * kLength));
    juce::Random random (20260);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < kLength; ++i)
        {
            const double t = i / kRate;
            const double phase = 6.283185307179586 * t + c * 0.7;
            double v = 0.0;
            if (t < 0.5)
                v = 0.05 * std::sin (220.0 * phase) + 0.01 * (random.nextDouble() - 0.5);
            else if (t < 0.9)
                v = (std::fmod (t, 0.1) < 0.02 ? 1.5 : 0.9) * std::sin (1000.0 * phase);
            else if (t >= 1.1)
                v = 0.6 * (random.nextDouble() - 0.5);
            signal[(size_t) (c * kLength + i)] = (float) v;
        }
    return signal;
}

std::vector<int> parseBlocks (const juce::String& text)
{
    std::vector<int> sizes;
    for (const auto& s : juce::StringArray::fromTokens (text, ",", {}))
        sizes.push_back (s.getIntValue());
    return sizes;
}

// The same audio rendered by the engine itself, in its own process.
std::vector<float> renderReference (const std::vector<float>& input, int channels, const juce::String& blocks,
                                    const juce::String& limiterMode)
{
    const kz::test::ScratchFolder scratch ("kz-render");
    const juce::File folder (scratch.folder.string());
    const auto in = folder.getChildFile ("in.raw"), out = folder.getChildFile ("out.raw");
    if (! scratch.isValid())
        return {};
    if (! in.replaceWithData (input.data(), input.size() * sizeof (float)))
        return {};

    juce::StringArray command { KZ_RENDER_REFERENCE, in.getFullPathName(), out.getFullPathName(),
                                juce::String (channels), juce::String (kRate), blocks };
    for (int i = 0; i < 4; ++i)
        command.add (juce::String (kIds[i]) + "=" + kSettings[i]);
    command.add ("lim=" + limiterMode);

    juce::ChildProcess process;
    if (! process.start (command))
        return {};
    const auto messages = process.readAllProcessOutput();
    if (process.getExitCode() != 0)
    {
        ADD_FAILURE() << "kz_render_reference failed: " << messages;
        return {};
    }

    juce::MemoryBlock data;
    out.loadFileAsData (data);
    const auto* floats = static_cast<const float*> (data.getData());
    return std::vector<float> (floats, floats + data.getSize() / sizeof (float));
}

struct AudioCase
{
    Format format;
    int channels;
    const char* limiterMode;
    const char* blocks; // used in turn, over and over
};

std::ostream& operator<< (std::ostream& os, const AudioCase& c)
{
    return os << kzhost::nameOf (c.format) << " " << c.channels << " ch, " << c.limiterMode << ", blocks " << c.blocks;
}

class HostAudio : public testing::TestWithParam<AudioCase>
{
};
} // namespace

// Audio through the wrapper equals, sample for sample, the engine's own output for the same input,
// settings and blocks: the wrapper neither changes the audio nor the way it is cut into blocks.
TEST_P (HostAudio, MatchesTheEngineSampleForSample)
{
    const auto& c = GetParam();
    const auto input = makeSignal (c.channels);
    const auto blocks = parseBlocks (c.blocks);
    const int maxBlock = *std::max_element (blocks.begin(), blocks.end());

    const auto reference = renderReference (input, c.channels, c.blocks, c.limiterMode);
    ASSERT_EQ (reference.size(), input.size());

    Hosted host (c.format, kRate, maxBlock);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    if (c.channels == 1)
    {
        juce::AudioProcessor::BusesLayout mono;
        mono.inputBuses.add (juce::AudioChannelSet::mono());
        mono.outputBuses.add (juce::AudioChannelSet::mono());
        ASSERT_TRUE (host->setBusesLayout (mono));
    }
    host->prepareToPlay (kRate, maxBlock);
    for (int i = 0; i < 4; ++i)
        host.set (kzhost::kNames[i], kSettings[i]);
    host.set ("Limiter", c.limiterMode);

    std::vector<float> output (input.size());
    juce::AudioBuffer<float> buffer;
    for (int done = 0, b = 0; done < kLength; ++b)
    {
        const int n = std::min (blocks[(size_t) b % blocks.size()], kLength - done);
        buffer.setSize (c.channels, n, false, false, true);
        for (int ch = 0; ch < c.channels; ++ch)
            buffer.copyFrom (ch, 0, input.data() + ch * kLength + done, n);
        host.process (buffer);
        for (int ch = 0; ch < c.channels; ++ch)
            std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + n, output.begin() + ch * kLength + done);
        done += n;
    }
    host->releaseResources();

    int mismatches = 0, first = -1;
    for (size_t i = 0; i < output.size(); ++i)
        if (output[i] != reference[i] && mismatches++ == 0)
            first = (int) i;
    EXPECT_EQ (mismatches, 0) << "first at channel " << first / kLength << ", sample " << first % kLength
                              << ": " << (first >= 0 ? output[(size_t) first] : 0.0f) << " instead of "
                              << (first >= 0 ? reference[(size_t) first] : 0.0f);

    // The signal exercises the engine: the output is not the input, and the ceiling holds.
    EXPECT_NE (output, input);
    const auto peak = std::abs (*std::max_element (output.begin(), output.end(),
                                                   [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    EXPECT_LE (peak, 0.70795f);
    EXPECT_GT (peak, 0.6f);
}

const char* const kVarying = "1,17,480,4096,3,1023,256,2,64";

INSTANTIATE_TEST_SUITE_P (
    Wrappers, HostAudio,
    testing::Values (AudioCase { Format::vst3, 2, "Clean", "1" }, AudioCase { Format::vst3, 2, "Clean", "4096" },
                     AudioCase { Format::vst3, 2, "Clean", kVarying }, AudioCase { Format::vst3, 2, "Zero Latency", "64" },
                     AudioCase { Format::vst3, 2, "Zero Latency", kVarying }, AudioCase { Format::vst3, 1, "Clean", kVarying },
                     AudioCase { Format::vst3, 1, "Zero Latency", "1" }, AudioCase { Format::lv2, 2, "Clean", "1" },
                     AudioCase { Format::lv2, 2, "Clean", kVarying }, AudioCase { Format::lv2, 2, "Zero Latency", "4096" },
                     AudioCase { Format::lv2, 2, "Zero Latency", kVarying }));
