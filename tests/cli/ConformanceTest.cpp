// The conformance cases broadcast loudness meters are held to: EBU Tech 3341 (momentary,
// short-term, integrated loudness and true peak) and EBU Tech 3342 (loudness range), each signal
// generated here from its published definition, written as a 48 kHz file and measured as
// `kz-loudness measure` measures it, each reading within the tolerance the document gives.
//
// Not here: Tech 3341 cases 7 and 8 (Tech 3342 cases 5 and 6) are recorded programmes, not
// formulas; cases 11 and 14 are the live-meter forms of 10 and 13, which a file meter measures
// file by file.
#include "CliFixture.h"
#include "cli/Render.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace kz::test;

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

// A 1000 Hz tone in phase on both channels, in segments of a given peak level (dBFS; silence below
// -200), its phase running on across them.
struct Segment
{
    double seconds, dBFS;
};

kz::test::AudioBuffer tone (const std::vector<Segment>& segments)
{
    double total = 0.0;
    for (const auto& s : segments)
        total += s.seconds;
    kz::test::AudioBuffer audio (2, (int) std::lround (total * kRate));
    int at = 0;
    double start = 0.0;
    for (const auto& s : segments)
    {
        start += s.seconds;
        const int end = (int) std::lround (start * kRate);
        const double amplitude = s.dBFS < -200.0 ? 0.0 : std::pow (10.0, s.dBFS / 20.0);
        for (; at < end; ++at)
            audio.channel (0)[at] = audio.channel (1)[at] = (float) (amplitude * std::sin (kTwoPi * 1000.0 * at / kRate));
    }
    return audio;
}

constexpr double kSilence = -1000.0;

// Tech 3341 case 6: 5.0 surround, a 1000 Hz tone for 20 s on L and R at -28 dBFS, on C at
// -24 dBFS and on Ls and Rs at -30 dBFS, written as EBU's own file is: five channels, no roles
// named. (Its surrounds weighed 1 instead of 1.41, it would read about -23.4 LUFS.)
kz::test::AudioBuffer surroundTone()
{
    const kz::test::AudioBuffer levels[] { tone ({ { 20, -28 } }), tone ({ { 20, -24 } }), tone ({ { 20, -30 } }) };
    const int levelOf[] { 0, 0, 1, 2, 2 };
    kz::test::AudioBuffer audio (5, levels[0].frames());
    for (int c = 0; c < 5; ++c)
        std::copy_n (levels[levelOf[c]].channel (0), audio.frames(), audio.channel (c));
    return audio;
}

// A sine of the given amplitude at rate × cycles per sample and phase (degrees), faded in and out
// over 10 ms, both channels.
kz::test::AudioBuffer truePeakTone (double cyclesPerSample, double amplitude, double phaseDegrees)
{
    const int n = (int) kRate, fade = (int) (0.01 * kRate);
    kz::test::AudioBuffer audio (2, n);
    for (int i = 0; i < n; ++i)
    {
        const double ramp = std::min ({ 1.0, (double) i / fade, (double) (n - 1 - i) / fade });
        audio.channel (0)[i] = audio.channel (1)[i]
            = (float) (ramp * amplitude * std::sin (kTwoPi * cyclesPerSample * i + phaseDegrees * kTwoPi / 360.0));
    }
    return audio;
}

