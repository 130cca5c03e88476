// The LV2 plug-ins driven in-process through their descriptors, as the most demanding host would
// drive them: no features, ports left unconnected, blocks of any length, buffers shared, hostile
// samples and control values. Loudness is read by libebur128.
#include "Lv2Instance.h"

#include "common/Ebur128Reference.h"
#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

using kz::lv2::Control;
using kz::test::Lv2Instance;

namespace
{
constexpr double kRate = 48000.0;
constexpr float kDefaultCeiling = 0.8912509f; // -1 dB

float peakOf (const std::vector<std::vector<float>>& audio, size_t from = 0)
{
    float peak = 0.0f;
    for (const auto& channel : audio)
        for (size_t i = from; i < channel.size(); ++i)
            peak = std::max (peak, std::abs (channel[i]));
    return peak;
}

bool allFinite (const std::vector<std::vector<float>>& audio)
{
    for (const auto& channel : audio)
        for (const float x : channel)
            if (! std::isfinite (x))
                return false;
    return true;
}

// The integrated loudness of the frames from `from` on.
double loudnessOf (const std::vector<std::vector<float>>& audio, size_t from)
{
    kz::test::Ebur128Reference meter ((int) audio.size(), kRate, EBUR128_MODE_I);
    std::vector<const float*> planar;
    for (const auto& channel : audio)
        planar.push_back (channel.data() + from);
    meter.addPlanar (planar.data(), audio[0].size() - from);
    return meter.integratedLufs();
}

// Pink noise at -26 LUFS, measured by libebur128.
std::vector<std::vector<float>> pinkAtMinus26 (int channels, double seconds)
{
    auto noise = kz::test::pinkNoise (channels, (size_t) (seconds * kRate), 1.0f);
    const auto gain = (float) std::pow (10.0, (-26.0 - loudnessOf (noise, 0)) / 20.0);
    for (auto& channel : noise)
        for (auto& x : channel)
            x *= gain;
    return noise;
}

// The blocks the engine sees for a host's blocks: the plug-in processes a longer block in chunks.
std::vector<int> inChunks (const std::vector<int>& blocks)
{
    std::vector<int> chunks;
    for (int b : blocks)
    {
        for (; b > kz::lv2::Plugin::kChunkFrames; b -= kz::lv2::Plugin::kChunkFrames)
            chunks.push_back (kz::lv2::Plugin::kChunkFrames);
        chunks.push_back (b);
    }
    return chunks;
}

// The same audio through the engine itself, in one block per block size given.
std::vector<std::vector<float>> renderByTheEngine (std::vector<std::vector<float>> audio, const std::vector<int>& blocks,
                                                   const kz::EngineSettings& settings)
{
    kz::Engine engine;
    engine.prepare (kRate, settings, audio.size() == 1 ? kz::EngineChannels::withWeights ({ 1.0f }) : kz::EngineChannels {});
    const auto total = audio[0].size();
    for (size_t done = 0, b = 0; done < total; ++b)
    {
        const auto n = std::min (total - done, (size_t) blocks[b % blocks.size()]);
        float* channels[2] = { audio[0].data() + done, audio.size() > 1 ? audio[1].data() + done : nullptr };
        engine.process (channels, (int) audio.size(), (int) n, settings, false);
        done += n;
    }
    return audio;
}
} // namespace

TEST (Lv2Descriptors, TheStereoAndTheMonoPlugInThenNone)
{
    ASSERT_NE (kz::lv2::descriptor (0), nullptr);
    ASSERT_NE (kz::lv2::descriptor (1), nullptr);
    EXPECT_STREQ (kz::lv2::descriptor (0)->URI, "https://kestrelzone.audio/plugins/kz-loudness");
    EXPECT_STREQ (kz::lv2::descriptor (1)->URI, "https://kestrelzone.audio/plugins/kz-loudness-mono");
    EXPECT_EQ (kz::lv2::descriptor (2), nullptr);
    EXPECT_EQ (kz::lv2::descriptor (0xFFFFFFFFu), nullptr);

    EXPECT_NE (kz::lv2::descriptor (0)->extension_data (LV2_STATE__interface), nullptr);
    EXPECT_EQ (kz::lv2::descriptor (0)->extension_data ("http://lv2plug.in/ns/ext/worker#interface"), nullptr);
    EXPECT_EQ (kz::lv2::descriptor (0)->extension_data (nullptr), nullptr);
}

