// The true-peak ceiling as a delivery is checked: --true-peak renders of real programmes (the
// demo programme, music, speech, a 5.1 mix, a hot master) and of signals made to go over between
// samples, at 44.1, 48 and 96 kHz, measured by three meters that share nothing with the product:
// libebur128, ffmpeg's ebur128 filter (peak=true) and the tests' 16 × reconstruction, each at or
// under the ceiling within 0.05 dB; and every preset's render of the demo and of the real
// recordings within the preset's true-peak maximum by ffmpeg, and within its loudness tolerance by
// ffmpeg where the render says it complies.
#include "CliFixture.h"
#include "FfmpegMeter.h"
#include "common/Ebur128Reference.h"
#include "common/TruePeakReference.h"

#include "cli/Presets.h"
#include "cli/Programme.h"

#include <nlohmann/json.hpp>

namespace
{
namespace fs = std::filesystem;
using kz::cli::AudioBuffer;
using kz::test::readAudio;
using kz::test::writeAudio;
constexpr double kTwoPi = 6.283185307179586;

double decibels (double gain) { return gain > 0.0 ? 20.0 * std::log10 (gain) : -HUGE_VAL; }

// The real recordings (Debian packages that make deps installs): music from frozen-bubble-data,
// spoken prompts from asterisk-core-sounds-en-wav.
const char* const kMusic = "/usr/share/games/frozen-bubble/snd/frozen-mainzik-1p.ogg";
const char* const kPrompts = "/usr/share/asterisk/sounds/en_US_f_Allison/";

// The first `seconds` of the music (44.1 kHz stereo).
AudioBuffer music (double seconds, double& rate)
{
    const auto whole = readAudio (kMusic);
    EXPECT_GT (whole.samples.frames(), 0) << kMusic << ": install the Debian package frozen-bubble-data";
    rate = whole.rate;
    AudioBuffer cut (whole.samples.channels(), std::min (whole.samples.frames(), (int) (seconds * rate)));
    for (int c = 0; c < cut.channels(); ++c)
        std::copy_n (whole.samples.channel (c), cut.frames(), cut.channel (c));
    return cut;
}

// Twenty prompts one after another with a quarter second between (8 kHz mono).
AudioBuffer speech()
{
    const char* names[] { "agent-loginok", "all-circuits-busy-now", "conf-onlyperson", "vm-intro", "hello-world", "auth-thankyou",
                          "conf-getpin", "vm-nomore", "queue-thereare", "pbx-invalid", "vm-options", "conf-waitforleader",
                          "privacy-unident", "vm-savedto", "conf-kicked", "beeperr", "vm-goodbye", "queue-holdtime",
                          "conf-placeintoconf", "vm-extension" };
    std::vector<float> joined;
    for (const char* name : names)
    {
        const auto prompt = readAudio (std::string (kPrompts) + name + ".wav");
        EXPECT_GT (prompt.samples.frames(), 0) << name << ": install the Debian package asterisk-core-sounds-en-wav";
        joined.insert (joined.end(), prompt.samples.channel (0), prompt.samples.channel (0) + prompt.samples.frames());
        joined.insert (joined.end(), 2000, 0.0f);
    }
    AudioBuffer audio (1, (int) joined.size());
    std::copy (joined.begin(), joined.end(), audio.channel (0));
    return audio;
}

// A 5.1 mix of the music, in WAV's order L R C LFE Ls Rs: the centre the two channels' mean, the
// LFE their low end, the surrounds each a side delayed a little and 6 dB down.
AudioBuffer surround (const AudioBuffer& stereo, double rate)
{
    AudioBuffer mix (6, stereo.frames());
    float low = 0.0f;
    const float lowPass = 1.0f - std::exp (-(float) (kTwoPi * 120.0 / rate));
    for (int i = 0; i < stereo.frames(); ++i)
    {
        const float l = stereo.channel (0)[i], r = stereo.channel (1)[i], mid = 0.5f * (l + r);
        low += lowPass * (mid - low);
        const int d1 = i - (int) (0.010 * rate), d2 = i - (int) (0.015 * rate);
        mix.channel (0)[i] = l;
        mix.channel (1)[i] = r;
        mix.channel (2)[i] = 0.7f * mid;
        mix.channel (3)[i] = low;
        mix.channel (4)[i] = d1 >= 0 ? 0.5f * stereo.channel (1)[d1] : 0.0f;
        mix.channel (5)[i] = d2 >= 0 ? 0.5f * stereo.channel (0)[d2] : 0.0f;
    }
    return mix;
}

// Music pushed 10 dB into a clip at full scale, as a hot master is.
AudioBuffer hotMaster (const AudioBuffer& audio)
{
    AudioBuffer hot (audio.channels(), audio.frames());
    for (int c = 0; c < audio.channels(); ++c)
        for (int i = 0; i < audio.frames(); ++i)
            hot.channel (c)[i] = std::clamp (3.1623f * audio.channel (c)[i], -1.0f, 1.0f);
    return hot;
}

// Two seconds of stereo, faded in and out over 50 ms: a full-scale tone at `relative` of the rate
// at the given phase, or 1 kHz and 1.7 kHz sines clipped at full scale (relative 0).
AudioBuffer overMaking (double rate, double relative, double phase)
{
    const int n = (int) (2.0 * rate), fade = (int) (0.05 * rate);
    AudioBuffer audio (2, n);
    for (int i = 0; i < n; ++i)
    {
        const double edge = std::min (1.0, std::min (i, n - 1 - i) / (double) fade), gain = 0.5 - 0.5 * std::cos (kTwoPi / 2.0 * edge);
        for (int c = 0; c < 2; ++c)
            audio.channel (c)[i] = (float) (gain * (relative > 0.0 ? std::sin (kTwoPi * relative * i + phase + c)
                                                                   : std::clamp (4.0 * std::sin (kTwoPi * (1000.0 + 700.0 * c) * i / rate + 0.3 * c), -1.0, 1.0)));
    }
    return audio;
}

struct Meters
{
    double libebur128 = -HUGE_VAL, ffmpeg = -HUGE_VAL, reference = -HUGE_VAL; // dBTP
};

Meters measure (const fs::path& file)
{
    Meters m;
    const auto audio = readAudio (file);
    kz::test::Ebur128Reference meter (audio.samples.channels(), audio.rate, EBUR128_MODE_TRUE_PEAK);
    meter.addPlanar (audio.samples.channelPointers(), (size_t) audio.samples.frames());
    m.libebur128 = decibels (meter.truePeak());
    m.ffmpeg = kz::test::ffmpegMeasures (file).truePeakDbtp;
    const std::vector<const float*> channels (audio.samples.channelPointers(), audio.samples.channelPointers() + audio.samples.channels());
    m.reference = decibels (kz::test::TruePeakReference().peakOf (channels, (size_t) audio.samples.frames()));
    return m;
}

using TruePeakMeters = kz::test::CliScratch;

TEST_F (TruePeakMeters, EveryMeterReadsTheCeilingOnProgrammesAndSignalsMadeToGoOver)
{
    double musicRate = 0.0;
    const auto tune = music (40.0, musicRate);
    struct Input
    {
        std::string name;
        AudioBuffer audio;
        double rate;
        const char* target; // one that has the limiter at work
    };
    std::vector<Input> inputs {
        { "the demo programme", kz::cli::makeProgramme (kz::cli::demoPassages(), 48000.0), 48000.0, "-16" },
        { "music", tune, musicRate, "-10" },
        { "speech", speech(), 8000.0, "-12" },
        { "a 5.1 mix", surround (tune, musicRate), musicRate, "-12" },
        { "a hot master", hotMaster (tune), musicRate, "-9" },
    };
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        inputs.push_back ({ "a tone at 0.4535 of the rate, phase 0", overMaking (rate, 0.4535, 0.0), rate, "-16" });
        inputs.push_back ({ "a tone at 0.4535 of the rate, phase 1.3", overMaking (rate, 0.4535, 1.3), rate, "-16" });
        inputs.push_back ({ "clipped squares", overMaking (rate, 0.0, 0.0), rate, "-16" });
    }
    for (const auto& in : inputs)
    {
        SCOPED_TRACE (testing::Message() << in.name << " at " << in.rate << " Hz");
        ASSERT_GT (in.audio.frames(), 0);
        ASSERT_TRUE (writeAudio (file ("in.wav"), in.audio, in.rate));
        const auto r = run ({ "render", "in.wav", "out.wav", "--true-peak", "--ceiling", "-1", "--target", in.target, "--report", "r.json", "--quiet" });
        ASSERT_TRUE (r.status == 0 || r.status == 3) << r.err;
        const auto report = nlohmann::json::parse (kz::test::readText (file ("r.json")));
        const double reported = report["output"]["true_peak_dbtp"].get<double>();
        EXPECT_LE (reported, -1.0);
        const auto m = measure (file ("out.wav"));
        EXPECT_LE (m.libebur128, -1.0 + 0.05);
        EXPECT_LE (m.ffmpeg, -1.0 + 0.05);
        EXPECT_LE (m.reference, -1.0 + 0.05);
        EXPECT_GT (m.reference, -1.0 - 0.5) << "the limiter was at work";
        testing::Test::RecordProperty (in.name + " at " + std::to_string ((int) in.rate),
                                       "report " + std::to_string (reported) + ", libebur128 " + std::to_string (m.libebur128) + ", ffmpeg "
                                           + std::to_string (m.ffmpeg) + ", 16x " + std::to_string (m.reference));
    }
}

