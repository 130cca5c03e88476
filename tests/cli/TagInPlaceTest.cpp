// Loudness tags written into existing files: every earlier one of every flavour gives way, other
// tags keep their place, the audio and the file's identity stay, a kill at any step leaves the
// old file or the tagged one (the next run completes or tidies), and a file that tagging would
// break is left as it was. Tags and audio are read back with other tools (metaflac, lame,
// opusdec, TagLib).

#include "LibraryFiles.h"

#include "cli/LoudnessTags.h"
#include "cli/SafeOutput.h"
#include "cli/TagInPlace.h"

#include <taglib/apetag.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using kz::test::shellQuoted;
using kz::test::readText;
using kz::test::shell;
using kz::test::writeText;

class TagInPlace : public kz::test::CliScratch
{
protected:
    void SetUp() override
    {
        CliScratch::SetUp();
        ASSERT_TRUE (kz::test::haveTools ({ "flac", "metaflac", "lame", "opusenc", "opusdec" })) << "install flac lame opus-tools";
    }

    // A few seconds of real music as a 16-bit WAV.
    fs::path music (const std::string& name, int rate = 44100)
    {
        const auto wav = file (name);
        EXPECT_TRUE (kz::test::writeClip (wav, kz::test::kMusic + "introzik.ogg", 20.0, 6.0, rate)) << "install frozen-bubble-data";
        return wav;
    }

    static ino_t inodeOf (const fs::path& f)
    {
        struct stat s {};
        ::stat (f.c_str(), &s);
        return s.st_ino;
    }
};

std::string upper (std::string s)
{
    for (auto& c : s)
        c = (char) std::toupper ((unsigned char) c);
    return s;
}

bool isLoudness (const std::string& name) { return upper (name).rfind ("REPLAYGAIN_", 0) == 0 || upper (name).rfind ("R128_", 0) == 0; }

// The loudness tags a file holds, each as "where NAME", and how many relative volume frames.
std::vector<std::string> loudnessTagsOf (const fs::path& f)
{
    std::vector<std::string> found;
    const auto ext = f.extension().string();
    const auto fromXiph = [&] (TagLib::Ogg::XiphComment* c)
    {
        if (c != nullptr)
            for (const auto& [key, values] : c->fieldListMap())
                if (isLoudness (key.to8Bit()))
                    found.push_back ("xiph " + key.to8Bit());
    };
    const auto fromId3 = [&] (TagLib::ID3v2::Tag* tag)
    {
        if (tag == nullptr)
            return;
        for (auto* frame : tag->frameList())
        {
            if (auto* t = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame); t != nullptr && isLoudness (t->description().to8Bit()))
                found.push_back ("id3 " + t->description().to8Bit());
            if (frame->frameID() == "RVA2")
                found.push_back ("id3 RVA2");
        }
    };
    if (ext == ".opus")
    {
        TagLib::Ogg::Opus::File o (f.c_str());
        fromXiph (o.tag());
    }
    else if (ext == ".mp3")
    {
        TagLib::MPEG::File m (f.c_str());
        fromId3 (m.ID3v2Tag());
        if (m.APETag() != nullptr)
            for (const auto& [key, item] : m.APETag()->itemListMap())
                if (isLoudness (key.to8Bit()))
                    found.push_back ("ape " + key.to8Bit());
    }
    else if (ext == ".wav")
    {
        TagLib::RIFF::WAV::File w (f.c_str());
        fromId3 (w.ID3v2Tag());
    }
    else if (ext == ".flac")
        for (const auto& line : kz::test::flacComments (f))
            if (isLoudness (line.substr (0, line.find ('='))))
                found.push_back ("xiph " + line.substr (0, line.find ('=')));
    std::sort (found.begin(), found.end());
    return found;
}

std::vector<std::string> withoutLoudness (const std::vector<std::string>& comments)
{
    std::vector<std::string> kept;
    for (const auto& c : comments)
        if (! isLoudness (c.substr (0, c.find ('='))))
            kept.push_back (c);
    return kept;
}

