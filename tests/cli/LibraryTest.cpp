// A music library as a librarian tags it: albums by folder and by tag against loudgain's figures,
// the audio untouched; render --album taking the same albums; --jobs keeping the files' order;
// --verify catching what files claim wrongly; --dual-mono on files it does not concern.

#include "LibraryFiles.h"

#include <nlohmann/json.hpp>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <map>

namespace
{
namespace fs = std::filesystem;
using kz::test::readText;
using kz::test::shell;
using kz::test::shellQuoted;
using kz::test::writeText;

class Library : public kz::test::CliScratch
{
protected:
    struct Track
    {
        const char* path;     // under music/
        std::string recording; // from its Debian package
        double start, seconds;
        const char* album;    // its ALBUM tag (ALBUMARTIST "KZ" for all)
    };

    // Three folders, one a format: music and speech, 12 and 10 seconds. The album tags cut across
    // the folders: alpha's and beta's first tracks are "Night", their second "Day"; gamma is "Dusk".
    std::vector<Track> tracks() const
    {
        return { { "alpha/01.flac", kz::test::kMusic + "introzik.ogg", 20.0, 12.0, "Night" },
                 { "alpha/02.flac", kz::test::kSpeech + "demo-instruct.wav", 0.0, 10.0, "Day" },
                 { "beta/01.mp3", kz::test::kMusic + "frozen-mainzik-1p.ogg", 30.0, 12.0, "Night" },
                 { "beta/02.mp3", kz::test::kSpeech + "demo-instruct.wav", 10.0, 10.0, "Day" },
                 { "gamma/01.opus", kz::test::kMusic + "frozen-mainzik-2p.ogg", 0.0, 12.0, "Dusk" },
                 { "gamma/02.opus", kz::test::kSpeech + "demo-instruct.wav", 20.0, 10.0, "Dusk" } };
    }

    void makeLibrary()
    {
        ASSERT_TRUE (kz::test::haveTools ({ "flac", "lame", "opusenc", "opusdec" })) << "install flac lame opus-tools";
        for (const auto& t : tracks())
        {
            const auto out = file ("music") / t.path;
            fs::create_directories (out.parent_path());
            const auto ext = out.extension().string();
            const auto wav = file ("clip.wav");
            ASSERT_TRUE (kz::test::writeClip (wav, t.recording, t.start, t.seconds, ext == ".opus" ? 48000 : 44100))
                << "install frozen-bubble-data asterisk-core-sounds-en-wav";
            const std::string album = t.album;
            const auto command = ext == ".flac" ? "flac -s -f -T ALBUM=" + album + " -T ALBUMARTIST=KZ -o " + shellQuoted (out) + " " + shellQuoted (wav)
                                 : ext == ".mp3" ? "lame --quiet -V 2 --tl " + album + " --tv TPE2=KZ " + shellQuoted (wav) + " " + shellQuoted (out)
                                                 : "opusenc --quiet --album " + album + " --comment ALBUMARTIST=KZ " + shellQuoted (wav) + " " + shellQuoted (out);
            ASSERT_TRUE (shell (command).ok) << command;
            fs::remove (wav);
        }
    }

    // The decoded audio of every track by its format's own tools: FLAC checked against its MD5,
    // the lossy ones decoded to their bytes.
    std::map<std::string, std::string> decodedLibrary() const
    {
        std::map<std::string, std::string> decoded;
        for (const auto& t : tracks())
        {
            const auto f = file ("music") / t.path;
            const auto ext = f.extension().string();
            decoded[t.path] = ext == ".flac" ? (shell ("flac -t -s " + shellQuoted (f)).ok ? "md5 ok" : "damaged")
                                             : kz::test::decodedBy (ext == ".mp3" ? "lame --quiet --decode" : "opusdec --quiet", f);
        }
        return decoded;
    }

