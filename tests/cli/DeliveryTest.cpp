#include "CliFixture.h"
#include "FfmpegMeter.h"
#include "common/Ebur128Reference.h"
#include "common/TruePeakReference.h"

#include "cli/Meter.h"
#include "cli/Presets.h"
#include "cli/Programme.h"

#include <nlohmann/json.hpp>

namespace
{
namespace fs = std::filesystem;
using kz::test::readAudio;
using kz::test::readText;
using kz::test::writeAudio;

using Delivery = kz::test::CliScratch;

const std::vector<std::pair<int, std::string>> kTags { { SF_STR_TITLE, "Morning Show" }, { SF_STR_ARTIST, "KZ Radio" } };

// Every format renders with IN's length, rate and channels, and keeps the title and artist.
TEST_F (Delivery, FormatsRoundTripWithLengthRateChannelsAndTags)
{
    const struct
    {
        const char* in;
        int inBits;
        const char* out;
        std::vector<std::string> extra;
    } cases[] {
        { "in.wav", 64, "out.wav", {} },  { "in.wav", 32, "out16.wav", { "--bits", "16" } },
        { "in.wav", 32, "out.aiff", {} }, { "in.flac", 24, "out.flac", {} },
        { "in.wav", 32, "out.ogg", {} },  { "in.wav", 32, "out.opus", {} },
        { "in.wav", 32, "out.mp3", {} },  { "in.ogg", 0, "back.wav", {} },
        { "in.mp3", 0, "back.mp3", {} },  { "in.opus", 0, "back.opus", {} },
    };
    const auto audio = kz::test::noise (2, 48000 * 2 + 123, 0.3f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.in) + " -> " + c.out);
        ASSERT_TRUE (writeAudio (file (c.in), audio, 48000.0, c.inBits, kTags));
        std::vector<std::string> args { "render", c.in, c.out, "--quiet" };
        args.insert (args.end(), c.extra.begin(), c.extra.end());
        const auto r = run (args);
        ASSERT_EQ (r.status, 0) << r.err;

        const auto in = readAudio (file (c.in)), out = readAudio (file (c.out));
        EXPECT_EQ (out.rate, 48000.0);
        EXPECT_EQ (out.samples.channels(), 2);
        EXPECT_EQ (out.samples.frames(), in.samples.frames());
        EXPECT_EQ (out.tags.count (SF_STR_TITLE) ? out.tags.at (SF_STR_TITLE) : "", "Morning Show");
        EXPECT_EQ (out.tags.count (SF_STR_ARTIST) ? out.tags.at (SF_STR_ARTIST) : "", "KZ Radio");
    }
}

// 16-bit output is dithered: a quiet sine keeps its level instead of turning into steps.
TEST_F (Delivery, SixteenBitsAreDithered)
{
    kz::test::AudioBuffer quiet (1, 48000);
    for (int i = 0; i < quiet.frames(); ++i)
        quiet.channel (0)[i] = 0.4f / 32768.0f * std::sin ((float) i * 0.05f); // under half a 16-bit step
    ASSERT_TRUE (writeAudio (file ("quiet.wav"), quiet, 48000.0));
    ASSERT_EQ (run ({ "render", "quiet.wav", "out.wav", "--range", "0", "--bits", "16", "--quiet" }).status, 0);
    const auto out = readAudio (file ("out.wav"));
    EXPECT_GT (kz::test::peakOf (out.samples), 0.0f) << "without dither every sample rounds to 0";
}

// A WAV through a pipe: the same audio as from and to files, stdout holding nothing else; with
// --exact the piped input is kept in a temporary file first.
TEST_F (Delivery, PipeInAndOut)
{
    using K = kz::cli::Passage::Kind;
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::cli::makeProgramme ({ { K::speech, 3.0, -30.0 }, { K::music, 3.0, -12.0 } }, 48000.0), 48000.0, 16));
    for (const bool exact : { false, true })
    {
        SCOPED_TRACE (exact ? "--exact" : "plain");
        const std::string flags = exact ? " --exact" : "";
        ASSERT_EQ (run ({ "render", "in.wav", "files.wav", "--quiet", exact ? "--exact" : "--range=12" }).status, 0);
        const auto command = "cd '" + dir.string() + "' && cat in.wav | '" KZ_LOUDNESS "' render - -" + flags
                             + " > piped.wav 2> err.txt";
        ASSERT_EQ (std::system (command.c_str()), 0) << readText (file ("err.txt"));
        EXPECT_NE (readText (file ("err.txt")).find ("integrated"), std::string::npos) << "the table goes to stderr";
        EXPECT_EQ (kz::test::firstDifference (readAudio (file ("piped.wav")).samples, readAudio (file ("files.wav")).samples), -1);
    }
}