// Every earlier loudness tag gives way to the new ones, whatever its flavour and case, in FLAC,
// MP3 (ID3v2, its RVA2 frames and APEv2), Opus and WAV; other tags stay, FLAC's comments in their
// order; the decoded audio is the same to the byte.
TEST_F (TagInPlace, EveryEarlierLoudnessTagGivesWay)
{
    const auto wav = music ("music.wav");
    const auto wav48 = music ("music48.wav", 48000);

    // FLAC: comments in no sorted order, stale track, album and R128 gains among them.
    ASSERT_TRUE (shell ("flac -s -f -T TITLE=Zed -T 'REPLAYGAIN_ALBUM_GAIN=+7.00 dB' -T 'replaygain_track_gain=+5.00 dB' -T R128_TRACK_GAIN=1280 "
                        "-T COMMENT=kept -T ARTIST=Abc -o " + shellQuoted (file ("a.flac")) + " " + shellQuoted (wav)).ok);
    const auto flacBefore = withoutLoudness (kz::test::flacComments (file ("a.flac")));
    ASSERT_EQ (flacBefore, (std::vector<std::string> { "TITLE=Zed", "COMMENT=kept", "ARTIST=Abc" }));

    // MP3: ID3v2 gains (one in lower case) and a relative volume frame, an APEv2 gain among APE items to keep.
    ASSERT_TRUE (shell ("lame --quiet -V 2 " + shellQuoted (wav) + " " + shellQuoted (file ("a.mp3"))).ok);
    {
        TagLib::MPEG::File m (file ("a.mp3").c_str());
        auto* id3 = m.ID3v2Tag (true);
        id3->setTitle ("Zed");
        for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>> {
                 { "REPLAYGAIN_TRACK_GAIN", "+5.00 dB" }, { "MusicBrainz Album Id", "abc" }, { "replaygain_album_gain", "+7.00 dB" } })
        {
            auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame();
            frame->setDescription (name);
            frame->setText (value);
            id3->addFrame (frame);
        }
        auto* volume = new TagLib::ID3v2::RelativeVolumeFrame();
        volume->setIdentification ("track");
        volume->setVolumeAdjustment (5.0f);
        id3->addFrame (volume);
        ASSERT_TRUE (m.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone));
    }
    // An APEv2 tag at the end, its items in no sorted order.
    ASSERT_TRUE (kz::test::appendApeTag (file ("a.mp3"), { { "MP3GAIN_MINMAX", "120,200" }, { "REPLAYGAIN_TRACK_GAIN", "+9.00 dB" }, { "Artist", "Abc" } }));
    {
        TagLib::MPEG::File m (file ("a.mp3").c_str());
        ASSERT_NE (m.APETag(), nullptr);
        ASSERT_EQ (m.APETag()->itemListMap().size(), 3u);
    }
    // Opus: ReplayGain (which Opus does not take) and a stale album gain.
    ASSERT_TRUE (shell ("opusenc --quiet --comment 'REPLAYGAIN_TRACK_GAIN=+5.00 dB' --comment R128_ALBUM_GAIN=512 --comment TITLE=Zed "
                        + shellQuoted (wav48) + " " + shellQuoted (file ("a.opus"))).ok);
    // WAV: an ID3 chunk with a stale album gain.
    ASSERT_TRUE (fs::copy_file (wav, file ("a.wav")));
    {
        TagLib::RIFF::WAV::File w (file ("a.wav").c_str());
        w.ID3v2Tag()->setTitle ("Zed");
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame();
        frame->setDescription ("REPLAYGAIN_ALBUM_GAIN");
        frame->setText ("+7.00 dB");
        w.ID3v2Tag()->addFrame (frame);
        ASSERT_TRUE (w.save (TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone));
    }
    const auto mp3Audio = kz::test::decodedBy ("lame --quiet --decode", file ("a.mp3"));
    const auto opusAudio = kz::test::decodedBy ("opusdec --quiet", file ("a.opus"));
    const auto wavAudio = kz::test::readAudio (file ("a.wav")).samples;
    ASSERT_FALSE (mp3Audio.empty());
    ASSERT_FALSE (opusAudio.empty());

    const std::vector<std::string> replayGain { "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK" };
    const auto expected = [] (const std::string& where, const std::vector<std::string>& names)
    {
        std::vector<std::string> e;
        for (const auto& n : names)
            e.push_back (where + " " + n);
        return e;
    };
    for (const char* kind : { "replaygain", "r128" })
    {
        SCOPED_TRACE (kind);
        const auto r = run ({ "measure", "a.flac", "a.mp3", "a.opus", "a.wav", "--tags", kind, "--quiet" });
        ASSERT_EQ (r.status, 0) << r.err;
        const bool rg = kind == std::string ("replaygain");
        const std::vector<std::string> names = rg ? replayGain : std::vector<std::string> { "R128_TRACK_GAIN" };
        EXPECT_EQ (loudnessTagsOf (file ("a.flac")), expected ("xiph", names));
        EXPECT_EQ (loudnessTagsOf (file ("a.mp3")), expected ("id3", names));
        EXPECT_EQ (loudnessTagsOf (file ("a.opus")), expected ("xiph", { "R128_TRACK_GAIN" }));
        EXPECT_EQ (loudnessTagsOf (file ("a.wav")), expected ("id3", names));

        // What is not a loudness tag stays, in its place.
        const auto comments = kz::test::flacComments (file ("a.flac"));
        EXPECT_EQ (withoutLoudness (comments), flacBefore);
        ASSERT_GE (comments.size(), 2u);
        EXPECT_EQ (comments[1].substr (0, comments[1].find ('=')), names.front()) << "where the first stale gain stood";
        TagLib::MPEG::File m (file ("a.mp3").c_str());
        EXPECT_EQ (m.ID3v2Tag()->title(), "Zed");
        ASSERT_NE (m.APETag(), nullptr);
        EXPECT_EQ (m.APETag()->itemListMap().size(), 2u);
        const auto mp3Bytes = readText (file ("a.mp3"));
        EXPECT_LT (mp3Bytes.find ("MP3GAIN_MINMAX"), mp3Bytes.find ("Artist")) << "APE items in their order";
        EXPECT_EQ (m.APETag()->itemListMap()["ARTIST"].toString(), "Abc");
        TagLib::Ogg::Opus::File o (file ("a.opus").c_str());
        EXPECT_EQ (o.tag()->title(), "Zed");

        // The audio as each format's own decoder gives it.
        EXPECT_TRUE (shell ("flac -t -s " + shellQuoted (file ("a.flac"))).ok);
        EXPECT_EQ (kz::test::decodedBy ("lame --quiet --decode", file ("a.mp3")), mp3Audio);
        EXPECT_EQ (kz::test::decodedBy ("opusdec --quiet", file ("a.opus")), opusAudio);
        EXPECT_EQ (kz::test::firstDifference (kz::test::readAudio (file ("a.wav")).samples, wavAudio), -1);
    }
    EXPECT_EQ (listing(), (std::vector<std::string> { "a.flac", "a.mp3", "a.opus", "a.wav", "music.wav", "music48.wav" }));
}

