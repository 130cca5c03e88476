#include "CliFixture.h"

#include "cli/Meter.h"
#include "cli/Programme.h"

#include <nlohmann/json.hpp>

namespace
{
namespace fs = std::filesystem;
using kz::test::firstDifference;
using kz::test::readAudio;
using kz::test::writeAudio;

using Render = kz::test::CliScratch;

// With the rider off and the signal under the ceiling the engine passes audio through untouched,
// so the output must be the input itself: same length, no shift, in both modes and at any block size.
TEST_F (Render, OutputHasTheInputsLengthAndTiming)
{
    const struct
    {
        int channels;
        double rate;
        int frames;
    } files[] { { 2, 48000.0, 24001 }, { 1, 44100.0, 9000 } };

    for (const auto& f : files)
    {
        const auto input = kz::test::noise (f.channels, f.frames, 0.3f);
        ASSERT_TRUE (writeAudio (file ("in.wav"), input, f.rate));

        for (const char* limiter : { "clean", "zero-latency" })
            for (int block : { 1, 64, 512, 4096 })
            {
                SCOPED_TRACE (std::string (limiter) + ", block " + std::to_string (block) + ", " + std::to_string (f.channels) + " channels");
                const auto r = run ({ "render", "in.wav", "out.wav", "--range", "0", "--limiter", limiter, "--block", std::to_string (block), "--quiet" });
                ASSERT_EQ (r.status, 0) << r.err;
                const auto out = readAudio (file ("out.wav"));
                EXPECT_EQ (out.rate, f.rate);
                EXPECT_EQ (firstDifference (out.samples, input), -1);
            }
    }
}

// Hot input in both modes and formats: no output sample above the ceiling.
TEST_F (Render, OutputStaysUnderTheCeiling)
{
    const auto hot = kz::test::noise (2, 96000, 2.0f);
    ASSERT_TRUE (writeAudio (file ("hot.wav"), hot, 48000.0));
    const float ceiling = 0.707945764f; // -3 dB

    for (const char* limiter : { "clean", "zero-latency" })
        for (const char* out : { "out.wav", "out.flac" })
        {
            SCOPED_TRACE (std::string (limiter) + " " + out);
            const auto r = run ({ "render", "hot.wav", out, "--ceiling", "-3", "--limiter", limiter, "--quiet" });
            ASSERT_EQ (r.status, 0) << r.err;
            const auto audio = readAudio (file (out));
            ASSERT_EQ (audio.samples.frames(), hot.frames());
            EXPECT_LE (kz::test::peakOf (audio.samples), std::nextafter (ceiling, 1.0f));
        }
}

// --exact corrects the rider's approximation: the output's integrated loudness lands within
// 0.1 LU of the target, and the report says how. OUT is the kept search pass's audio: exactly what a
// plain render with the rider target it reports gives, and no temporary file is left behind.
TEST_F (Render, ExactLandsWithinATenthOfALoudnessUnit)
{
    using K = kz::cli::Passage::Kind;
    const auto programme = kz::cli::makeProgramme ({ { K::speech, 6.0, -32.0 }, { K::music, 6.0, -12.0 }, { K::pause, 1.0, 0 },
                                                   { K::speech, 6.0, -20.0 }, { K::music, 4.0, -26.0 } },
                                                 48000.0);
    ASSERT_TRUE (writeAudio (file ("programme.wav"), programme, 48000.0));

    const auto r = run ({ "render", "programme.wav", "out.wav", "--target", "-18", "--exact", "--report", "report.json", "--quiet" });
    ASSERT_EQ (r.status, 0) << r.err;

    const auto out = readAudio (file ("out.wav"));
    kz::cli::Meter meter (2, 48000.0);
    meter.add (out.samples.channelPointers(), 0, out.samples.frames());
    EXPECT_NEAR (meter.integratedLufs(), -18.0, 0.1);

    const auto report = nlohmann::json::parse (kz::test::readText (file ("report.json")));
    EXPECT_NEAR (report["output"]["integrated_lufs"].get<double>(), meter.integratedLufs(), 0.01);
    EXPECT_TRUE (report["exact"]["reached"].get<bool>());
    EXPECT_LE (report["exact"]["passes"].get<int>(), 4) << "at most 4 search passes";
    EXPECT_LE (report["output"]["sample_peak_dbfs"].get<double>(), -1.0 + 1e-3);

    char riderTarget[32];
    std::snprintf (riderTarget, sizeof (riderTarget), "%.1f", report["exact"]["rider_target_lufs"].get<double>());
    const auto plain = run ({ "render", "programme.wav", "plain.wav", "--target", riderTarget, "--quiet" });
    ASSERT_EQ (plain.status, 0) << plain.err;
    EXPECT_EQ (firstDifference (out.samples, readAudio (file ("plain.wav")).samples), -1) << "rider target " << riderTarget;
    EXPECT_EQ (listing(), (std::vector<std::string> { "out.wav", "plain.wav", "programme.wav", "report.json" }));
}

// A batch writes what single renders write, file by file, and a bad file does not stop the others.
TEST_F (Render, BatchEqualsSingleRendersAndSurvivesABadFile)
{
    ASSERT_TRUE (fs::create_directory (file ("in")));
    ASSERT_TRUE (fs::create_directory (file ("batch")));
    ASSERT_TRUE (writeAudio (file ("in/a.wav"), kz::test::noise (2, 30000, 0.05f, 1), 48000.0));
    ASSERT_TRUE (writeAudio (file ("in/b.flac"), kz::test::noise (1, 20000, 0.5f, 2), 44100.0, 24));
    ASSERT_TRUE (writeAudio (file ("in/c.wav"), kz::test::noise (2, 40000, 0.9f, 3), 96000.0));
    ASSERT_TRUE (kz::test::writeText (file ("in/bad.wav"), "not audio"));

    const auto r = run ({ "render", "in/a.wav", "in/bad.wav", "in/b.flac", "in/c.wav", "--out-dir", "batch", "--jobs", "2", "--quiet" });
    EXPECT_EQ (r.status, 1);
    EXPECT_NE (r.err.find ("in/bad.wav: is not an audio file kz-loudness reads"), std::string::npos) << r.err;

    for (const char* name : { "a.wav", "b.flac", "c.wav" })
    {
        SCOPED_TRACE (name);
        const auto single = run ({ "render", std::string ("in/") + name, std::string ("single-") + name, "--quiet" });
        ASSERT_EQ (single.status, 0) << single.err;
        EXPECT_EQ (firstDifference (readAudio (file ("batch") / name).samples, readAudio (file (std::string ("single-") + name)).samples), -1);
    }
    EXPECT_FALSE (fs::exists (file ("batch/bad.wav")));
}

// Every file of a batch is accounted for: in the table and the JSON report with its status, a
// failure with its reason, and the count at the end; a failure sets exit status 1.
TEST_F (Render, BatchAccountsForEveryFile)
{
    ASSERT_TRUE (fs::create_directory (file ("in")));
    ASSERT_TRUE (fs::create_directory (file ("out")));
    ASSERT_TRUE (writeAudio (file ("in/a.wav"), kz::test::noise (2, 24000, 0.6f), 48000.0));
    ASSERT_TRUE (kz::test::writeText (file ("in/bad.wav"), "not audio"));
    ASSERT_TRUE (kz::test::writeText (file ("in/cut.flac"), "fLaC and then nothing that decodes"));

    const auto r = run ({ "render", "in", "--out-dir", "out", "--report", "report.json", "--jobs", "2" });
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    const struct
    {
        const char* output;
        const char* status;
        std::string reason; // the start of it
    } files[] { { "out/a.wav", "rendered", "" },
                { "out/bad.wav", "failed", "in/bad.wav: is not an audio file kz-loudness reads" },
                { "out/cut.flac", "failed", "in/cut.flac: is a damaged FLAC file: " } };

    const auto report = nlohmann::json::parse (kz::test::readText (file ("report.json")));
    ASSERT_EQ (report.size(), std::size (files)) << report.dump();
    for (size_t i = 0; i < std::size (files); ++i)
    {
        const auto& f = files[i];
        SCOPED_TRACE (f.output);
        EXPECT_EQ (report[i]["status"], f.status);
        EXPECT_EQ (report[i]["output"]["file"], f.output);
        EXPECT_EQ (report[i].value ("reason", "").rfind (f.reason, 0), 0u) << report[i].dump();
        const auto row = r.out.find (std::string ("\n") + f.output);
        ASSERT_NE (row, std::string::npos) << r.out;
        const auto line = r.out.substr (row + 1, r.out.find ('\n', row + 1) - row - 1);
        if (f.reason.empty())
            EXPECT_NE (line.find ("LUFS"), std::string::npos) << line;
        else
            EXPECT_NE (line.find (std::string ("failed: ") + f.reason), std::string::npos) << line;
    }
    EXPECT_EQ (r.out.substr (r.out.rfind ('\n', r.out.size() - 2) + 1), "1 rendered, 2 failed\n") << r.out;
    EXPECT_TRUE (fs::exists (file ("out/a.wav")));
    EXPECT_FALSE (fs::exists (file ("out/bad.wav")));
}

// measure takes folders as a batch finds their files, and --quiet; the exit status still tells
// what failed and what does not comply.
TEST_F (Render, MeasureTakesFoldersAndQuiet)
{
    ASSERT_TRUE (fs::create_directories (file ("in/sub")));
    ASSERT_TRUE (writeAudio (file ("in/a.wav"), kz::test::noise (2, 24000, 0.6f, 1), 48000.0));
    ASSERT_TRUE (writeAudio (file ("in/sub/b.flac"), kz::test::noise (1, 24000, 0.6f, 2), 48000.0, 24));
    ASSERT_TRUE (kz::test::writeText (file ("in/bad.wav"), "not audio"));

    const auto json = run ({ "measure", "in", "--json" });
    EXPECT_EQ (json.status, 1);
    const auto all = nlohmann::json::parse (json.out);
    ASSERT_EQ (all.size(), 3u) << json.out;
    EXPECT_EQ (all[0]["file"], "in/a.wav");
    EXPECT_EQ (all[0]["status"], "measured");
    EXPECT_EQ (all[1]["status"], "failed");
    EXPECT_EQ (all[1]["reason"].get<std::string>().rfind ("in/bad.wav: is not an audio file", 0), 0u) << all[1].dump();
    EXPECT_EQ (all[2]["file"], "in/sub/b.flac");

    const auto table = run ({ "measure", "in", "--check", "ebu-r128" });
    EXPECT_EQ (table.status, 1);
    EXPECT_EQ (table.out.substr (table.out.rfind ('\n', table.out.size() - 2) + 1), "2 measured, 1 failed; 0 comply with ebu-r128, 2 do not\n")
        << table.out;

    const struct
    {
        std::vector<std::string> args;
        int status;
    } quiet[] { { { "measure", "in/sub", "in/a.wav", "--check", "ebu-r128", "-q" }, 4 }, { { "measure", "in/sub", "--quiet" }, 0 } };
    for (const auto& q : quiet)
    {
        SCOPED_TRACE (testing::PrintToString (q.args));
        const auto r = run (q.args);
        EXPECT_EQ (r.status, q.status);
        EXPECT_EQ (r.out, "");
        EXPECT_EQ (r.err, "");
    }
}

// The report as a table and as JSON, and the plot as a picture of the right size.
TEST_F (Render, ReportAndPlot)
{
    using K = kz::cli::Passage::Kind;
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::cli::makeProgramme ({ { K::music, 8.0, -28.0 } }, 48000.0), 48000.0));

    const auto r = run ({ "render", "in.wav", "out.flac", "--report", "report.json", "--plot", "plot.png" });
    ASSERT_EQ (r.status, 0) << r.err;
    for (const char* row : { "integrated", "loudness range", "max short-term", "max momentary", "sample peak", "true peak", "rider gain", "limiter active" })
        EXPECT_NE (r.out.find (row), std::string::npos) << row;

    const auto report = nlohmann::json::parse (kz::test::readText (file ("report.json")));
    EXPECT_NEAR (report["input"]["integrated_lufs"].get<double>(), -28.0, 0.2);
    EXPECT_GT (report["output"]["integrated_lufs"].get<double>(), -20.0) << "boosted towards -16";
    EXPECT_GT (report["rider"]["gain_max_db"].get<double>(), 6.0);
    EXPECT_EQ (report["settings"]["limiter"], "clean");

    const auto measured = run ({ "measure", "in.wav", "--json" });
    ASSERT_EQ (measured.status, 0) << measured.err;
    EXPECT_EQ (nlohmann::json::parse (measured.out)[0]["integrated_lufs"], report["input"]["integrated_lufs"]);

    // A PNG: its signature, then the header chunk with the picture's width and height.
    const auto plot = kz::test::readText (file ("plot.png"));
    ASSERT_GE (plot.size(), 24u);
    EXPECT_EQ (plot.substr (0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ (plot.substr (12, 4), "IHDR");
    const auto bigEndian = [&] (size_t at)
    { return (unsigned char) plot[at] << 24 | (unsigned char) plot[at + 1] << 16 | (unsigned char) plot[at + 2] << 8 | (unsigned char) plot[at + 3]; };
    EXPECT_EQ (bigEndian (16), 1200);
    EXPECT_EQ (bigEndian (20), 364);
    EXPECT_EQ (listing(), (std::vector<std::string> { "in.wav", "out.flac", "plot.png", "report.json" }));
}
// --check gives each OUT's verdict, and the exit status says whether all comply: 4 where one
// does not, alone or in a batch.
TEST_F (Render, CheckFailsTheRunWhereAnOutputDoesNotComply)
{
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::test::noise (2, 48000 * 3, 0.3f), 48000.0));
    const auto delivered = run ({ "render", "in.wav", "ok.wav", "--preset", "ebu-r128", "--check", "ebu-r128" });
    EXPECT_EQ (delivered.status, 0) << delivered.err;
    EXPECT_NE (delivered.out.find ("ebu-r128: complies"), std::string::npos) << delivered.out;

    // The rider's default target is -16 LUFS, not EBU R 128's -23.
    const auto one = run ({ "render", "in.wav", "out.wav", "--check", "ebu-r128" });
    EXPECT_EQ (one.status, 4) << one.err;
    EXPECT_NE (one.out.find ("ebu-r128: does not comply"), std::string::npos) << one.out;

    ASSERT_TRUE (fs::create_directory (file ("done")));
    const auto batch = run ({ "render", "in.wav", "ok.wav", "--out-dir", "done", "--check", "ebu-r128" });
    EXPECT_EQ (batch.status, 4) << batch.err;
    EXPECT_NE (batch.out.find ("2 rendered, 0 failed; 0 comply with ebu-r128, 2 do not"), std::string::npos) << batch.out;
}
} // namespace
