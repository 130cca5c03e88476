// render --mode level through kz-loudness: the plan reported as rendered, its options reaching it,
// the history (the plot's gain trace) showing it, bad input, a lossy output's peak held with it,
// and the dialogue anchor. Programmes generated here (cli/Programme) at known loudness, judged with
// libebur128; the plan itself is tested in tests/level.
#include "CliFixture.h"
#include "DialogueMixFile.h"
#include "common/Ebur128Reference.h"

#include "cli/Programme.h"
#include "cli/Render.h"

#include <nlohmann/json.hpp>

namespace
{
namespace fs = std::filesystem;
using kz::test::readAudio;
using kz::test::readText;
using kz::test::writeAudio;
using K = kz::cli::Passage::Kind;

using Level = kz::test::CliScratch;

constexpr double kRate = 48000.0;

// Two talkers 16 LU apart with pauses, then music: 28 s.
const std::vector<kz::cli::Passage> kTalkThenMusic { { K::speech, 8.0, -26.0 }, { K::pause, 1.5, 0 }, { K::speech, 8.0, -10.0 },
                                                     { K::pause, 1.5, 0 },      { K::music, 9.0, -20.0 } };

double lufsOf (const kz::test::AudioBuffer& audio, double fromSeconds, double toSeconds, double rate = kRate)
{
    const auto from = (size_t) (fromSeconds * rate), to = std::min ((size_t) (toSeconds * rate), (size_t) audio.frames());
    std::vector<const float*> channels;
    for (int c = 0; c < audio.channels(); ++c)
        channels.push_back (audio.channel (c) + from);
    kz::test::Ebur128Reference meter (audio.channels(), rate, EBUR128_MODE_I);
    meter.addPlanar (channels.data(), to - from);
    return meter.integratedLufs();
}

// The plan's segment holding a moment, or an empty object.
nlohmann::json segmentAt (const nlohmann::json& segments, double seconds)
{
    for (const auto& s : segments)
        if (s["start"].get<double>() <= seconds && seconds < s["end"].get<double>())
            return s;
    return {};
}

// The report names the mode and the plan's segments; the JSON lists them end to end over the file,
// each talker's gain the one that brings it to the target, the music's near it; the whole lands
// within 0.1 LU of the target without --exact.
TEST_F (Level, TheReportAndTheJsonGiveThePlan)
{
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::cli::makeProgramme (kTalkThenMusic, kRate), kRate));
    const auto r = run ({ "render", "in.wav", "out.wav", "--mode", "level", "--report", "r.json" });
    ASSERT_EQ (r.status, 0) << r.err;
    const auto report = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_EQ (report["settings"]["mode"], "level");
    EXPECT_EQ (report["settings"]["leveller"], (nlohmann::json { { "max_correction_db", 24.0 }, { "max_rate_db_per_s", 30.0 },
                                                                  { "music_offset_lu", 0.0 }, { "music_range_loss_lu", 2.0 } }));

    const auto& segments = report["level"]["segments"];
    ASSERT_GE (segments.size(), 3u);
    EXPECT_DOUBLE_EQ (segments.front()["start"].get<double>(), 0.0);
    EXPECT_NEAR (segments.back()["end"].get<double>(), 28.0, 1e-9);
    int kinds[3] {};
    for (size_t i = 0; i < segments.size(); ++i)
    {
        const auto kind = segments[i]["kind"].get<std::string>();
        ASSERT_TRUE (kind == "speech" || kind == "music" || kind == "pause") << kind;
        ++kinds[kind == "speech" ? 0 : kind == "music" ? 1 : 2];
        if (i > 0)
        {
            EXPECT_DOUBLE_EQ (segments[i]["start"].get<double>(), segments[i - 1]["end"].get<double>()) << "segment " << i;
        }
    }
    EXPECT_EQ (kinds[0], 2);
    EXPECT_EQ (kinds[1], 1);
    EXPECT_NEAR (segmentAt (segments, 4.0)["gain_db"].get<double>(), 10.0, 0.5);
    EXPECT_NEAR (segmentAt (segments, 13.5)["gain_db"].get<double>(), -6.0, 0.5);
    EXPECT_NEAR (segmentAt (segments, 23.0)["gain_db"].get<double>(), 4.0, 1.0);

    const std::string planLine = "plan            " + std::to_string (segments.size()) + " segments (" + std::to_string (kinds[0])
                                 + " speech, " + std::to_string (kinds[1]) + " music, " + std::to_string (kinds[2]) + " pause)";
    EXPECT_NE (r.out.find ("mode            level\n"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find (planLine), std::string::npos) << r.out;

    const auto out = readAudio (file ("out.wav"));
    EXPECT_NEAR (lufsOf (out.samples, 0.0, 28.0), -16.0, 0.1);
    EXPECT_NEAR (lufsOf (out.samples, 0.5, 8.0), -16.0, 0.5) << "the quiet talker";
    EXPECT_NEAR (lufsOf (out.samples, 10.0, 17.5), -16.0, 0.5) << "the loud talker";
}