// A render changes the audio: no loudness tag of IN survives in OUT (ReplayGain, relative volume,
// mp3gain's, Sound Check), unless written anew from OUT; the other tags travel.
TEST_F (TagInPlace, ARenderKeepsNoEarlierLoudnessTag)
{
    ASSERT_TRUE (shell ("lame --quiet -V 2 " + shellQuoted (music ("music.wav")) + " " + shellQuoted (file ("in.mp3"))).ok);
    {
        TagLib::MPEG::File m (file ("in.mp3").c_str());
        auto* id3 = m.ID3v2Tag (true);
        id3->setTitle ("Zed");
        for (const char* name : { "REPLAYGAIN_TRACK_GAIN", "replaygain_album_gain", "MP3GAIN_MINMAX" })
        {
            auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame();
            frame->setDescription (name);
            frame->setText ("+5.00 dB");
            id3->addFrame (frame);
        }
        auto* soundCheck = new TagLib::ID3v2::CommentsFrame();
        soundCheck->setDescription ("iTunNORM");
        soundCheck->setText (" 00000400 00000400");
        id3->addFrame (soundCheck);
        auto* volume = new TagLib::ID3v2::RelativeVolumeFrame();
        volume->setIdentification ("album");
        id3->addFrame (volume);
        ASSERT_TRUE (m.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone));
    }
    for (const char* out : { "out.mp3", "out.flac" })
    {
        SCOPED_TRACE (out);
        ASSERT_EQ (run ({ "render", "in.mp3", out, "--quiet" }).status, 0);
        EXPECT_EQ (loudnessTagsOf (file (out)), std::vector<std::string>());
        const auto all = shell (std::string ("strings ") + shellQuoted (file (out))).out;
        EXPECT_EQ (all.find ("MP3GAIN"), std::string::npos);
        EXPECT_EQ (all.find ("iTunNORM"), std::string::npos);
        EXPECT_NE (all.find ("Zed"), std::string::npos) << "the title travels";
        ASSERT_EQ (run ({ "render", "in.mp3", out, "--tags", "r128", "--quiet" }).status, 0);
        EXPECT_EQ (loudnessTagsOf (file (out)), std::vector<std::string> { std::string (out) == "out.mp3" ? "id3 R128_TRACK_GAIN" : "xiph R128_TRACK_GAIN" });
    }
}

