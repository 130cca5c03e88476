// The built KZLoudness.clap as a CLAP host meets it, through the CLAP interface alone.

#include "ClapHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

using namespace std::chrono_literals;
using kzclap::Host;
using kzclap::InEvents;
using kzclap::Stereo;

namespace
{
constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kLookAhead = 240; // 5 ms at 48 kHz

// The parameter ID a host stores: the hash of the parameter's ID string that JUCE's String::hashCode
// computes (and JUCE's VST3 wrapper uses), as an unsigned 32-bit number.
clap_id idFor (const char* parameterId)
{
    uint32_t h = 0;
    for (const char* c = parameterId; *c != 0; ++c)
        h = 31u * h + (uint32_t) (unsigned char) *c;
    return h;
}

struct ExpectedParameter
{
    const char* name;
    const char* id;
    clap_id clapId; // final: hosts store it in projects and automation
    double defaultValue; // normalised, as the VST3 shows it; < 0 where the range is skewed
    const char* defaultText;
    const char* minimumText;
    const char* maximumText;
};

const ExpectedParameter kParameters[] = {
    { "Target", "target", 3414061457u, 14.0 / 22.0, "-16.0", "-30.0", "-8.0" },
    { "Speed", "speed", 109641799u, -1.0, "10.0", "1.0", "60.0" },
    { "Range", "range", 108280125u, 0.5, "12.0", "0.0", "24.0" },
    { "Ceiling", "ceil", 3049733u, 8.0 / 9.0, "-1.0", "-9.0", "0.0" },
    { "Limiter", "lim", 107152u, 0.0, "Clean", "Clean", "Zero Latency" },
};

Stereo impulseAt (size_t position, float amplitude, size_t frames)
{
    Stereo s (frames);
    s.channel[0][position] = amplitude;
    s.channel[1][position] = -amplitude;
    return s;
}

// Noise at the given peak from a fixed seed.
Stereo noise (size_t frames, float peak, unsigned seed = 18)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> d (-peak, peak);
    Stereo s (frames);
    for (size_t i = 0; i < frames; ++i)
        for (auto& c : s.channel)
            c[i] = d (generator);
    return s;
}

// Index of the largest magnitude, and whether every other sample is exactly zero.
std::pair<size_t, bool> loneLargest (const Stereo& s)
{
    size_t at = 0;
    for (size_t i = 0; i < s.frames(); ++i)
        if (std::abs (s.channel[0][i]) > std::abs (s.channel[0][at]))
            at = i;
    bool othersSilent = true;
    for (const auto& c : s.channel)
        for (size_t i = 0; i < c.size(); ++i)
            othersSilent = othersSilent && (i == at || c[i] == 0.0f);
    return { at, othersSilent };
}

class ClapPlugin : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (host.create()) << host.error; }

    // Rules that hold over the whole life of every instance: checked once it is destroyed.
    void TearDown() override
    {
        host.destroy();
        EXPECT_EQ (host.offMainThreadCalls.load(), 0)
            << "main-thread function called from another thread: " << (host.firstOffMainThreadCall.load() ? host.firstOffMainThreadCall.load() : "");
        EXPECT_EQ (host.registeredTimers(), 0u) << "timers left registered after destroy";
        EXPECT_FALSE (host.latencyChangedOutsideActivation);
        EXPECT_EQ (host.audioThreadAllocations.load(), 0) << "allocations on the audio thread";
        EXPECT_EQ (host.processErrors.load(), 0);
    }

    clap_param_info parameter (const char* name)
    {
        clap_param_info info {};
        EXPECT_TRUE (host.findParameter (name, info)) << name;
        return info;
    }

    // Sets "Limiter" while processing, then keeps the host's main thread running (and blocks of
    // silence flowing) until the plug-in asks for a restart or 3 s have passed.
    bool switchLimiterWhileActive (const char* mode)
    {
        const auto lim = parameter ("Limiter");
        InEvents events;
        events.add (lim.id, lim.cookie, host.parameterValueForText (lim.id, mode));
        host.process (Stereo (kBlock), kBlock, &events);
        const Stereo silence (kBlock);
        for (int i = 0; i < 300 && ! host.restartRequested; ++i)
            if (! host.pumpUntil ([this] { return host.restartRequested.load(); }, 10ms))
                host.process (silence, kBlock);
        return host.restartRequested;
    }

    Host host;
};
} // namespace