// The engine's history, which the plot draws, shows the planned gain as applied: each tick's
// entry is the curve's gain at that frame, and the pass's gain range the plan's.
TEST_F (Level, TheHistoryIsThePlannedGain)
{
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::cli::makeProgramme (kTalkThenMusic, kRate), kRate));
    kz::cli::Settings settings;
    settings.mode = kz::cli::Mode::level;
    const auto result = kz::cli::renderFile (file ("in.wav"), file ("out.wav"), settings);
    ASSERT_TRUE (result.plan);
    const auto& curve = result.plan->curve;
    const auto& history = result.pass.history;
    ASSERT_EQ (history.gain.size(), (size_t) (28.0 / history.tickSeconds + 1e-9));
    const auto tick = (std::int64_t) std::llround (history.tickSeconds * kRate);
    float lowest = 0.0f, highest = 0.0f;
    for (const auto& p : curve.curvePoints())
    {
        lowest = std::min (lowest, p.gainDb);
        highest = std::max (highest, p.gainDb);
    }
    for (size_t k = 0; k < history.gain.size(); ++k)
        ASSERT_NEAR (history.gain[k], curve.gainDbAt ((std::int64_t) (k + 1) * tick - 1), 0.01) << "entry " << k;
    EXPECT_NEAR (result.pass.gainMinDb, lowest, 0.01);
    EXPECT_NEAR (result.pass.gainMaxDb, highest, 0.01);
    EXPECT_GT (highest - lowest, 12.0) << "the plan moved the gain";
}

// Each option reaches the plan: the largest correction holds every gain (with a note), the largest
// rate every move, the music's offset puts it that far from the speech.
TEST_F (Level, TheOptionsBoundThePlan)
{
    const std::vector<kz::cli::Passage> farOff { { K::speech, 8.0, -36.0 }, { K::pause, 1.5, 0 }, { K::music, 8.0, -16.0 } };
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::cli::makeProgramme (farOff, kRate), kRate));

    const auto bounded = run ({ "render", "in.wav", "out.wav", "--mode", "level", "--max-correction", "6", "--report", "r.json" });
    ASSERT_EQ (bounded.status, 0) << bounded.err;
    EXPECT_NE (bounded.err.find ("takes the largest correction, +6.0 dB"), std::string::npos) << bounded.err;
    const auto report = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_DOUBLE_EQ (report["settings"]["leveller"]["max_correction_db"].get<double>(), 6.0);
    for (const auto& s : report["level"]["segments"])
        for (const auto* gain : { "gain_db", "start_gain_db", "end_gain_db" })
            EXPECT_LE (std::abs (s[gain].get<double>()), 6.0 + 1e-4) << s.dump();
    EXPECT_GT (report["level"]["gain_max_db"].get<double>(), 5.5) << "the talker lifted up to the bound";

    kz::cli::Settings settings;
    settings.mode = kz::cli::Mode::level;
    settings.leveller.maxRateDbPerSecond = 5.0;
    const auto slow = kz::cli::renderFile (file ("in.wav"), file ("slow.wav"), settings);
    const auto& gains = slow.pass.history.gain;
    double fastest = 0.0;
    for (size_t k = 1; k < gains.size(); ++k)
        fastest = std::max (fastest, std::abs ((double) gains[k] - gains[k - 1]) / slow.pass.history.tickSeconds);
    EXPECT_LE (fastest, 5.0 + 0.01);
    EXPECT_GT (fastest, 4.0) << "the move went at the rate bound";

    const auto offset = run ({ "render", "in.wav", "offset.wav", "--mode", "level", "--music-offset", "-6", "--quiet" });
    ASSERT_EQ (offset.status, 0) << offset.err;
    const auto out = readAudio (file ("offset.wav"));
    EXPECT_NEAR (lufsOf (out.samples, 10.5, 17.5) - lufsOf (out.samples, 0.5, 8.0), -6.0, 1.0);
}