// No feature is required, not even a feature list; a rate the engine cannot run at is refused.
TEST (Lv2Instantiation, NeedsNoFeatureAndRefusesUnusableRates)
{
    const auto* d = kz::lv2::descriptor (0);
    const LV2_Feature* none[] = { nullptr };
    for (const double rate : { 8000.0, 44100.0, 48000.0, 192000.0, 768000.0 })
    {
        for (const LV2_Feature* const* features : { static_cast<const LV2_Feature* const*> (none), static_cast<const LV2_Feature* const*> (nullptr) })
        {
            auto* h = d->instantiate (d, rate, "", features);
            ASSERT_NE (h, nullptr) << rate;
            d->cleanup (h);
        }
    }
    for (const double rate : { 0.0, -48000.0, 7999.0, 768001.0, 1.0e12, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity() })
        EXPECT_EQ (d->instantiate (d, rate, "", none), nullptr) << rate;
}

// Only the audio ports connected, every control port left alone (their defaults apply), and the
// host's blocks of 1, 7, 4096 and 16384 frames: the output is, to the bit, the engine's own in the
// same blocks (16384 frames in chunks of 4096), finite and under the -1 dB ceiling, and -26 LUFS
// pink noise leaves at -16 LUFS.
struct BlockCase
{
    std::uint32_t variant;
    int block;
};

class Lv2Blocks : public testing::TestWithParam<BlockCase>
{
};

TEST_P (Lv2Blocks, WithEveryControlPortUnconnectedAnyBlockLengthLevelsTheSame)
{
    const auto [variant, block] = GetParam();
    const auto input = pinkAtMinus26 (kz::lv2::kVariants[variant].channels, 40.0);
    Lv2Instance lv2 (variant, kRate, false);
    ASSERT_TRUE (lv2.ok());
    lv2.activate();
    const auto output = lv2.process (input, { block });

    ASSERT_TRUE (allFinite (output));
    EXPECT_LE (peakOf (output), kDefaultCeiling);
    EXPECT_NEAR (loudnessOf (output, (size_t) (20.0 * kRate)), -16.0, 1.0);
    EXPECT_TRUE (output == renderByTheEngine (input, inChunks ({ block }), kz::EngineSettings {}));
}

INSTANTIATE_TEST_SUITE_P (StereoAndMono, Lv2Blocks,
                          testing::Values (BlockCase { 0, 1 }, BlockCase { 0, 7 }, BlockCase { 0, 4096 }, BlockCase { 0, 16384 },
                                           BlockCase { 1, 1 }, BlockCase { 1, 7 }, BlockCase { 1, 4096 }, BlockCase { 1, 16384 }),
                          [] (const testing::TestParamInfo<BlockCase>& test) {
                              return std::string (test.param.variant == 0 ? "Stereo" : "Mono") + "Blocks"
                                     + std::to_string (test.param.block);
                          });

// Blocks of any size, beyond the plug-in's chunk and changing every block, with the parameters set
// through their ports: the output is, sample for sample, the engine's own for the settings the
// other formats hold for those values.
TEST (Lv2Audio, MatchesTheEngineSampleForSample)
{
    const auto input = pinkAtMinus26 (2, 12.0);
    const std::vector<int> blocks { 1, 17, 5000, 16384, 3, 4096, 4097, 20000, 64 };

    Lv2Instance lv2 (0, kRate);
    ASSERT_TRUE (lv2.ok());
    lv2.connectAllControls();
    lv2.control (kz::lv2::kTargetPort) = -14.04f; // held on its step: -14.0
    lv2.control (kz::lv2::kSpeedPort) = 2.0f;
    lv2.control (kz::lv2::kRangePort) = 12.0f;
    lv2.control (kz::lv2::kCeilingPort) = -3.0f;
    lv2.activate();
    const auto output = lv2.process (input, blocks);

    const auto settings = kz::settingsAsParametersHoldThem (-14.04f, 2.0f, 12.0f, -3.0f, kz::LimiterMode::clean);
    EXPECT_EQ (settings.targetLufs, kz::kParameters[kz::kTarget].heldValue (-14.0f));
    const auto reference = renderByTheEngine (input, inChunks (blocks), settings);
    ASSERT_EQ (output.size(), reference.size());
    for (size_t c = 0; c < output.size(); ++c)
    {
        const auto differ = std::mismatch (output[c].begin(), output[c].end(), reference[c].begin());
        EXPECT_TRUE (differ.first == output[c].end())
            << "channel " << c << ", first difference at sample " << (differ.first - output[c].begin());
    }
    EXPECT_LE (peakOf (output), 0.7079458f);
    EXPECT_GT (peakOf (output), 0.6f);
}