// MP4's freeform atoms, through TagLib whichever layer writes the file: a minimal container made here.
TEST_F (TagInPlace, Mp4FreeformAtomsGiveWay)
{
    const auto be32 = [] (std::uint32_t v) { return std::string { (char) (v >> 24), (char) ((v >> 16) & 0xff), (char) ((v >> 8) & 0xff), (char) (v & 0xff) }; };
    const auto atom = [&] (const std::string& type, const std::string& body) { return be32 ((std::uint32_t) body.size() + 8) + type + body; };
    const auto m4a = file ("a.m4a");
    ASSERT_TRUE (writeText (m4a, atom ("ftyp", "M4A " + be32 (0) + "M4A isom") + atom ("moov", atom ("mvhd", std::string (100, '\0')))
                                     + atom ("mdat", std::string (16, '\0'))));
    {
        TagLib::MP4::File f (m4a.c_str());
        ASSERT_TRUE (f.isValid());
        f.tag()->setTitle ("Zed");
        for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>> {
                 { "replaygain_track_gain", "+5.00 dB" }, { "R128_ALBUM_GAIN", "512" }, { "MusicBrainz Track Id", "abc" } })
            f.tag()->setItem (std::string ("----:com.apple.iTunes:") + name, TagLib::MP4::Item (TagLib::StringList (value)));
        ASSERT_TRUE (f.save());
    }
    ASSERT_EQ (kz::cli::tagFormatOf (m4a, 0), kz::cli::TagFormat::mp4);
    const auto fields = kz::cli::gainFields (kz::cli::GainTags::replayGain, false, false, -20.0, -1.0);
    ASSERT_TRUE (kz::cli::replaceLoudnessTags (m4a, "a.m4a", kz::cli::TagFormat::mp4, fields, kz::cli::Supersedes::everyLoudnessTag));

    TagLib::MP4::File f (m4a.c_str());
    std::vector<std::string> keys;
    for (const auto& [key, item] : f.tag()->itemMap())
        keys.push_back (key.to8Bit (true));
    std::sort (keys.begin(), keys.end());
    EXPECT_EQ (keys, (std::vector<std::string> { "----:com.apple.iTunes:MusicBrainz Track Id", "----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN",
                                                 "----:com.apple.iTunes:REPLAYGAIN_TRACK_PEAK", "\xc2\xa9nam" }));
    EXPECT_EQ (f.tag()->item ("----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN").toStringList().front(), "2.00 dB");
}

