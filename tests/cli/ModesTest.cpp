// Linear mode (one static gain, the limiter the only other change) and album mode (one gain for a
// set of tracks).

#include "CliFixture.h"
#include "DialogueMixFile.h"
#include "common/Ebur128Reference.h"

#include <nlohmann/json.hpp>

#include <taglib/flacfile.h>
#include <taglib/tpropertymap.h>

namespace
{
namespace fs = std::filesystem;
using kz::test::readAudio;
using kz::test::readText;
using kz::test::writeAudio;

using Modes = kz::test::CliScratch;

double integratedLufs (const kz::test::AudioBuffer& audio, double rate)
{
    kz::test::Ebur128Reference meter (audio.channels(), rate, EBUR128_MODE_I);
    meter.addPlanar (audio.channelPointers(), (size_t) audio.frames());
    return meter.integratedLufs();
}

// The frames where OUT is not IN times the gain: exactly as float arithmetic gives it, or within
// a relative tolerance.
std::vector<int> framesNotScaled (const kz::test::AudioBuffer& in, const kz::test::AudioBuffer& out, double gainDb, int from = 0,
                                  double tolerance = 0.0)
{
    const float gain = (float) std::pow (10.0, gainDb / 20.0);
    std::vector<int> frames;
    for (int i = from; i < in.frames(); ++i)
        for (int c = 0; c < in.channels(); ++c)
        {
            const float scaled = in.channel (c)[i] * gain;
            if (tolerance == 0.0 ? out.channel (c)[i] != scaled : std::abs (out.channel (c)[i] - scaled) > tolerance * std::abs (scaled))
            {
                frames.push_back (i);
                break;
            }
        }
    return frames;
}

// Linear mode: OUT is IN times one gain wherever the limiter did not act; a burst the gain pushes
// over the ceiling is limited there alone. --exact then corrects only for what the limiter took.
TEST_F (Modes, LinearIsTheInputTimesOneGain)
{
    const int burstStart = 96000, burstFrames = 480;
    auto withBurst = kz::test::noise (2, 48000 * 6, 0.03f);
    for (int c = 0; c < 2; ++c)
        for (int i = burstStart; i < burstStart + burstFrames; ++i)
            withBurst.channel (c)[i] *= 40.0f;
    ASSERT_TRUE (writeAudio (file ("quiet.wav"), kz::test::noise (2, 48000 * 6, 0.03f), 48000.0));
    ASSERT_TRUE (writeAudio (file ("burst.wav"), withBurst, 48000.0));

    const struct
    {
        const char* in;
        std::vector<std::string> options;
        bool limited;
    } cases[] {
        { "quiet.wav", {}, false },
        { "quiet.wav", { "--limiter", "zero-latency", "--block", "100" }, false },
        { "burst.wav", { "--max-limiting", "24" }, true },
        { "burst.wav", { "--max-limiting", "24", "--true-peak", "--exact" }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in + testing::PrintToString (c.options));
        std::vector<std::string> args { "render", c.in, "out.wav", "--mode", "linear", "--target", "-20", "--report", "r.json", "--quiet" };
        args.insert (args.end(), c.options.begin(), c.options.end());
        const auto r = run (args);
        ASSERT_EQ (r.status, 0) << r.err;
        const auto report = nlohmann::json::parse (readText (file ("r.json")));
        EXPECT_EQ (report["settings"]["mode"], "linear");
        const double gain = report["linear"]["gain_db"].get<double>();

        const auto in = readAudio (file (c.in)), out = readAudio (file ("out.wav"));
        const auto changed = framesNotScaled (in.samples, out.samples, gain);
        if (! c.limited)
        {
            EXPECT_TRUE (changed.empty()) << changed.size() << " frames differ, the first at " << changed.front();
            EXPECT_NEAR (report["output"]["integrated_lufs"].get<double>(), -20.0, 0.01);
            EXPECT_EQ (report["limiter"]["deepest_db"].get<double>(), 0.0);
            continue;
        }
        // The limiter acts from its look-ahead before the burst. Its release then comes back to
        // within 1.2e-4 (0.001 dB) of unity and rests there (a float step of its 80 ms release is
        // smaller than the last distance): from a second after the burst OUT is IN times the gain
        // to that precision.
        ASSERT_FALSE (changed.empty());
        EXPECT_GE (changed.front(), burstStart - 480);
        const auto afterRelease = framesNotScaled (in.samples, out.samples, gain, burstStart + burstFrames + 48000, 1.2e-4);
        EXPECT_TRUE (afterRelease.empty()) << afterRelease.size() << " frames differ, the first at " << afterRelease.front();
        // Its deepest reduction is how far the gain lifts IN's peak (true peak with --true-peak)
        // over the -1 dB ceiling: what the limiting bound is judged by.
        const auto truePeak = report["settings"]["true_peak"].get<bool>();
        const double peak = report["input"][truePeak ? "true_peak_dbtp" : "sample_peak_dbfs"].get<double>();
        EXPECT_NEAR (report["limiter"]["deepest_db"].get<double>(), peak + gain + 1.0, 0.1);
        if (report["settings"]["exact"].get<bool>())
        {
            EXPECT_NEAR (report["output"]["integrated_lufs"].get<double>(), -20.0, 0.1);
            EXPECT_GT (gain, report["linear"]["wanted_gain_db"].get<double>()) << "corrected for what the limiter took";
        }
    }
}

// Where the target would take deeper limiting than --max-limiting, the gain stops at the bound and
// the output lands short, said so with status 3; the rider never takes over.
TEST_F (Modes, LinearStopsShortAtTheLimitingBound)
{
    auto audio = kz::test::noise (2, 48000 * 4, 0.02f);
    audio.channel (0)[48000] = 0.5f; // a peak at -6 dBFS over quiet noise
    ASSERT_TRUE (writeAudio (file ("in.wav"), audio, 48000.0));
    const double peakDb = 20.0 * std::log10 (0.5);
    for (const char* bound : { "2", "6" })
    {
        SCOPED_TRACE (bound);
        const auto r = run ({ "render", "in.wav", "out.wav", "--mode", "linear", "--target", "-14", "--max-limiting", bound, "--report", "r.json" });
        EXPECT_EQ (r.status, 3) << r.err;
        EXPECT_NE (r.err.find ("linear mode could not reach -14.0 LUFS"), std::string::npos) << r.err;
        EXPECT_NE (r.out.find ("static gain"), std::string::npos) << r.out;
        const auto report = nlohmann::json::parse (readText (file ("r.json")));
        EXPECT_TRUE (report["linear"]["at_bound"].get<bool>());
        EXPECT_NEAR (report["linear"]["gain_db"].get<double>(), -1.0 + std::stod (bound) - peakDb, 1e-4);
        EXPECT_NEAR (report["limiter"]["deepest_db"].get<double>(), std::stod (bound), 0.1);
        EXPECT_LT (report["output"]["integrated_lufs"].get<double>(), -14.5);
        EXPECT_FALSE (report.contains ("rider"));
    }
    EXPECT_EQ (run ({ "render", "in.wav", "out.wav", "--max-limiting", "3" }).status, 2) << "the rider has --range";
}

// --album: one gain for the set from its loudness as one programme; each track keeps its loudness
// relative to the others, the set lands at the target, and ReplayGain album tags describe the set.
TEST_F (Modes, AlbumKeepsTheDifferencesBetweenTracks)
{
    ASSERT_TRUE (fs::create_directories (file ("album")));
    ASSERT_TRUE (fs::create_directories (file ("done")));
    const struct
    {
        const char* name;
        float peak;
        int seconds;
    } tracks[] { { "1.flac", 0.05f, 5 }, { "2.flac", 0.012f, 3 }, { "3.flac", 0.1f, 4 }, { "4.flac", 0.025f, 6 } };
    int seed = 1;
    for (const auto& t : tracks)
        ASSERT_TRUE (writeAudio (file ("album") / t.name, kz::test::noise (2, 44100 * t.seconds, t.peak, seed++), 44100.0, 24));

    const auto r = run ({ "render", "album", "--album", "--out-dir", "done", "--target", "-18", "--tags", "replaygain", "--jobs", "2",
                          "--report", "album.json" });
    ASSERT_EQ (r.status, 0) << r.err;
    EXPECT_NE (r.out.find ("album:"), std::string::npos) << r.out;
    const auto report = nlohmann::json::parse (readText (file ("album.json")));
    ASSERT_EQ (report["tracks"].size(), 4u);

    std::vector<std::unique_ptr<kz::test::Ebur128Reference>> meters;
    std::vector<kz::test::Ebur128Reference*> all;
    std::vector<double> moved;
    for (const auto& t : tracks)
    {
        const auto in = readAudio (file ("album") / t.name), out = readAudio (file ("done") / t.name);
        moved.push_back (integratedLufs (out.samples, out.rate) - integratedLufs (in.samples, in.rate));
        meters.push_back (std::make_unique<kz::test::Ebur128Reference> (2, out.rate, EBUR128_MODE_I));
        meters.back()->addPlanar (out.samples.channelPointers(), (size_t) out.samples.frames());
        all.push_back (meters.back().get());
    }
    for (double m : moved)
        EXPECT_NEAR (m, moved.front(), 0.1) << "every track moves by the album's gain";
    const double albumLufs = kz::test::Ebur128Reference::integratedLufsOf (all);
    EXPECT_NEAR (albumLufs, -18.0, 0.1);
    EXPECT_NEAR (report["album"]["output_integrated_lufs"].get<double>(), albumLufs, 0.01);

    for (const auto& t : tracks)
    {
        SCOPED_TRACE (t.name);
        TagLib::FLAC::File f ((file ("done") / t.name).c_str());
        const auto properties = f.properties();
        ASSERT_TRUE (properties.contains ("REPLAYGAIN_ALBUM_GAIN"));
        EXPECT_NEAR (std::stod (properties["REPLAYGAIN_ALBUM_GAIN"].front().to8Bit()), -18.0 - albumLufs, 0.0051);
        EXPECT_TRUE (properties.contains ("REPLAYGAIN_TRACK_GAIN"));
    }
}
// An album's gain stops where the limiter would reduce its loudest track's true peak by
// --max-limiting: that peak is the one each track's own render reports, measured by the same meter.
TEST_F (Modes, AlbumBoundIsTheLoudestTracksOwnTruePeak)
{
    ASSERT_TRUE (fs::create_directories (file ("album")));
    ASSERT_TRUE (fs::create_directories (file ("done")));
    // Real music: meters of different interpolators read its true peak apart.
    ASSERT_TRUE (kz::test::writeMusicAlone (file ("album") / "1.wav", 10.0)) << "install frozen-bubble-data";
    ASSERT_TRUE (writeAudio (file ("album") / "2.wav", kz::test::noise (2, 48000 * 2, 0.05f, 4), 48000.0));

    const auto r = run ({ "render", "album", "--album", "--out-dir", "done", "--true-peak", "--target", "-8", "--max-limiting", "0",
                          "--report", "album.json" });
    ASSERT_EQ (r.status, 3) << r.err;
    const auto report = nlohmann::json::parse (readText (file ("album.json")));
    ASSERT_TRUE (report["album"]["at_bound"].get<bool>());
    double loudest = -std::numeric_limits<double>::infinity();
    for (const auto& track : report["tracks"])
        loudest = std::max (loudest, track["input"]["true_peak_dbtp"].get<double>());
    EXPECT_DOUBLE_EQ (report["album"]["gain_db"].get<double>(), -1.0 + 0.0 - loudest);
}
} // namespace