// A file with no speech is levelled as music; one shorter than a 400 ms gating block, or silent,
// keeps 0 dB: each with its note. A file that cannot be read leaves nothing behind.
TEST_F (Level, BadInputGetsAStatedPlan)
{
    ASSERT_TRUE (kz::test::writeMusicAlone (file ("music.wav"), 20.0)) << "make deps installs the recordings";
    ASSERT_TRUE (writeAudio (file ("silent.wav"), kz::test::AudioBuffer (2, 3 * 48000), kRate));
    const auto shortNoise = kz::test::noise (2, 14400, 0.3f);
    ASSERT_TRUE (writeAudio (file ("short.wav"), shortNoise, kRate));
    ASSERT_TRUE (kz::test::writeText (file ("notaudio.wav"), "this is not audio\n"));

    const struct
    {
        const char* in;
        const char* note;
        bool flat; // the plan keeps 0 dB
    } cases[] {
        { "music.wav", "music.wav: no speech found: levelled as music", false },
        { "silent.wav", "silent.wav: silent (no block above the -70 LUFS gate): the plan keeps 0 dB", true },
        { "short.wav", "short.wav: shorter than one 400 ms gating block: the plan keeps 0 dB", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        const auto r = run ({ "render", c.in, "out.wav", "--mode", "level", "--report", "r.json" });
        ASSERT_EQ (r.status, 0) << r.err;
        EXPECT_NE (r.err.find (c.note), std::string::npos) << r.err;
        const auto report = nlohmann::json::parse (readText (file ("r.json")));
        for (const auto& s : report["level"]["segments"])
        {
            EXPECT_NE (s["kind"], "speech");
            if (c.flat)
            {
                EXPECT_EQ (s["gain_db"].get<double>(), 0.0);
            }
        }
        const auto out = readAudio (file ("out.wav"));
        if (! c.flat)
            EXPECT_NEAR (lufsOf (out.samples, 0.0, 20.0, out.rate), -16.0, 0.1);
        else if (c.in == std::string ("short.wav"))
            EXPECT_EQ (kz::test::firstDifference (out.samples, shortNoise), -1) << "0 dB and under the ceiling: as it was";
        else
            EXPECT_EQ (kz::test::peakOf (out.samples), 0.0f);
    }

    fs::remove (file ("out.wav"));
    const auto failed = run ({ "render", "notaudio.wav", "out.wav", "--mode", "level" });
    EXPECT_EQ (failed.status, 1);
    EXPECT_FALSE (fs::exists (file ("out.wav")));
    EXPECT_EQ (std::count (failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
}

// The leveller's options are for level mode, and level mode does not take the rider's.
TEST_F (Level, OptionsThatDoNotFitAreRefused)
{
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::test::noise (2, 48000, 0.1f), kRate));
    ASSERT_TRUE (fs::create_directory (file ("out")));
    const struct
    {
        std::vector<std::string> args;
        const char* message;
    } cases[] {
        { { "--max-correction", "6" }, "--max-correction is for the leveller (--mode level)" },
        { { "--mode", "linear", "--music-offset", "-3" }, "--music-offset is for the leveller (--mode level)" },
        { { "--mode", "level", "--speed", "3" }, "--speed sets the rider; --mode level plans its gain" },
        { { "--preset", "podcast", "--mode", "level", "--range", "6" }, "--range sets the rider; --mode level plans its gain" },
        { { "--mode", "level", "--max-rate", "0" }, "--max-rate: Value 0 not in range" },
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args { "render", "in.wav", "out.wav" };
        args.insert (args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE (testing::PrintToString (args));
        const auto r = run (args);
        EXPECT_EQ (r.status, 2);
        EXPECT_NE (r.err.find (c.message), std::string::npos) << r.err;
    }
    const auto album = run ({ "render", "in.wav", "--out-dir", "out", "--album", "--mode", "level" });
    EXPECT_EQ (album.status, 2);
    EXPECT_NE (album.err.find ("it does not level"), std::string::npos) << album.err;
}

// Where the limiter works, --exact offsets the whole plan for its share; a lossy OUT keeps its
// decoded true peak under the ceiling with the plan: rendered again under a lower ceiling, the planned gain still in
// place of the rider's. The target is set high so that the limiter works and the encoders move
// peaks over the ceiling.
TEST_F (Level, ALossyOutputHoldsItsTruePeakWithThePlan)
{
    const std::vector<kz::cli::Passage> hot { { K::speech, 6.0, -34.0 }, { K::pause, 1.5, 0 }, { K::music, 6.0, -8.0 } };
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::cli::makeProgramme (hot, kRate), kRate));

    // --exact makes up for what the limiter takes by offsetting the whole plan.
    const auto wave = run ({ "render", "in.wav", "out.wav", "--mode", "level", "--target", "-9", "--true-peak", "--exact", "--report", "r.json",
                             "--quiet" });
    ASSERT_EQ (wave.status, 0) << wave.err;
    const auto exact = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_GT (exact["limiter"]["deepest_db"].get<double>(), 1.0) << "the limiter at work";
    EXPECT_GE (exact["exact"]["passes"].get<int>(), 2);
    EXPECT_GT (exact["level"]["offset_db"].get<double>(), 0.05);
    EXPECT_NEAR (lufsOf (readAudio (file ("out.wav")).samples, 0.0, 13.5), -9.0, 0.1);

    int renderedAgain = 0;
    for (const auto* out : { "out.mp3", "out.opus" })
    {
        SCOPED_TRACE (out);
        // The lower ceiling may take --exact's last 0.1 LU (exit 3).
        const auto r = run ({ "render", "in.wav", out, "--mode", "level", "--target", "-9", "--true-peak", "--exact", "--report", "r.json",
                              "--quiet" });
        ASSERT_TRUE (r.status == 0 || r.status == 3) << r.err;
        const auto report = nlohmann::json::parse (readText (file ("r.json")));
        const auto& held = report["encoded_peak"];
        EXPECT_LE (held["last_dbtp"].get<double>(), -1.0) << held.dump();
        renderedAgain += held["renders"].get<int>() > 1 ? 1 : 0;
        // The pass written is the plan's: its gain reaches the plan's highest.
        double planned = -100.0;
        for (const auto& s : report["level"]["segments"])
            planned = std::max ({ planned, s["start_gain_db"].get<double>(), s["end_gain_db"].get<double>() });
        EXPECT_NEAR (report["level"]["gain_max_db"].get<double>(), planned + report["level"]["offset_db"].get<double>(), 0.01);

        const auto decoded = readAudio (file (out));
        kz::test::Ebur128Reference reference (decoded.samples.channels(), decoded.rate, EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_I);
        reference.addPlanar (decoded.samples.channelPointers(), (size_t) decoded.samples.frames());
        EXPECT_LE (20.0 * std::log10 (reference.truePeak()), -1.0);
        EXPECT_NEAR (reference.integratedLufs(), -9.0, 1.0);
    }
    EXPECT_GT (renderedAgain, 0) << "no encoder moved the peaks over: the programme no longer shows the fault";
}

// Anchored on the dialogue, the leveller lands the dialogue of real speech over music.
TEST_F (Level, AnchoredOnTheDialogueItLandsTheDialogue)
{
    const auto mix = kz::test::writeDialogueMix (file ("mix.wav"), 10.0, 48000, 2);
    ASSERT_TRUE (mix.written) << "make deps installs the recordings";
    const auto r = run ({ "render", "mix.wav", "out.wav", "--mode", "level", "--anchor", "dialogue", "--target", "-20", "--report", "r.json",
                          "--quiet" });
    ASSERT_EQ (r.status, 0) << r.err;
    const auto report = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_TRUE (report["settings"]["anchored_on_dialogue"].get<bool>());
    EXPECT_NEAR (report["output"]["dialogue"]["integrated_lufs"].get<double>(), -20.0, 0.1);
}
} // namespace