TEST_F (TruePeakMeters, EveryPresetsRenderCompliesByFfmpeg)
{
    double musicRate = 0.0;
    const auto tune = music (30.0, musicRate);
    const struct
    {
        const char* name;
        AudioBuffer audio;
        double rate;
    } inputs[] {
        { "the demo programme", kz::cli::makeProgramme (kz::cli::demoPassages(), 48000.0), 48000.0 },
        { "music", tune, musicRate },
        { "speech", speech(), 8000.0 },
        { "a 5.1 mix", surround (tune, musicRate), musicRate },
    };
    for (const auto& in : inputs)
    {
        ASSERT_GT (in.audio.frames(), 0) << in.name;
        ASSERT_TRUE (writeAudio (file ("in.wav"), in.audio, in.rate));
        for (const auto& p : kz::cli::presets())
        {
            SCOPED_TRACE (testing::Message() << in.name << ", " << p.name);
            const auto r = run ({ "render", "in.wav", "out.wav", "--preset", p.name, "--check", p.name, "--quiet" });
            ASSERT_TRUE (r.status == 0 || r.status == 3 || r.status == 4) << r.err;
            const auto theirs = kz::test::ffmpegMeasures (file ("out.wav"));
            ASSERT_TRUE (theirs.read);
            EXPECT_LE (theirs.truePeakDbtp, p.maxTruePeakDbtp);
            // Where the render says it complies, ffmpeg finds the loudness within the tolerance too
            // (a dialogue-gated preset's target is the dialogue's, which ffmpeg does not measure).
            if (r.status == 0 && ! p.dialogueGated)
            {
                EXPECT_NEAR (theirs.integratedLufs, p.targetLufs, p.toleranceLu);
            }
        }
    }
}
} // namespace