// Hosts may hand the same buffer to an input and an output, or cross them: every layout gives the
// output of separate buffers.
TEST (Lv2Audio, SharedAndCrossedBuffersGiveTheSameOutput)
{
    const auto input = pinkAtMinus26 (2, 2.0);
    const size_t n = input[0].size();
    const int block = 700;

    std::vector<std::vector<float>> reference;
    {
        Lv2Instance lv2 (0, kRate);
        reference = lv2.process (input, { block });
    }

    for (const bool crossed : { false, true })
    {
        SCOPED_TRACE (crossed ? "in 1 = out 2, in 2 = out 1" : "in 1 = out 1, in 2 = out 2");
        Lv2Instance lv2 (0, kRate);
        std::vector<std::vector<float>> output (2, std::vector<float> (n));
        std::vector<float> a (block), b (block);
        for (size_t done = 0; done < n; done += block)
        {
            const auto m = std::min<size_t> (block, n - done);
            std::copy_n (input[0].begin() + (long) done, m, a.begin());
            std::copy_n (input[1].begin() + (long) done, m, b.begin());
            lv2.connectInput (0, a.data());
            lv2.connectInput (1, b.data());
            lv2.connectOutput (0, crossed ? b.data() : a.data());
            lv2.connectOutput (1, crossed ? a.data() : b.data());
            lv2.run ((std::uint32_t) m);
            std::copy_n ((crossed ? b : a).begin(), m, output[0].begin() + (long) done);
            std::copy_n ((crossed ? a : b).begin(), m, output[1].begin() + (long) done);
        }
        EXPECT_TRUE (output == reference);
    }
}

// Unconnected audio ports: a missing input is silence, a missing output is not written, and the
// reports still arrive.
TEST (Lv2Audio, UnconnectedAudioPortsAreSilenceOrLeftAlone)
{
    Lv2Instance lv2 (0, kRate);
    lv2.connectControl (kz::lv2::kLatencyPort, &lv2.control (kz::lv2::kLatencyPort));
    std::vector<float> out (20000, 123.0f);
    lv2.connectOutput (0, out.data());
    lv2.run (20000); // no inputs, the second output unconnected
    EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float x) { return x == 0.0f; }));
    EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), 240.0f);

    Lv2Instance alone (1, kRate);
    alone.run (16384); // nothing connected at all
    alone.run (0);
    SUCCEED();
}

namespace
{
// A programme whose block 40 (of 512 frames) holds NaN, infinities and 1e30 on every other sample.
std::vector<std::vector<float>> programmeWithFaults (bool faulty)
{
    const float faults[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1.0e30f };
    auto audio = pinkAtMinus26 (2, 4.0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            if ((i + c) % 2 == 0)
                audio[(size_t) c][(size_t) (40 * 512 + i)] = faulty ? faults[(size_t) (i / 2 % 4)] : 0.0f;
    return audio;
}
} // namespace

TEST (Lv2Hostile, FaultySamplesComeOutAsTheSilencedProgrammeWould)
{
    Lv2Instance a (0, kRate), b (0, kRate);
    const auto faulty = a.process (programmeWithFaults (true), { 512 });
    const auto silenced = b.process (programmeWithFaults (false), { 512 });
    ASSERT_TRUE (allFinite (faulty));
    EXPECT_LE (peakOf (faulty), kDefaultCeiling);
    EXPECT_TRUE (faulty == silenced);
}

// Control values that are no number, infinite or absurd, on every parameter and the bypass, block
// after block: the output stays finite and under the ceiling last set, and the reports stay finite.
TEST (Lv2Hostile, ControlValuesOfAnyKindKeepTheOutputFiniteAndUnderTheCeiling)
{
    const float hostile[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1.0e30f, -1.0e30f, 0.0f, 1.0f, -1.0f };
    const auto input = pinkAtMinus26 (2, 1.0);
    for (std::uint32_t port = kz::lv2::kTargetPort; port <= kz::lv2::kEnabledPort; ++port)
    {
        SCOPED_TRACE (port);
        // Input that the limiter must hold, but for the bypass: samples that enter bypassed leave
        // as they were, so there the input stays under the ceiling itself.
        const float drive = port == kz::lv2::kEnabledPort ? 1.0f : 4.0f;
        const auto hot = [&input, drive] (size_t c, size_t i) { return drive * input[c][i % input[c].size()]; };
        Lv2Instance lv2 (0, kRate);
        lv2.connectAllControls();
        lv2.control (kz::lv2::kCeilingPort) = -6.0f;
        lv2.activate();
        std::vector<float> l (333), r (333);
        for (int block = 0; block < 400; ++block)
        {
            lv2.control ((Control) port) = hostile[(size_t) block % std::size (hostile)];
            for (size_t i = 0; i < l.size(); ++i)
            {
                l[i] = hot (0, (size_t) block * l.size() + i);
                r[i] = hot (1, (size_t) block * l.size() + i);
            }
            lv2.connectInput (0, l.data());
            lv2.connectInput (1, r.data());
            lv2.connectOutput (0, l.data());
            lv2.connectOutput (1, r.data());
            lv2.run ((std::uint32_t) l.size());

            // The ceiling is -6 dB but while the ceiling port itself is hostile, when the last
            // finite value in its range holds (0 dB at most).
            const float ceiling = port == kz::lv2::kCeilingPort ? 1.0f : 0.5011873f;
            for (size_t i = 0; i < l.size(); ++i)
                ASSERT_TRUE (std::isfinite (l[i]) && std::isfinite (r[i]) && std::abs (l[i]) <= ceiling && std::abs (r[i]) <= ceiling)
                    << "block " << block << ", sample " << i << ": " << l[i] << ", " << r[i];
            for (const auto report : { kz::lv2::kLatencyPort, kz::lv2::kGainPort, kz::lv2::kLoudnessPort })
                ASSERT_TRUE (std::isfinite (lv2.control (report)));
        }
    }
}

// The latency port carries the delay of the mode, in frames, at the end of every run: also of a
// run of no frames, and at once in the run that switches modes.
TEST (Lv2Latency, ThePortCarriesTheDelayOfTheModeAtEachRate)
{
    const struct { double rate; float latency; } cases[] = { { 44100.0, 220.0f }, { 48000.0, 240.0f }, { 96000.0, 480.0f },
                                                             { 192000.0, 960.0f }, { 8000.0, 40.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        Lv2Instance lv2 (0, c.rate);
        lv2.connectAllControls();
        lv2.activate();
        lv2.run (0);
        EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), c.latency);
        lv2.control (kz::lv2::kLimiterPort) = 1.0f;
        lv2.run (64);
        EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), 0.0f);
        lv2.control (kz::lv2::kLimiterPort) = 0.0f;
        lv2.run (1);
        EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), c.latency);
    }
}