// Each preset: a programme rendered with it complies (by the check, and by ffmpeg's meter: its
// true peak under the preset's maximum); the same programme as it is, at about -18 LUFS, does not,
// with exit status 4 and the verdict in the JSON.
TEST_F (Delivery, EachPresetsCheck)
{
    using K = kz::cli::Passage::Kind;
    ASSERT_TRUE (writeAudio (file ("programme.wav"),
                             kz::cli::makeProgramme ({ { K::music, 8.0, -17.0 }, { K::speech, 8.0, -20.0 }, { K::music, 6.0, -18.0 } }, 48000.0),
                             48000.0));
    for (const auto& p : kz::cli::presets())
    {
        SCOPED_TRACE (p.name);
        const auto out = p.name + ".wav";
        const auto r = run ({ "render", "programme.wav", out, "--preset", p.name, "--check", p.name, "--report", "report.json", "--quiet" });
        EXPECT_EQ (r.status, 0) << r.err;
        EXPECT_TRUE (nlohmann::json::parse (readText (file ("report.json")))["settings"]["exact"].get<bool>())
            << "a preset searches with --exact";

        const auto good = run ({ "measure", out, "--check", p.name, "--json" });
        EXPECT_EQ (good.status, 0) << good.out;
        const auto verdict = nlohmann::json::parse (good.out)[0];
        EXPECT_TRUE (verdict["check"]["complies"].get<bool>()) << verdict.dump();
        EXPECT_LE (verdict["true_peak_dbtp"].get<double>(), p.maxTruePeakDbtp);
        EXPECT_LE (kz::test::ffmpegMeasures (file (out)).truePeakDbtp, p.maxTruePeakDbtp) << "by ffmpeg";

        const auto bad = run ({ "measure", "programme.wav", "--check", p.name });
        EXPECT_EQ (bad.status, 4);
        EXPECT_NE (bad.out.find (p.name + ": does not comply"), std::string::npos) << bad.out;
    }
}

// At a tolerance's edge the verdict's figures never contradict it: a value outside is shown with
// the decimals that put it outside, and one within complies.
TEST (PresetCheck, FiguresAtTheEdgeAgreeWithTheVerdict)
{
    const auto& ebu = *kz::cli::findPreset ("ebu-r128");
    const struct
    {
        double lufs, truePeak;
        std::string reason; // empty: complies
    } cases[] {
        { -22.49999, -3.0, "integrated -22.49999 LUFS is outside -23.0 ± 0.5 LU" },
        { -23.5000001, -3.0, "integrated -23.5000001 LUFS is outside -23.0 ± 0.5 LU" },
        { -22.4, -3.0, "integrated -22.4 LUFS is outside -23.0 ± 0.5 LU" },
        { -22.5, -3.0, "" },
        { -23.5, -1.0, "" },
        { -23.0, -0.99999, "true peak -0.99999 dBTP is over -1.0 dBTP" },
        { -23.0, -0.5, "true peak -0.5 dBTP is over -1.0 dBTP" },
        { -21.96, -0.96, "integrated -22.0 LUFS is outside -23.0 ± 0.5 LU; true peak -0.96 dBTP is over -1.0 dBTP" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.lufs << " LUFS, " << c.truePeak << " dBTP");
        kz::cli::LoudnessStats stats;
        stats.integratedLufs = c.lufs;
        stats.truePeakDbtp = c.truePeak;
        const auto verdict = kz::cli::check (ebu, stats, false);
        EXPECT_EQ (verdict.complies(), c.reason.empty());
        EXPECT_EQ (verdict.reason, c.reason);
    }
}