TEST (ClapBundle, FactoryOffersOneEffectWithItsIdentity)
{
    auto& library = kzclap::Library::get();
    ASSERT_EQ (library.error, "");
    ASSERT_EQ (library.factory->get_plugin_count (library.factory), 1u);

    const auto* d = library.factory->get_plugin_descriptor (library.factory, 0);
    ASSERT_NE (d, nullptr);
    EXPECT_TRUE (clap_version_is_compatible (d->clap_version));
    EXPECT_STREQ (d->id, "audio.kestrelzone.kzloudness");
    EXPECT_STREQ (d->name, "KZ Loudness");
    EXPECT_STREQ (d->vendor, "Kestrel Zone Audio");
    EXPECT_STREQ (d->version, "1.0.0");

    std::set<std::string> features;
    for (auto f = d->features; *f != nullptr; ++f)
        features.insert (*f);
    EXPECT_EQ (features, (std::set<std::string> { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_LIMITER,
                                                  CLAP_PLUGIN_FEATURE_MASTERING, CLAP_PLUGIN_FEATURE_MIXING,
                                                  CLAP_PLUGIN_FEATURE_MONO, CLAP_PLUGIN_FEATURE_STEREO }));

    Host other;
    EXPECT_FALSE (other.create ("audio.kestrelzone.other"));
}

TEST_F (ClapPlugin, OneStereoInputAndOneStereoOutput)
{
    ASSERT_NE (host.portsExt, nullptr);
    for (bool input : { true, false })
    {
        SCOPED_TRACE (input ? "input" : "output");
        ASSERT_EQ (host.portsExt->count (host.plugin, input), 1u);
        clap_audio_port_info info {};
        ASSERT_TRUE (host.portsExt->get (host.plugin, 0, input, &info));
        EXPECT_EQ (info.channel_count, 2u);
        EXPECT_STREQ (info.port_type, CLAP_PORT_STEREO);
        EXPECT_TRUE (info.flags & CLAP_AUDIO_PORT_IS_MAIN);
    }
}

TEST_F (ClapPlugin, FiveParametersWithTheirNamesIdsDefaultsAndTexts)
{
    ASSERT_NE (host.paramsExt, nullptr);
    ASSERT_EQ (host.paramsExt->count (host.plugin), 5u);

    for (uint32_t i = 0; i < 5; ++i)
    {
        const auto& e = kParameters[i];
        SCOPED_TRACE (e.name);
        const auto info = host.parameterInfo (i);
        EXPECT_STREQ (info.name, e.name);
        EXPECT_EQ (info.id, idFor (e.id));
        EXPECT_EQ (info.id, e.clapId);
        EXPECT_EQ (info.min_value, 0.0);
        EXPECT_EQ (info.max_value, 1.0);
        EXPECT_TRUE (info.flags & CLAP_PARAM_IS_AUTOMATABLE);
        if (e.defaultValue >= 0.0)
            EXPECT_NEAR (info.default_value, e.defaultValue, 1e-6);
        EXPECT_NEAR (host.parameterValue (info.id), info.default_value, 1e-6);
        EXPECT_EQ (host.parameterText (info.id, info.default_value), e.defaultText);
        EXPECT_EQ (host.parameterText (info.id, 0.0), e.minimumText);
        EXPECT_EQ (host.parameterText (info.id, 1.0), e.maximumText);
        EXPECT_EQ (host.parameterText (info.id, host.parameterValueForText (info.id, e.maximumText)), e.maximumText);
    }
}

TEST_F (ClapPlugin, FirstActivationReportsTheLookAheadWithoutARestartAndDelaysByIt)
{
    ASSERT_TRUE (host.activate (kRate, kBlock));
    EXPECT_EQ (host.latencySamples(), kLookAhead);
    host.pump (200ms);
    EXPECT_FALSE (host.restartRequested);

    const auto out = host.process (impulseAt (100, 0.25f, 4 * kBlock), kBlock);
    const auto [peakAt, othersSilent] = loneLargest (out);
    EXPECT_EQ (peakAt, 100 + kLookAhead);
    EXPECT_NE (out.channel[0][peakAt], 0.0f);
    EXPECT_TRUE (othersSilent);
}