// The same file after tagging, not a new one: a hard link and a symbolic link see the new tags;
// inode, permission bits, owner (root may set one) and extended attributes stay.
TEST_F (TagInPlace, KeepsTheFilesIdentity)
{
    ASSERT_TRUE (shell ("flac -s -f -T TITLE=Zed -o " + shellQuoted (file ("a.flac")) + " " + shellQuoted (music ("music.wav"))).ok);
    ASSERT_EQ (::link (file ("a.flac").c_str(), file ("hard.flac").c_str()), 0);
    fs::create_symlink ("a.flac", file ("soft.flac"));
    ASSERT_EQ (::chmod (file ("a.flac").c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root)
    {
        ASSERT_EQ (::chown (file ("a.flac").c_str(), 4321, 4322), 0);
    }
    const bool xattrs = ::setxattr (file ("a.flac").c_str(), "user.kz.test", "kept", 4, 0) == 0;
    struct stat before {};
    ASSERT_EQ (::stat (file ("a.flac").c_str(), &before), 0);

    // Two names of the file in one run: tagged once.
    const auto r = run ({ "measure", "soft.flac", "hard.flac", "--tags", "replaygain" });
    ASSERT_EQ (r.status, 0) << r.err;
    EXPECT_EQ (r.err, "kz-loudness: note: hard.flac: the same file as soft.flac, tagged as that\n");
    struct stat after {};
    ASSERT_EQ (::stat (file ("a.flac").c_str(), &after), 0);
    EXPECT_EQ (after.st_ino, before.st_ino);
    EXPECT_EQ (after.st_nlink, 2u);
    EXPECT_EQ (after.st_mode, before.st_mode);
    EXPECT_EQ (after.st_uid, before.st_uid);
    EXPECT_EQ (after.st_gid, before.st_gid);
    EXPECT_TRUE (fs::is_symlink (file ("soft.flac")));
    EXPECT_EQ (loudnessTagsOf (file ("hard.flac")), (std::vector<std::string> { "xiph REPLAYGAIN_TRACK_GAIN", "xiph REPLAYGAIN_TRACK_PEAK" }));
    if (xattrs)
    {
        char value[16] {};
        EXPECT_EQ (::getxattr (file ("a.flac").c_str(), "user.kz.test", value, sizeof (value)), 4);
        EXPECT_STREQ (value, "kept");
    }
    EXPECT_EQ (listing(), (std::vector<std::string> { "a.flac", "hard.flac", "music.wav", "soft.flac" }));
}

// Killed at each step of tagging in place (SIGKILL in a child process), the file is the old one or
// the tagged one, except while its bytes are being written; the next run completes a journal, or
// removes what the killed run left, and the folder is as before. SIGTERM while writing completes
// the file before the process ends.
TEST_F (TagInPlace, AKillAtAnyStepIsCompletedOrTidiedByTheNextRun)
{
    // A WAV, whose ID3 chunk TagLib puts at the end: its header and its end change.
    ASSERT_TRUE (kz::test::writeAudio (file ("a.wav"), kz::test::noise (2, 300000, 0.3f), 48000.0, 16));
    ASSERT_TRUE (fs::copy_file (file ("a.wav"), file ("expected.wav")));
    const auto fields = kz::cli::gainFields (kz::cli::GainTags::replayGain, false, false, -20.0, -1.0);
    ASSERT_EQ (kz::cli::tagInPlace (file ("expected.wav"), fields, kz::cli::Supersedes::everyLoudnessTag), "");
    const auto old = readText (file ("a.wav")), tagged = readText (file ("expected.wav"));
    ASSERT_NE (old, tagged);
    fs::remove (file ("expected.wav"));
    ASSERT_EQ (::link (file ("a.wav").c_str(), file ("link.wav").c_str()), 0);
    const auto inode = inodeOf (file ("a.wav"));
    const auto before = listing();

    struct Case
    {
        int step, signal;
    };
    std::vector<Case> cases;
    for (int step = 0; step <= 9; ++step)
        cases.push_back ({ step, SIGKILL });
    for (int step : { 2, 6 })
        cases.push_back ({ step, SIGTERM });
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("step " + std::to_string (c.step) + (c.signal == SIGKILL ? ", SIGKILL" : ", SIGTERM"));
        {
            std::ofstream restore (file ("a.wav"), std::ios::binary | std::ios::trunc); // the same inode
            restore << old;
        }
        const pid_t child = ::fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            kz::cli::tagInPlaceQuirks = { c.step, c.signal };
            kz::cli::installSignalCleanup();
            try
            {
                kz::cli::tagInPlace (file ("a.wav"), fields, kz::cli::Supersedes::everyLoudnessTag);
            }
            catch (...)
            {
                ::_exit (1);
            }
            ::_exit (0);
        }
        int status = 0;
        ASSERT_EQ (::waitpid (child, &status, 0), child);
        ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == c.signal) << status;
        const auto now = readText (file ("a.wav"));
        if (c.step != 6 || c.signal == SIGTERM)
        {
            EXPECT_TRUE (now == old || now == tagged);
        }
        if (c.signal == SIGTERM)
        {
            EXPECT_EQ (listing(), before) << "a signal tidies up itself";
            EXPECT_EQ (now, c.step >= 5 ? tagged : old);
        }
        const auto lines = kz::cli::tidyLeftovers (dir);
        EXPECT_EQ (listing(), before);
        EXPECT_EQ (readText (file ("a.wav")), c.step >= 5 ? tagged : old);
        EXPECT_EQ (readText (file ("link.wav")), readText (file ("a.wav")));
        EXPECT_EQ (inodeOf (file ("a.wav")), inode);
        EXPECT_EQ (lines.size(), c.step >= 5 && c.step <= 7 && c.signal == SIGKILL ? 1u : 0u);
    }

    // What a render killed while replacing files leaves: its hidden output goes, a backup that is
    // one more name of its file goes, one that holds an earlier file is named.
    ASSERT_TRUE (writeText (file ("b.wav"), "b"));
    ASSERT_TRUE (writeText (file (".kz-99999999-0-c.wav"), "half written"));
    ASSERT_EQ (::link (file ("b.wav").c_str(), file (".kz-99999999-1-b.wav-previous").c_str()), 0);
    ASSERT_TRUE (writeText (file (".kz-99999999-2-a.wav-previous"), "the earlier a.wav"));
    const auto r = run ({ "measure", ".", "--tags", "r128" });
    ASSERT_EQ (r.status, 1) << r.err; // b.wav is no audio
    EXPECT_NE (r.err.find ("kz-loudness: note: .kz-99999999-2-a.wav-previous holds the earlier a.wav, kept by a run (process 99999999) that was killed"),
               std::string::npos)
        << r.err;
    EXPECT_FALSE (fs::exists (file (".kz-99999999-0-c.wav")));
    EXPECT_FALSE (fs::exists (file (".kz-99999999-1-b.wav-previous")));
    EXPECT_TRUE (fs::exists (file (".kz-99999999-2-a.wav-previous")));
}