// Tech 3341 cases 20 to 23: an fs/6 sine of amplitude 0.5 holding one period of an fs/4 sine of
// amplitude 1 (continuous in phase on both sides), made at 4 × the rate, low-passed close under the
// final Nyquist frequency and taken down to the rate starting at the given sample.
kz::test::AudioBuffer burstTone (int offset)
{
    constexpr int up = 4, n4 = (int) kRate * up;
    std::vector<double> fine ((size_t) n4);
    const int burstAt = 24 * (n4 / 48); // an upward zero crossing of the fs/6 sine (24 samples a period here)
    for (int i = 0, phase = 0; i < n4; ++i)
    {
        if (i >= burstAt && i < burstAt + 16)
        {
            fine[(size_t) i] = std::sin (kTwoPi * (i - burstAt) / 16.0); // fs/4 at the rate, 16 samples at 4 ×
            continue;
        }
        fine[(size_t) i] = 0.5 * std::sin (kTwoPi * phase++ / 24.0);
    }

    // A 511-tap Blackman-windowed sinc, cut off at 23.5 kHz of 192 kHz.
    constexpr int taps = 511, half = taps / 2;
    const double cutoff = 23500.0 / (kRate * up);
    std::vector<double> h (taps);
    double sum = 0.0;
    for (int k = 0; k < taps; ++k)
    {
        const double m = k - half;
        const double sinc = m == 0 ? 2.0 * cutoff : std::sin (kTwoPi * cutoff * m) / (3.141592653589793 * m);
        const double window = 0.42 - 0.5 * std::cos (kTwoPi * k / (taps - 1)) + 0.08 * std::cos (2.0 * kTwoPi * k / (taps - 1));
        sum += h[(size_t) k] = sinc * window;
    }

    const int n = n4 / up, fade = (int) (0.01 * kRate);
    kz::test::AudioBuffer audio (2, n);
    for (int i = 0; i < n; ++i)
    {
        const int centre = i * up + offset;
        double y = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            const int j = centre + k - half;
            if (j >= 0 && j < n4)
                y += h[(size_t) k] * fine[(size_t) j];
        }
        const double ramp = std::min ({ 1.0, (double) i / fade, (double) (n - 1 - i) / fade });
        audio.channel (0)[i] = audio.channel (1)[i] = (float) (ramp * y / sum);
    }
    return audio;
}

enum class Reading
{
    integrated,
    maxMomentary,
    maxShortTerm,
    truePeak,
    range
};

struct Case
{
    std::string name;
    std::function<kz::test::AudioBuffer()> signal;
    std::vector<Reading> readings;
    double expected, below, above; // a reading passes from expected - below to expected + above
};

double readingOf (const kz::cli::LoudnessStats& s, Reading r)
{
    switch (r)
    {
        case Reading::integrated: return s.integratedLufs;
        case Reading::maxMomentary: return s.maxMomentaryLufs;
        case Reading::maxShortTerm: return s.maxShortTermLufs;
        case Reading::truePeak: return s.truePeakDbtp;
        case Reading::range: return s.rangeLu;
    }
    return 0.0;
}

const char* nameOf (Reading r)
{
    switch (r)
    {
        case Reading::integrated: return "integrated";
        case Reading::maxMomentary: return "max momentary";
        case Reading::maxShortTerm: return "max short-term";
        case Reading::truePeak: return "true peak";
        case Reading::range: return "loudness range";
    }
    return "";
}