// A preset sets target, ceiling, true peak, --exact, its mode and the rider's speed where it
// chooses one; what is given explicitly wins, and the rider's speed or range given to a preset that
// levels asks for the rider.
TEST_F (Delivery, APresetSetsOnlyWhatIsNotGiven)
{
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::test::noise (2, 48000, 0.1f), 48000.0));
    const struct
    {
        std::vector<std::string> options;
        double target, ceiling;
        bool truePeak, exact;
        const char* mode;
        double speed = 10.0, range = 12.0;
    } cases[] {
        { { "--preset", "ebu-r128" }, -23.0, -1.0, true, true, "linear" },
        { { "--preset", "ebu-r128", "--target", "-20", "--ceiling", "-2", "--no-exact", "--mode", "ride" }, -20.0, -2.0, true, false, "ride" },
        { { "--preset", "atsc-a85", "--limiter", "zero-latency" }, -24.0, -2.0, false, true, "linear" },
        { { "--preset", "podcast" }, -16.0, -1.0, true, true, "level", 2.0 },
        { { "--preset", "podcast", "--mode", "ride" }, -16.0, -1.0, true, true, "ride", 2.0 },
        { { "--preset", "podcast", "--speed", "10", "--range", "6" }, -16.0, -1.0, true, true, "ride", 10.0, 6.0 },
        { { "--preset", "podcast", "--range", "18" }, -16.0, -1.0, true, true, "ride", 2.0, 18.0 },
        { { "--preset", "streaming" }, -14.0, -1.0, true, true, "linear" },
        { { "--preset", "podcast", "--mode", "linear" }, -16.0, -1.0, true, true, "linear", 2.0 },
        { {}, -16.0, -1.0, false, false, "ride" },
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args { "render", "in.wav", "out.wav", "--report", "report.json", "--quiet" };
        args.insert (args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE (testing::PrintToString (c.options));
        const auto r = run (args);
        ASSERT_NE (r.status, 2) << r.err;
        const auto settings = nlohmann::json::parse (readText (file ("report.json")))["settings"];
        EXPECT_NEAR (settings["target_lufs"].get<double>(), c.target, 1e-6);
        EXPECT_NEAR (settings["ceiling_db"].get<double>(), c.ceiling, 1e-6);
        EXPECT_EQ (settings["true_peak"].get<bool>(), c.truePeak);
        EXPECT_EQ (settings["exact"].get<bool>(), c.exact);
        EXPECT_EQ (settings["mode"], c.mode);
        EXPECT_NEAR (settings["speed_s"].get<double>(), c.speed, 1e-6);
        EXPECT_NEAR (settings["range_db"].get<double>(), c.range, 1e-6);
    }
}

// The podcast preset levels each speaker: three voices 8 LU under, at and 8 LU over the target, 20 s
// each, the loud one followed by the quiet one (the rider's hardest turn: it holds after a drop).
// The leveller has each at the target from the start: after its first half second, each section of
// OUT is within 0.5 LU of the target (after its first 5 s, within 2 LU, as the rider had it).
TEST_F (Delivery, PodcastLevelsEachSpeaker)
{
    using K = kz::cli::Passage::Kind;
    constexpr double rate = 48000.0, seconds = 20.0;
    const std::vector<kz::cli::Passage> speakers { { K::speech, seconds, -16.0 }, { K::speech, seconds, -8.0 }, { K::speech, seconds, -24.0 } };
    ASSERT_TRUE (writeAudio (file ("talk.wav"), kz::cli::makeProgramme (speakers, rate), rate));
    const auto r = run ({ "render", "talk.wav", "out.wav", "--preset", "podcast", "--check", "podcast", "--quiet" });
    ASSERT_EQ (r.status, 0) << r.err;

    const auto out = readAudio (file ("out.wav"));
    ASSERT_EQ (out.samples.frames(), (int) (speakers.size() * seconds * rate));
    for (size_t k = 0; k < speakers.size(); ++k)
        for (const auto& [settle, tolerance] : { std::pair { 0.5, 0.5 }, std::pair { 5.0, 2.0 } })
        {
            SCOPED_TRACE (testing::Message() << "the speaker at " << speakers[k].lufs << " LUFS, after " << settle << " s");
            const auto from = (size_t) ((k * seconds + settle) * rate), frames = (size_t) ((seconds - settle) * rate);
            const float* section[] { out.samples.channel (0) + from, out.samples.channel (1) + from };
            kz::test::Ebur128Reference meter (2, rate, EBUR128_MODE_I);
            meter.addPlanar (section, frames);
            EXPECT_NEAR (meter.integratedLufs(), -16.0, tolerance);
        }
}