// Files whose chunk sizes are damaged but whose audio libsndfile reads, which TagLib's ID3 chunk
// would leave broken (its audio changed, or none), are left as they were, with one line each.
TEST_F (TagInPlace, AFileTaggingWouldBreakIsLeftAsItWas)
{
    const auto le32 = [] (std::uint32_t v) { return std::string { (char) (v & 0xff), (char) ((v >> 8) & 0xff), (char) ((v >> 16) & 0xff), (char) (v >> 24) }; };
    const auto be32 = [] (std::uint32_t v) { return std::string { (char) (v >> 24), (char) ((v >> 16) & 0xff), (char) ((v >> 8) & 0xff), (char) (v & 0xff) }; };
    const auto audio = kz::test::noise (2, 44100, 0.3f);
    std::string pcm;
    for (int i = 0; i < audio.frames(); ++i)
        for (int c = 0; c < 2; ++c)
        {
            const auto v = (std::int16_t) std::lround (audio.channel (c)[i] * 32767.0f);
            pcm += std::string { (char) (v & 0xff), (char) ((v >> 8) & 0xff) };
        }

    // A WAV as ffmpeg writes it (a LIST chunk before the audio), the LIST's size reaching into the audio.
    const std::string fmt = le32 (16) + std::string ("\x01\x00\x02\x00", 4) + le32 (44100) + le32 (44100 * 4) + std::string ("\x04\x00\x10\x00", 4);
    const std::string list = "INFOISFT" + le32 (14) + std::string ("Lavf59.27.100\0", 14);
    const std::string body = "WAVEfmt " + fmt + "LIST" + le32 (84) + list + "data" + le32 ((std::uint32_t) pcm.size()) + pcm;
    ASSERT_TRUE (writeText (file ("list.wav"), "RIFF" + le32 ((std::uint32_t) body.size()) + body));

    // An AIFF whose sound data chunk says it is empty.
    ASSERT_TRUE (kz::test::writeAudio (file ("ssnd.aiff"), audio, 44100.0, 16));
    auto aiff = readText (file ("ssnd.aiff"));
    const auto ssnd = aiff.find ("SSND");
    ASSERT_NE (ssnd, std::string::npos);
    aiff.replace (ssnd + 4, 4, be32 (0));
    ASSERT_TRUE (writeText (file ("ssnd.aiff"), aiff));

    for (const char* name : { "list.wav", "ssnd.aiff" })
    {
        SCOPED_TRACE (name);
        const auto bytes = readText (file (name));
        ASSERT_EQ (kz::test::readAudio (file (name)).samples.frames(), 44100) << "libsndfile reads it";
        const auto r = run ({ "measure", name, "--tags", "replaygain", "--quiet" });
        EXPECT_EQ (r.status, 1);
        EXPECT_EQ (r.err.rfind (std::string ("kz-loudness: ") + name + ": is left as it was: tagging it would break it: ", 0), 0u) << r.err;
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1);
        EXPECT_EQ (readText (file (name)), bytes);
    }
    EXPECT_EQ (listing(), (std::vector<std::string> { "list.wav", "ssnd.aiff" }));
}
} // namespace