TEST_F (ClapPlugin, HotNoiseStaysFiniteAndUnderTheCeiling)
{
    ASSERT_TRUE (host.activate (kRate, kBlock));
    const auto out = host.process (noise ((size_t) kRate * 10, 4.0f), kBlock);
    const float ceiling = std::pow (10.0f, -1.0f / 20.0f);
    for (const auto& c : out.channel)
        for (float v : c)
        {
            ASSERT_TRUE (std::isfinite (v));
            ASSERT_LE (std::abs (v), ceiling * 1.000001f);
        }
}

TEST_F (ClapPlugin, ZeroLatencyAsksForARestartAndTakesEffectInTheNextActivation)
{
    ASSERT_TRUE (host.activate (kRate, kBlock));
    ASSERT_EQ (host.latencySamples(), kLookAhead);
    const int changesBefore = host.latencyChanges;

    ASSERT_TRUE (switchLimiterWhileActive ("Zero Latency")) << "no restart requested after the mode switch";
    EXPECT_EQ (host.latencySamples(), kLookAhead) << "latency changed while active";
    EXPECT_EQ (host.latencyChanges, changesBefore);

    ASSERT_TRUE (host.restart (kRate, kBlock));
    EXPECT_EQ (host.latencySamples(), 0u);
    EXPECT_EQ (host.latencyChanges, changesBefore + 1);
    host.pump (200ms);
    EXPECT_FALSE (host.restartRequested);

    const auto out = host.process (impulseAt (100, 0.25f, 4 * kBlock), kBlock);
    const auto [peakAt, othersSilent] = loneLargest (out);
    EXPECT_EQ (peakAt, 100u);
    EXPECT_TRUE (othersSilent);

    // And back.
    ASSERT_TRUE (switchLimiterWhileActive ("Clean"));
    ASSERT_TRUE (host.restart (kRate, kBlock));
    EXPECT_EQ (host.latencySamples(), kLookAhead);
}

TEST_F (ClapPlugin, StateGivesEveryValueBackAsTheSameBytes)
{
    const char* settings[][2] = { { "Target", "-23.0" }, { "Speed", "3.0" }, { "Range", "6.5" }, { "Ceiling", "-2.0" }, { "Limiter", "Zero Latency" } };
    for (const auto& s : settings)
        host.setParameter (s[0], s[1]);
    const auto saved = host.saveState();
    ASSERT_FALSE (saved.empty());
    // JUCE's binary XML envelope around the parameter tree.
    ASSERT_GE (saved.size(), 8u);
    EXPECT_EQ (std::string (saved.begin(), saved.begin() + 4), "VC2!");
    EXPECT_NE (std::string (saved.begin(), saved.end()).find ("<KZLoudness"), std::string::npos);

    Host other;
    ASSERT_TRUE (other.create()) << other.error;
    ASSERT_TRUE (other.loadState (saved));
    for (const auto& s : settings)
    {
        SCOPED_TRACE (s[0]);
        const auto info = parameter (s[0]);
        EXPECT_EQ (other.parameterValue (info.id), host.parameterValue (info.id));
        EXPECT_EQ (other.parameterText (info.id, other.parameterValue (info.id)), s[1]);
    }
    EXPECT_EQ (other.saveState(), saved);
    other.destroy();
    EXPECT_EQ (other.registeredTimers(), 0u);
    EXPECT_EQ (other.offMainThreadCalls.load(), 0);
}

TEST_F (ClapPlugin, EmptyOrTruncatedStateChangesNothing)
{
    host.setParameter ("Target", "-20.0");
    host.setParameter ("Limiter", "Zero Latency");
    const auto before = host.saveState();
    ASSERT_GT (before.size(), 16u);

    const std::vector<std::vector<uint8_t>> damaged = {
        {},
        std::vector<uint8_t> (before.begin(), before.begin() + 4),
        std::vector<uint8_t> (before.begin(), before.begin() + (std::ptrdiff_t) before.size() / 2),
        std::vector<uint8_t> (before.begin(), before.end() - 1),
    };
    for (const auto& bytes : damaged)
    {
        SCOPED_TRACE (bytes.size());
        host.loadState (bytes); // may succeed or fail, but must leave the settings alone
        EXPECT_EQ (host.saveState(), before);
    }
}