// Bypassed by the host (the enabled port at 0), the input leaves untouched, exactly the reported
// latency late, so that toggling moves nothing in time; the reports stay connected.
TEST (Lv2Bypass, ADisabledPlugInDelaysTheInputByTheReportedLatency)
{
    for (const float mode : { 0.0f, 1.0f })
    {
        SCOPED_TRACE (mode);
        Lv2Instance lv2 (0, kRate);
        lv2.connectAllControls();
        lv2.control (kz::lv2::kLimiterPort) = mode;
        lv2.control (kz::lv2::kEnabledPort) = 0.0f;
        lv2.activate();
        const auto input = pinkAtMinus26 (2, 1.0);
        const auto output = lv2.process (input, { 256 });
        const auto latency = (size_t) lv2.control (kz::lv2::kLatencyPort);
        EXPECT_EQ (latency, mode == 0.0f ? 240u : 0u);
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < input[c].size(); ++i)
                ASSERT_EQ (output[c][i], i < latency ? 0.0f : input[c][i - latency]) << "channel " << c << ", sample " << i;
    }
}

// The reports: the rider's gain and the output's short-term loudness, as the engine publishes them.
TEST (Lv2Reports, GainAndOutputLoudnessFollowTheEngine)
{
    Lv2Instance lv2 (0, kRate);
    lv2.connectAllControls();
    lv2.activate();
    lv2.process (pinkAtMinus26 (2, 30.0), { 1024 });
    EXPECT_NEAR (lv2.control (kz::lv2::kGainPort), 10.0f, 1.0f);
    EXPECT_NEAR (lv2.control (kz::lv2::kLoudnessPort), -16.0f, 1.0f);
    EXPECT_EQ (lv2.control (kz::lv2::kGainPort), lv2.plugin().engine().readouts().gainDb.load());
    EXPECT_EQ (lv2.control (kz::lv2::kLoudnessPort), lv2.plugin().engine().readouts().outLufs.load());
}

// activate resets the engine, as LV2 asks: a second pass after it is the first pass again.
TEST (Lv2Lifecycle, ActivateStartsAfresh)
{
    const auto input = pinkAtMinus26 (2, 3.0);
    Lv2Instance lv2 (0, kRate);
    lv2.activate();
    const auto first = lv2.process (input, { 480 });
    lv2.activate();
    const auto second = lv2.process (input, { 480 });
    EXPECT_TRUE (first == second);
}
