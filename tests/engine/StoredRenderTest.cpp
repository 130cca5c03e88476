// The engine's output and readouts against fingerprints stored when they were made, so that a change
// meant to leave the audio alone (a faster loop, a reordered computation) proves it did, to the bit.
// A change that means to alter the sound updates the table on purpose: the failure prints the new
// fingerprint of each case.
//
// The rider takes the C library's log10f and exp10f each sample, and another library may round one
// of them differently in the last bit, so the fingerprints hold for the C library they were made
// with (Debian 12's glibc 2.36, on an x86-64 processor with FMA, whose logf glibc then picks); on
// any other the test is skipped.
#include "common/Signals.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
    #include <gnu/libc-version.h>
#endif

namespace
{
using kz::test::kTwoPi;

bool madeWithThisLibrary()
{
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(_M_X64))
    return std::string (gnu_get_libc_version()) == "2.36" && __builtin_cpu_supports ("fma");
#else
    return false;
#endif
}

// A programme that takes the engine through its states: silence (the rider waits), speech-like
// noise bursts at -30 dBFS (it arms and rides up), a loud passage of noise and a clipped 997 Hz
// square (the limiter works, true peaks go over), a sudden quiet stretch at -50 dBFS (the rider
// holds), and silence again. Channels differ: each has its own noise and a phase of its own. The
// noise is the raw output of a Mersenne twister scaled by hand, the same on every platform.
std::vector<std::vector<float>> programme (double rate, int channels)
{
    const auto frames = (size_t) (6.0 * rate);
    std::vector<std::vector<float>> audio ((size_t) channels, std::vector<float> (frames));
    std::mt19937 random (1770);
    for (int c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i)
        {
            const double t = (double) i / rate;
            const double noise = (double) random() / 4294967296.0 * 2.0 - 1.0;
            const double square = std::clamp (3.0 * std::sin (kTwoPi * 997.0 * t + 0.7 * c), -1.0, 1.0);
            double x = 0.0;
            if (t < 0.5)
                x = 0.0;
            else if (t < 2.5)
                x = 0.03 * noise * (0.5 + 0.5 * std::sin (kTwoPi * 3.0 * t)); // syllables
            else if (t < 3.5)
                x = 0.6 * noise + 0.5 * square;
            else if (t < 5.5)
                x = 0.003 * noise;
            audio[(size_t) c][i] = (float) x;
        }
    return audio;
}

// FNV-1a over the bits of every output sample, then of each block's published gain and output
// loudness, then of the history rings.
struct Fingerprint
{
    std::uint64_t hash = 14695981039346656037ull;

    void add (float v)
    {
        std::uint32_t bits = 0;
        std::memcpy (&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b)
        {
            hash ^= (bits >> (8 * b)) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
};

struct Case
{
    const char* name;
    double rate;
    int channels; // 6: 5.1 with its BS.1770 weights
    kz::LimiterMode limiter;
    bool truePeak;
    int block;
    std::uint64_t stored;
};

std::uint64_t render (const Case& c)
{
    kz::EngineSettings settings;
    settings.limiter = c.limiter;
    settings.truePeak = c.truePeak;
    settings.ceilingDb = -1.0f;
    settings.speedSeconds = 2.0f;
    kz::EngineChannels layout;
    layout.count = c.channels;
    if (c.channels == 6)
        layout = kz::EngineChannels::withWeights ({ 1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f });

    kz::Engine engine;
    engine.prepare (c.rate, settings, layout);
    auto audio = programme (c.rate, c.channels);
    Fingerprint f;
    std::vector<float*> pointers ((size_t) c.channels);
    const auto frames = audio[0].size();
    for (size_t at = 0; at < frames; at += (size_t) c.block)
    {
        const int n = (int) std::min (frames - at, (size_t) c.block);
        for (int ch = 0; ch < c.channels; ++ch)
            pointers[(size_t) ch] = audio[(size_t) ch].data() + at;
        engine.process (pointers.data(), c.channels, n, settings, false);
        f.add (engine.readouts().gainDb.load());
        f.add (engine.readouts().outLufs.load());
    }
    for (const auto& channel : audio)
        for (const float v : channel)
            f.add (v);
    const auto& r = engine.readouts();
    for (int i = 0; i < kz::Readouts::kHistorySize; ++i)
    {
        f.add (r.histIn[(size_t) i].load());
        f.add (r.histOut[(size_t) i].load());
        f.add (r.histGain[(size_t) i].load());
        f.add (r.histLimit[(size_t) i].load());
    }
    return f.hash;
}

constexpr auto clean = kz::LimiterMode::clean;
constexpr auto zero = kz::LimiterMode::zeroLatency;

TEST (StoredRender, OutputAndReadoutsAreTheStoredOnesToTheBit)
{
    if (! madeWithThisLibrary())
        GTEST_SKIP() << "the fingerprints were made with glibc 2.36 on x86-64 with FMA";

    const Case cases[] {
        { "stereo 48 kHz Clean", 48000.0, 2, clean, false, 512, 0xb99e49d2960fc481 },
        { "stereo 48 kHz Zero Latency", 48000.0, 2, zero, false, 512, 0xbe67cb895c4fc13f },
        { "stereo 48 kHz Clean, true peak", 48000.0, 2, clean, true, 512, 0x9e13df816f5470e3 },
        { "stereo 44.1 kHz Clean, blocks of 77", 44100.0, 2, clean, false, 77, 0x9e88c8639b96eae8 },
        { "stereo 44.1 kHz Clean, true peak, blocks of 77", 44100.0, 2, clean, true, 77, 0x0a3c41d7842d66b4 },
        { "stereo 96 kHz Clean, true peak", 96000.0, 2, clean, true, 512, 0x0d36ecf1c73006ac },
        { "mono 48 kHz Clean", 48000.0, 1, clean, false, 512, 0x6e8475464b666610 },
        { "mono 48 kHz Zero Latency", 48000.0, 1, zero, false, 512, 0x20a948dccb40547c },
        { "mono 48 kHz Clean, true peak", 48000.0, 1, clean, true, 512, 0x1fdec0ddd2c6e34c },
        { "5.1 48 kHz Clean", 48000.0, 6, clean, false, 512, 0x5651bd8bcefdcefa },
        { "5.1 48 kHz Zero Latency", 48000.0, 6, zero, false, 512, 0xa89ecd6e971105b9 },
        { "5.1 48 kHz Clean, true peak", 48000.0, 6, clean, true, 512, 0x424c25ad2121f551 },
    };
    for (const auto& c : cases)
    {
        const auto got = render (c);
        char hex[32];
        std::snprintf (hex, sizeof hex, "0x%016" PRIx64, got);
        EXPECT_EQ (got, c.stored) << c.name << ": now " << hex;
    }
}
} // namespace