// The CLAP renders exactly what the engine renders in-process (kz_render_reference) from the
// same input in the same blocks.
TEST_F (ClapPlugin, OutputEqualsTheEngineRenderedInProcess)
{
    struct Case
    {
        const char* limiter;
        const char* target;
    };
    for (const Case c : { Case { "Clean", "-16.0" }, Case { "Zero Latency", "-12.0" } })
    {
        SCOPED_TRACE (c.limiter);
        Host plugin;
        ASSERT_TRUE (plugin.create()) << plugin.error;
        plugin.setParameter ("Limiter", c.limiter);
        plugin.setParameter ("Target", c.target);
        ASSERT_TRUE (plugin.activate (kRate, kBlock));

        auto in = noise ((size_t) kRate * 3 + 100, 0.3f, 7);
        for (size_t i = 0; i < in.frames(); i += 20000) // a few loud bursts for the limiter
            for (size_t k = i; k < std::min (in.frames(), i + 300); ++k)
                in.channel[0][k] *= 3.0f;
        const auto out = plugin.process (in, kBlock);

        char folder[] = "/tmp/kz-clap-XXXXXX";
        ASSERT_NE (mkdtemp (folder), nullptr);
        const std::string inPath = std::string (folder) + "/in.raw", outPath = std::string (folder) + "/out.raw";
        {
            std::ofstream f (inPath, std::ios::binary);
            for (const auto& ch : in.channel)
                f.write (reinterpret_cast<const char*> (ch.data()), (std::streamsize) (ch.size() * sizeof (float)));
        }
        const std::string command = std::string ("'") + KZ_RENDER_REFERENCE + "' " + inPath + " " + outPath + " 2 48000 "
                                    + std::to_string (kBlock) + " 'lim=" + c.limiter + "' target=" + c.target;
        ASSERT_EQ (std::system (command.c_str()), 0) << command;
        std::ifstream f (outPath, std::ios::binary);
        const std::vector<char> reference ((std::istreambuf_iterator<char> (f)), std::istreambuf_iterator<char>());
        std::remove (inPath.c_str());
        std::remove (outPath.c_str());
        std::remove (folder);

        ASSERT_EQ (reference.size(), 2 * in.frames() * sizeof (float));
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (std::memcmp (out.channel[ch].data(), reference.data() + (size_t) ch * in.frames() * sizeof (float),
                                    in.frames() * sizeof (float)),
                       0)
                << "channel " << ch;

        plugin.destroy();
        EXPECT_EQ (plugin.audioThreadAllocations.load(), 0);
        EXPECT_EQ (plugin.offMainThreadCalls.load(), 0);
        EXPECT_EQ (plugin.registeredTimers(), 0u);
    }
}

// The plug-in window through CLAP's gui extension: an embedded X11 window, made at the 752 x 584
// of the window at 100 % (no saved size in this test's home), and made again after it is closed.
TEST_F (ClapPlugin, TheWindowOpensAt100PercentAndClosesCleanly)
{
    const auto* gui = static_cast<const clap_plugin_gui*> (host.plugin->get_extension (host.plugin, CLAP_EXT_GUI));
    ASSERT_NE (gui, nullptr);
    EXPECT_TRUE (gui->is_api_supported (host.plugin, CLAP_WINDOW_API_X11, false));
    for (int opening = 0; opening < 2; ++opening)
    {
        SCOPED_TRACE (opening);
        ASSERT_TRUE (gui->create (host.plugin, CLAP_WINDOW_API_X11, false));
        host.pump (std::chrono::milliseconds (100));
        uint32_t width = 0, height = 0;
        ASSERT_TRUE (gui->get_size (host.plugin, &width, &height));
        EXPECT_EQ (width, 752u);
        EXPECT_EQ (height, 584u);
        gui->destroy (host.plugin);
        host.pump (std::chrono::milliseconds (50));
    }
}