std::vector<Case> cases()
{
    using R = Reading;
    const std::vector<R> msi { R::maxMomentary, R::maxShortTerm, R::integrated };
    std::vector<Case> all {
        { "calibration, -18 dBFS", [] { return tone ({ { 20, -18 } }); }, msi, -18.0, 0.1, 0.1 },
        { "3341-1", [] { return tone ({ { 20, -23 } }); }, msi, -23.0, 0.1, 0.1 },
        { "3341-2", [] { return tone ({ { 20, -33 } }); }, msi, -33.0, 0.1, 0.1 },
        { "3341-3", [] { return tone ({ { 10, -36 }, { 60, -23 }, { 10, -36 } }); }, { R::integrated }, -23.0, 0.1, 0.1 },
        { "3341-4", [] { return tone ({ { 10, -72 }, { 10, -36 }, { 60, -23 }, { 10, -36 }, { 10, -72 } }); }, { R::integrated }, -23.0, 0.1, 0.1 },
        { "3341-5", [] { return tone ({ { 20, -26 }, { 20.1, -20 }, { 20, -26 } }); }, { R::integrated }, -23.0, 0.1, 0.1 },
        { "3341-9", [] { std::vector<Segment> s; for (int k = 0; k < 5; ++k) s.insert (s.end(), { { 1.34, -20 }, { 1.66, -30 } }); return tone (s); },
          { R::maxShortTerm }, -23.0, 0.1, 0.1 },
        { "3341-12", [] { std::vector<Segment> s; for (int k = 0; k < 25; ++k) s.insert (s.end(), { { 0.18, -20 }, { 0.22, -30 } }); return tone (s); },
          { R::maxMomentary }, -23.0, 0.1, 0.1 },
        { "3341-15", [] { return truePeakTone (1.0 / 4.0, 0.5, 0.0); }, { R::truePeak }, -6.0, 0.4, 0.2 },
        { "3341-16", [] { return truePeakTone (1.0 / 4.0, 0.5, 45.0); }, { R::truePeak }, -6.0, 0.4, 0.2 },
        { "3341-17", [] { return truePeakTone (1.0 / 6.0, 0.5, 60.0); }, { R::truePeak }, -6.0, 0.4, 0.2 },
        { "3341-18", [] { return truePeakTone (1.0 / 8.0, 0.5, 67.5); }, { R::truePeak }, -6.0, 0.4, 0.2 },
        { "3341-19", [] { return truePeakTone (1.0 / 4.0, 1.41, 45.0); }, { R::truePeak }, 3.0, 0.4, 0.2 },
        { "3342-1", [] { return tone ({ { 20, -20 }, { 20, -30 } }); }, { R::range }, 10.0, 1.0, 1.0 },
        { "3342-2", [] { return tone ({ { 20, -20 }, { 20, -15 } }); }, { R::range }, 5.0, 1.0, 1.0 },
        { "3342-3", [] { return tone ({ { 20, -40 }, { 20, -20 } }); }, { R::range }, 20.0, 1.0, 1.0 },
        { "3342-4", [] { return tone ({ { 20, -50 }, { 20, -35 }, { 20, -20 }, { 20, -35 }, { 20, -50 } }); }, { R::range }, 15.0, 1.0, 1.0 },
        { "3341-6", surroundTone, { R::integrated }, -23.0, 0.1, 0.1 },
    };
    // Cases 10 and 13, for file-based meters: 20 files each, the tone starting later in each.
    for (int i = 0; i < 20; ++i)
    {
        const auto file = " file " + std::to_string (i + 1);
        all.push_back ({ "3341-10" + file, [i] { return tone ({ { i * 0.15, kSilence }, { 3.0, -23 }, { 1.0, kSilence } }); },
                         { R::maxShortTerm }, -23.0, 0.1, 0.1 });
        all.push_back ({ "3341-13" + file, [i] { return tone ({ { i * 0.02, kSilence }, { 0.4, -23 }, { 1.0, kSilence } }); },
                         { R::maxMomentary }, -23.0, 0.1, 0.1 });
    }
    // Cases 20 to 23: the burst taken down at each of the four offsets.
    for (int offset = 0; offset < 4; ++offset)
        all.push_back ({ "3341-" + std::to_string (20 + offset), [offset] { return burstTone (offset); }, { R::truePeak }, 0.0, 0.4, 0.2 });
    return all;
}

class Conformance : public CliScratch
{
};

TEST_F (Conformance, EbuTech3341And3342CasesThroughMeasure)
{
    const auto all = cases();
    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& c = all[i];
        SCOPED_TRACE (c.name);
        const auto path = file ("case.wav");
        ASSERT_TRUE (writeAudio (path, c.signal(), kRate, 32));
        const auto stats = kz::cli::measureFile (path).loudness;
        for (const auto r : c.readings)
        {
            const double v = readingOf (stats, r);
            EXPECT_GE (v, c.expected - c.below - 1e-9) << nameOf (r);
            EXPECT_LE (v, c.expected + c.above + 1e-9) << nameOf (r);
        }
    }
}

// A render's report measures its input as measure does.
TEST_F (Conformance, TheRenderReportMeasuresItsInputAlike)
{
    const auto all = cases();
    for (const size_t i : { 1u, 4u, 9u, 16u }) // 3341-1, 3341-4, 3341-16, 3342-4
    {
        SCOPED_TRACE (all[i].name);
        const auto in = file ("case.wav"), out = file ("out.wav");
        ASSERT_TRUE (writeAudio (in, all[i].signal(), kRate, 32));
        const auto measured = kz::cli::measureFile (in).loudness;
        auto rendered = kz::cli::renderFile (in, out, kz::cli::Settings {});
        for (const auto r : all[i].readings)
            EXPECT_EQ (readingOf (rendered.in.loudness, r), readingOf (measured, r)) << nameOf (r);
    }
}
} // namespace