// --true-peak: a programme the rider lifts into the ceiling leaves with its true peak at or under
// the ceiling by the report and by libebur128, and within 0.05 dB of it by ffmpeg and the tests'
// 16 × reconstruction, at the common rates and in the formats that keep samples as rendered.
TEST_F (Delivery, TruePeakUnderTheCeilingOnAProgramme)
{
    using K = kz::cli::Passage::Kind;
    const struct
    {
        double rate;
        const char* ceiling;
        const char* out;
    } cases[] { { 44100.0, "-1", "out.wav" }, { 48000.0, "-1", "out.wav" }, { 48000.0, "-2", "out.flac" }, { 96000.0, "-0.5", "out.wav" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, ceiling " << c.ceiling << ", " << c.out);
        ASSERT_TRUE (writeAudio (file ("in.wav"),
                                 kz::cli::makeProgramme ({ { K::speech, 4.0, -26.0 }, { K::music, 5.0, -20.0 }, { K::pause, 0.5, 0 }, { K::music, 4.0, -10.0 } }, c.rate),
                                 c.rate));
        const auto r = run ({ "render", "in.wav", c.out, "--target", "-10", "--ceiling", c.ceiling, "--true-peak", "--report", "r.json", "--quiet" });
        ASSERT_EQ (r.status, 0) << r.err;
        const auto report = nlohmann::json::parse (readText (file ("r.json")));
        EXPECT_LE (report["output"]["true_peak_dbtp"].get<double>(), std::stod (c.ceiling));
        EXPECT_GT (report["output"]["true_peak_dbtp"].get<double>(), std::stod (c.ceiling) - 0.5) << "the limiter was at work";
        EXPECT_GT (report["rider"]["gain_max_db"].get<double>(), 6.0) << "the rider lifted the quiet passages";
        EXPECT_TRUE (report["settings"]["true_peak"].get<bool>());

        const auto out = readAudio (file (c.out));
        kz::test::Ebur128Reference meter (out.samples.channels(), out.rate, EBUR128_MODE_TRUE_PEAK);
        meter.addPlanar (out.samples.channelPointers(), (size_t) out.samples.frames());
        EXPECT_LE (20.0 * std::log10 (meter.truePeak()), std::stod (c.ceiling)) << "by libebur128";
        EXPECT_LE (kz::test::ffmpegMeasures (file (c.out)).truePeakDbtp, std::stod (c.ceiling) + 0.05) << "by ffmpeg";
        const std::vector<const float*> channels (out.samples.channelPointers(), out.samples.channelPointers() + out.samples.channels());
        EXPECT_LE (20.0 * std::log10 (kz::test::TruePeakReference().peakOf (channels, (size_t) out.samples.frames())), std::stod (c.ceiling) + 0.05)
            << "by the 16 × reconstruction";
    }
}

// A lossy OUT at a true-peak preset complies as a player decodes it: the encoder moves peaks, so it
// is rendered again under a lower ceiling until its decoded true peak is under the maximum. Quiet
// speech lifted by the rider (the preset's, with --mode ride), then loud music: the limiter at
// work, and the encoders move the peaks over -1 dBTP in the first render (how far depends on the
// encoder: at least one goes over).
TEST_F (Delivery, LossyOutputsHoldTheirTruePeakAsDecoded)
{
    int renderedAgain = 0;
    using K = kz::cli::Passage::Kind;
    ASSERT_TRUE (writeAudio (file ("in.wav"),
                             kz::cli::makeProgramme ({ { K::speech, 4.0, -30.0 }, { K::music, 3.0, -10.0 } }, 48000.0),
                             48000.0));
    for (const auto* out : { "out.mp3", "out.opus", "out.ogg" })
    {
        SCOPED_TRACE (out);
        // The lower ceiling may take --exact's last 0.1 LU (exit 3); the preset's ±1 LU still holds.
        const auto r = run ({ "render", "in.wav", out, "--preset", "podcast", "--mode", "ride", "--report", "r.json", "--quiet" });
        ASSERT_TRUE (r.status == 0 || r.status == 3) << r.err;
        const auto report = nlohmann::json::parse (readText (file ("r.json")));
        const auto& held = report["encoded_peak"];
        EXPECT_LE (held["last_dbtp"].get<double>(), -1.0) << held.dump();
        EXPECT_LE (held["renders"].get<int>(), 4);
        EXPECT_DOUBLE_EQ (held["last_dbtp"].get<double>(), report["output"]["true_peak_dbtp"].get<double>()) << "the file written";
        // Rendered again exactly when the first render decoded over the maximum, and then under a
        // lower ceiling.
        const bool over = held["first_dbtp"].get<double>() > -1.0;
        EXPECT_EQ (held["renders"].get<int>() > 1, over) << held.dump();
        EXPECT_EQ (held["ceiling_db"].get<double>() < -1.0, over) << held.dump();
        renderedAgain += over ? 1 : 0;

        // Decoded again here, with libebur128's true peak.
        const auto decoded = readAudio (file (out));
        kz::test::Ebur128Reference reference (decoded.samples.channels(), decoded.rate, EBUR128_MODE_TRUE_PEAK);
        reference.addPlanar (decoded.samples.channelPointers(), (size_t) decoded.samples.frames());
        EXPECT_LE (20.0 * std::log10 (reference.truePeak()), -1.0);

        const auto measured = run ({ "measure", out, "--check", "podcast" });
        EXPECT_EQ (measured.status, 0) << measured.out;
        EXPECT_NE (measured.out.find ("podcast: complies"), std::string::npos) << measured.out;
    }
    EXPECT_GT (renderedAgain, 0) << "no encoder moved the peaks over: the programme no longer shows the fault";
}

// A file shorter than one 400 ms gating block is said to be too short to measure.
TEST_F (Delivery, TooShortToMeasure)
{
    ASSERT_TRUE (writeAudio (file ("short.wav"), kz::test::noise (2, 12000, 0.3f), 48000.0));
    const auto r = run ({ "render", "short.wav", "out.wav", "--exact", "--quiet" });
    EXPECT_EQ (r.status, 3);
    EXPECT_NE (r.err.find ("too short to measure"), std::string::npos) << r.err;
    const auto m = run ({ "measure", "short.wav", "--check", "podcast" });
    EXPECT_EQ (m.status, 4);
    EXPECT_NE (m.out.find ("too short to measure"), std::string::npos) << m.out;
}

// A folder under --out-dir: its audio files land in the same relative paths.
TEST_F (Delivery, FolderKeepsItsLayout)
{
    ASSERT_TRUE (fs::create_directories (file ("archive/2024/spring")));
    ASSERT_TRUE (writeAudio (file ("archive/a.wav"), kz::test::noise (2, 24000, 0.2f), 48000.0));
    ASSERT_TRUE (writeAudio (file ("archive/2024/spring/b.flac"), kz::test::noise (1, 24000, 0.2f), 48000.0, 24));
    ASSERT_TRUE (kz::test::writeText (file ("archive/notes.txt"), "not audio"));
    ASSERT_TRUE (fs::create_directory (file ("done")));
    const auto r = run ({ "render", "archive", "--out-dir", "done", "--jobs", "2", "--quiet" });
    ASSERT_EQ (r.status, 0) << r.err;
    EXPECT_TRUE (fs::is_regular_file (file ("done/a.wav")));
    EXPECT_TRUE (fs::is_regular_file (file ("done/2024/spring/b.flac")));
    EXPECT_FALSE (fs::exists (file ("done/notes.txt")));
}

// The maxima from 10 ms block loudness equal libebur128's own short-term and momentary loudness
// read every 10 ms.
TEST (BlockLoudness, MaximaEqualLibebur128sWindows)
{
    using K = kz::cli::Passage::Kind;
    const auto audio = kz::cli::makeProgramme ({ { K::speech, 5.0, -30.0 }, { K::music, 4.0, -12.0 }, { K::pause, 1.0, 0 } }, 44100.0);
    kz::cli::Meter meter (2, 44100.0);
    meter.add (audio, 0, audio.frames());

    kz::test::Ebur128Reference reference (2, 44100.0, EBUR128_MODE_M | EBUR128_MODE_S);
    double maxS = -HUGE_VAL, maxM = -HUGE_VAL;
    for (int at = 0; at + 441 <= audio.frames(); at += 441)
    {
        const float* block[] { audio.channel (0) + at, audio.channel (1) + at };
        reference.addPlanar (block, 441);
        maxS = std::max (maxS, reference.shortTermLufs());
        maxM = std::max (maxM, reference.momentaryLufs());
    }
    EXPECT_NEAR (meter.stats().maxShortTermLufs, maxS, 1e-6);
    EXPECT_NEAR (meter.stats().maxMomentaryLufs, maxM, 1e-6);
}
} // namespace