    // The gains a track's tags give: ReplayGain's, or Opus's R128 gains in dB (their own -23 LUFS reference).
    std::pair<double, double> taggedGains (const std::string& path) const
    {
        const auto f = file ("music") / path;
        std::map<std::string, std::string> fields;
        if (f.extension() == ".mp3")
        {
            TagLib::MPEG::File m (f.c_str());
            for (auto* frame : m.ID3v2Tag()->frameList ("TXXX"))
                if (auto* t = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
                    fields[t->description().to8Bit()] = t->fieldList().back().to8Bit();
        }
        else
            for (const auto& line : f.extension() == ".flac" ? kz::test::flacComments (f) : opusComments (f))
                fields[line.substr (0, line.find ('='))] = line.substr (line.find ('=') + 1);
        if (f.extension() == ".opus")
            return { std::stoi (fields["R128_TRACK_GAIN"]) / 256.0, std::stoi (fields["R128_ALBUM_GAIN"]) / 256.0 };
        return { std::stod (fields["REPLAYGAIN_TRACK_GAIN"]), std::stod (fields["REPLAYGAIN_ALBUM_GAIN"]) };
    }

    static std::vector<std::string> opusComments (const fs::path& f)
    {
        std::vector<std::string> lines;
        TagLib::Ogg::Opus::File o (f.c_str());
        for (const auto& [key, values] : o.tag()->fieldListMap())
            for (const auto& v : values)
                lines.push_back (key.to8Bit() + "=" + v.to8Bit());
        return lines;
    }

    // loudgain's figures for each album: "Gain" of every file and of the album, from its
    // tab-separated report (scan only, nothing written).
    std::map<std::string, double> loudgainGains (const std::vector<std::vector<std::string>>& albums) const
    {
        std::map<std::string, double> gains;
        for (size_t a = 0; a < albums.size(); ++a)
        {
            std::string command = "cd " + shellQuoted (file ("music")) + " && loudgain -q -a -s s -O";
            for (const auto& t : albums[a])
                command += " " + t;
            const auto report = shell (command).out;
            for (size_t at = report.find ('\n') + 1; at < report.size();)
            {
                const auto end = report.find ('\n', at);
                const auto line = report.substr (at, end - at);
                std::vector<std::string> columns;
                for (size_t c = 0; c <= line.size();)
                {
                    const auto tab = std::min (line.find ('\t', c), line.size());
                    columns.push_back (line.substr (c, tab - c));
                    c = tab + 1;
                }
                if (columns.size() >= 9)
                    gains[columns[0] == "Album" ? "album " + std::to_string (a) : columns[0]] = std::stod (columns[8]);
                at = end == std::string::npos ? report.size() : end + 1;
            }
        }
        return gains;
    }
};

// The figures loudgain 0.6.8 (Debian 12) gives for the files makeLibrary() writes with Debian 12's
// flac 1.4.2, lame 3.100 and opusenc 0.2 (libopus 1.3.1): used where loudgain is not installed.
// Albums by folder first (0 alpha, 1 beta, 2 gamma), then by tag (3 Night, 4 Day, 5 Dusk).
const std::map<std::string, double> kStoredLoudgain {
    { "alpha/01.flac", -1.80 }, { "alpha/02.flac", -1.34 }, { "beta/01.mp3", -2.77 }, { "beta/02.mp3", -1.48 },
    { "gamma/01.opus", -1.91 }, { "gamma/02.opus", -7.30 }, { "album 0", -1.63 }, { "album 1", -2.25 }, { "album 2", -5.06 },
    { "album 3", -2.31 }, { "album 4", -1.44 }, { "album 5", -5.06 },
};

// measure --album --tags: each folder's tracks get their album's gain (and by tag, each tag
// album's), within 0.01 dB of loudgain's, the audio as it was; render --album levels each folder
// as its own album.
TEST_F (Library, AlbumGainsByFolderAndByTagAreLoudgains)
{
    makeLibrary();
    const auto decoded = decodedLibrary();
    ASSERT_EQ (decoded.at ("alpha/01.flac"), "md5 ok");

    const std::vector<std::vector<std::string>> byFolder { { "alpha/01.flac", "alpha/02.flac" }, { "beta/01.mp3", "beta/02.mp3" },
                                                           { "gamma/01.opus", "gamma/02.opus" } };
    const std::vector<std::vector<std::string>> byTag { { "alpha/01.flac", "beta/01.mp3" }, { "alpha/02.flac", "beta/02.mp3" },
                                                        { "gamma/01.opus", "gamma/02.opus" } };
    auto reference = kStoredLoudgain;
    if (kz::test::haveTools ({ "loudgain" }))
    {
        auto folders = loudgainGains (byFolder), tags = loudgainGains (byTag);
        reference = folders;
        for (int a = 0; a < 3; ++a)
            reference["album " + std::to_string (a + 3)] = tags["album " + std::to_string (a)];
        for (const auto& [what, gain] : kStoredLoudgain)
            EXPECT_NEAR (reference[what], gain, 0.005) << what << ": loudgain and the stored figure";
    }

    for (const char* by : { "folder", "tag" })
    {
        SCOPED_TRACE (by);
        const auto r = run ({ "measure", "music", "--album", "--album-by", by, "--tags", "replaygain", "--jobs", "4", "--quiet" });
        ASSERT_EQ (r.status, 0) << r.err;
        const auto& albums = by == std::string ("folder") ? byFolder : byTag;
        for (size_t a = 0; a < albums.size(); ++a)
            for (const auto& t : albums[a])
            {
                SCOPED_TRACE (t);
                const auto [track, album] = taggedGains (t);
                const double step = t.find (".opus") != std::string::npos ? 0.5 / 256.0 : 0.0; // Q7.8's rounding
                EXPECT_NEAR (track, reference.at (t), 0.01 + step + 1e-9);
                EXPECT_NEAR (album, reference.at ("album " + std::to_string (a + (by == std::string ("folder") ? 0 : 3))), 0.01 + step + 1e-9);
            }
        EXPECT_EQ (decodedLibrary(), decoded) << "the audio as it was";
    }

    // The report: each album with its figures and its tracks.
    auto r = run ({ "measure", "music", "--album", "--json" });
    ASSERT_EQ (r.status, 0) << r.err;
    const auto json = nlohmann::json::parse (r.out);
    ASSERT_EQ (json.at ("albums").size(), 3u);
    for (size_t a = 0; a < 3; ++a)
    {
        const auto& album = json["albums"][a];
        EXPECT_EQ (album["album"]["name"], "music/" + std::string (a == 0 ? "alpha" : a == 1 ? "beta" : "gamma"));
        EXPECT_NEAR (album["album"]["replaygain_gain_db"].get<double>() + (a == 2 ? -5.0 : 0.0), reference.at ("album " + std::to_string (a)), 0.01);
        ASSERT_EQ (album["tracks"].size(), 2u);
        EXPECT_EQ (album["tracks"][1]["file"], "music/" + byFolder[a][1]);
    }

    // render --album on the library's root: each folder its own album, with its own gain.
    ASSERT_TRUE (fs::create_directory (file ("out")));
    r = run ({ "render", "music", "--out-dir", "out", "--album", "--target", "-18", "--report", "albums.json" });
    EXPECT_EQ (r.status, 0) << r.err;
    for (const char* line : { "album music/alpha: ", "album music/beta: ", "album music/gamma: " })
        EXPECT_NE (r.out.find (line), std::string::npos) << r.out;
    const auto report = nlohmann::json::parse (readText (file ("albums.json")));
    ASSERT_EQ (report.at ("albums").size(), 3u);
    for (size_t a = 0; a < 3; ++a)
        EXPECT_NEAR (report["albums"][a]["album"]["gain_db"].get<double>(), reference.at ("album " + std::to_string (a)) + (a == 2 ? 5.0 : 0.0), 0.05);
}

// --jobs: reports in the files' order, the same as one job's, whatever finishes first (a long file first).
TEST_F (Library, JobsKeepTheFilesOrder)
{
    std::vector<std::string> args { "measure" };
    for (int i = 0; i < 8; ++i)
    {
        const auto name = "f" + std::to_string (i) + ".wav";
        ASSERT_TRUE (kz::test::writeAudio (file (name), kz::test::noise (2, i == 0 ? 48000 * 20 : 48000, 0.1f + 0.05f * (float) i, i), 48000.0, 16));
        args.push_back (name);
    }
    std::map<std::string, std::string> out;
    for (const char* format : { "--json", "" })
        for (const char* jobs : { "1", "4" })
        {
            auto a = args;
            a.insert (a.end(), { "--jobs", jobs });
            if (*format != 0)
                a.push_back (format);
            const auto r = run (a);
            ASSERT_EQ (r.status, 0) << r.err;
            out[std::string (format) + jobs] = r.out;
        }
    EXPECT_EQ (out["--json4"], out["--json1"]);
    EXPECT_EQ (out["4"], out["1"]);
    const auto json = nlohmann::json::parse (out["--json4"]);
    ASSERT_EQ (json.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ (json[i]["file"], "f" + std::to_string (i) + ".wav");
}

// --verify: a bext whose loudness lies and a stale APEv2 gain beside true ID3v2 tags do not agree
// (exit status 4); the true claims agree.
TEST_F (Library, VerifyCatchesALyingBextAndAStaleTag)
{
    ASSERT_TRUE (kz::test::writeClip (file ("music.wav"), kz::test::kMusic + "introzik.ogg", 20.0, 8.0)) << "install frozen-bubble-data";
    ASSERT_EQ (run ({ "render", "music.wav", "bwf.wav", "--bwf", "--quiet" }).status, 0);
    ASSERT_TRUE (shell ("lame --quiet -V 2 " + shellQuoted (file ("music.wav")) + " " + shellQuoted (file ("tagged.mp3"))).ok);
    ASSERT_EQ (run ({ "measure", "tagged.mp3", "--tags", "replaygain", "--quiet" }).status, 0);
    auto r = run ({ "measure", "bwf.wav", "tagged.mp3", "--verify" });
    EXPECT_EQ (r.status, 0) << r.out << r.err;
    EXPECT_NE (r.out.find ("claims: 7 agree, 0 do not"), std::string::npos) << r.out;

    // The bext says -23.00 LUFS; an APEv2 tag says +9.00 dB.
    auto bytes = readText (file ("bwf.wav"));
    const auto bext = bytes.find ("bext");
    ASSERT_NE (bext, std::string::npos);
    bytes.replace (bext + 8 + 412, 2, std::string { (char) (-2300 & 0xff), (char) ((-2300 >> 8) & 0xff) });
    ASSERT_TRUE (writeText (file ("bwf.wav"), bytes));
    ASSERT_TRUE (kz::test::appendApeTag (file ("tagged.mp3"), { { "REPLAYGAIN_TRACK_GAIN", "+9.00 dB" } }));

    r = run ({ "measure", "bwf.wav", "tagged.mp3", "--verify", "--json" });
    EXPECT_EQ (r.status, 4) << r.err;
    const auto json = nlohmann::json::parse (r.out);
    std::map<std::string, bool> agrees;
    for (const auto& f : json)
        for (const auto& c : f.at ("claims"))
            agrees[f["file"].get<std::string>() + " " + c["source"].get<std::string>() + " " + c["name"].get<std::string>()] = c["agrees"];
    EXPECT_EQ (agrees, (std::map<std::string, bool> { { "bwf.wav bext LoudnessValue", false },
                                                      { "bwf.wav bext LoudnessRange", true },
                                                      { "bwf.wav bext MaxTruePeakLevel", true },
                                                      { "bwf.wav bext MaxMomentaryLoudness", true },
                                                      { "bwf.wav bext MaxShortTermLoudness", true },
                                                      { "tagged.mp3 ID3v2 REPLAYGAIN_TRACK_GAIN", true },
                                                      { "tagged.mp3 ID3v2 REPLAYGAIN_TRACK_PEAK", true },
                                                      { "tagged.mp3 APEv2 REPLAYGAIN_TRACK_GAIN", false } }));
    EXPECT_EQ (json[0]["claims"][0]["claimed"], -23.0);
    EXPECT_EQ (json[0]["claims_agree"], false);
}

// --dual-mono on files that are not mono: one note for the run, naming the file when there is one.
TEST_F (Library, DualMonoOnOtherFilesSaysSoOnce)
{
    ASSERT_TRUE (kz::test::writeAudio (file ("stereo.wav"), kz::test::noise (2, 48000, 0.3f), 48000.0));
    ASSERT_TRUE (kz::test::writeAudio (file ("surround.wav"), kz::test::noise (6, 48000, 0.3f), 48000.0));
    ASSERT_TRUE (kz::test::writeAudio (file ("mono.wav"), kz::test::noise (1, 48000, 0.3f), 48000.0));
    auto r = run ({ "measure", "stereo.wav", "mono.wav", "surround.wav", "--dual-mono" });
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.err, "kz-loudness: note: --dual-mono is for mono files; 2 of the files are not mono and are measured as they are\n");
    r = run ({ "render", "stereo.wav", "out.wav", "--dual-mono" });
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.err, "kz-loudness: note: --dual-mono is for mono files; stereo.wav has 2 channels and is measured as it is\n");
    r = run ({ "measure", "mono.wav", "--dual-mono" });
    EXPECT_EQ (r.err, "");
}
} // namespace
