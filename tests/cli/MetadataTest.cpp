// What travels with the audio: tags, pictures, a WAV's chunks and its broadcast extension, and the
// loudness tags written from a file's own measurement. Fixtures are built here with libsndfile,
// TagLib and raw chunk bytes; outputs are read back the same independent ways.

#include "CliFixture.h"
#include "common/Ebur128Reference.h"
#include "common/TruePeakReference.h"

#include <nlohmann/json.hpp>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/commentsframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

namespace
{
namespace fs = std::filesystem;
using kz::test::readAudio;
using kz::test::readText;
using kz::test::writeAudio;
using kz::test::writeText;

using Metadata = kz::test::CliScratch;

const std::string kPicture = std::string ("\x89PNG\r\n\x1a\n", 8) + std::string (300, '\x42') + "picture bytes";
const std::string kIxml = "<?xml version=\"1.0\"?><BWFXML><PROJECT>Morning</PROJECT><NOTE>a note.</NOTE></BWFXML>";
const std::string kAxml = "<ebuCore>axml</ebuCore>";

//==============================================================================
// Raw RIFF chunk bytes, little-endian, as a WAV holds them.
std::string le16 (int v) { return { (char) (v & 0xff), (char) ((v >> 8) & 0xff) }; }
std::string le32 (std::uint32_t v) { return le16 ((int) (v & 0xffff)) + le16 ((int) (v >> 16)); }

// Appends a chunk after a complete WAV's audio and corrects the RIFF size.
void appendChunk (const fs::path& file, const std::string& id, const std::string& data)
{
    auto bytes = readText (file);
    bytes += id + le32 ((std::uint32_t) data.size()) + data + (data.size() % 2 ? std::string (1, '\0') : "");
    bytes.replace (4, 4, le32 ((std::uint32_t) bytes.size() - 8));
    ASSERT_TRUE (writeText (file, bytes));
}

// A cue chunk with points at these frames, and the labels (LIST of adtl) that name them.
std::string cueChunk (const std::vector<std::uint32_t>& frames)
{
    std::string c = le32 ((std::uint32_t) frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        c += le32 ((std::uint32_t) i + 1) + le32 (frames[i]) + "data" + le32 (0) + le32 (0) + le32 (frames[i]);
    return c;
}

std::string labelsChunk (const std::vector<std::string>& labels)
{
    std::string c = "adtl";
    for (size_t i = 0; i < labels.size(); ++i)
    {
        const auto text = le32 ((std::uint32_t) i + 1) + labels[i] + std::string (1, '\0');
        c += "labl" + le32 ((std::uint32_t) text.size()) + text + (text.size() % 2 ? std::string (1, '\0') : "");
    }
    return c;
}

// A bext chunk's data: version 1 (no loudness) or 2 with these loudness fields (hundredths).
std::string bextChunk (int version, std::array<int, 5> loudness, const std::string& history)
{
    std::string c (602, '\0');
    c.replace (0, 11, "Morning cut");
    c.replace (256, 9, "Studio 3A");
    c.replace (320, 10, "2024-05-01");
    c.replace (330, 8, "06:30:00");
    c.replace (338, 4, le32 (48000u * 3600u));
    c.replace (346, 2, le16 (version));
    if (version >= 2)
        for (int i = 0; i < 5; ++i)
            c.replace (412 + 2 * (size_t) i, 2, le16 (loudness[(size_t) i]));
    return c + history;
}

// Sets a chunk before the audio through libsndfile (iXML, axml and bext read back from there).
bool writeAudioWithChunks (const fs::path& file, const kz::test::AudioBuffer& audio, double rate,
                           const std::vector<std::pair<std::string, std::string>>& chunks)
{
    SF_INFO info {};
    info.samplerate = (int) rate;
    info.channels = audio.channels();
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open (file.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    for (auto [id, data] : chunks)
    {
        SF_CHUNK_INFO chunk {};
        std::memcpy (chunk.id, id.data(), 4);
        chunk.id_size = 4;
        chunk.datalen = (unsigned) data.size();
        chunk.data = data.data();
        sf_set_chunk (f, &chunk);
    }
    std::vector<float> interleaved ((size_t) (audio.frames() * audio.channels()));
    for (int c = 0; c < audio.channels(); ++c)
        for (int i = 0; i < audio.frames(); ++i)
            interleaved[(size_t) (i * audio.channels() + c)] = audio.channel (c)[i];
    sf_writef_float (f, interleaved.data(), audio.frames());
    return sf_close (f) == 0;
}

//==============================================================================
// Reading back: chunks, the broadcast extension and cue points through libsndfile.
std::vector<std::string> chunksOf (const fs::path& file, const char* id)
{
    std::vector<std::string> found;
    SF_INFO info {};
    SNDFILE* f = sf_open (file.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return found;
    SF_CHUNK_INFO chunk {};
    std::memcpy (chunk.id, id, 4);
    chunk.id_size = 4;
    for (auto* at = sf_get_chunk_iterator (f, &chunk); at != nullptr; at = sf_next_chunk_iterator (at))
    {
        SF_CHUNK_INFO c {};
        sf_get_chunk_size (at, &c);
        std::string bytes (c.datalen, '\0');
        c.data = bytes.data();
        if (sf_get_chunk_data (at, &c) == SF_ERR_NO_ERROR)
            found.push_back (bytes);
    }
    sf_close (f);
    return found;
}

struct Broadcast
{
    bool present = false;
    SF_BROADCAST_INFO_VAR (16384) info {};
};

Broadcast broadcastOf (const fs::path& file)
{
    Broadcast b;
    SF_INFO info {};
    if (SNDFILE* f = sf_open (file.c_str(), SFM_READ, &info))
    {
        b.present = sf_command (f, SFC_GET_BROADCAST_INFO, &b.info, sizeof (b.info)) == SF_TRUE;
        sf_close (f);
    }
    return b;
}

std::vector<std::uint32_t> cuePositionsOf (const fs::path& file)
{
    std::vector<std::uint32_t> positions;
    SF_INFO info {};
    if (SNDFILE* f = sf_open (file.c_str(), SFM_READ, &info))
    {
        SF_CUES cues {};
        if (sf_command (f, SFC_GET_CUE, &cues, sizeof (cues)) == SF_TRUE)
            for (std::uint32_t i = 0; i < cues.cue_count; ++i)
                positions.push_back (cues.cue_points[i].sample_offset);
        sf_close (f);
    }
    return positions;
}

// Tags and pictures through TagLib, as a player or library reads them. A WAV's and an AIFF's
// native text (INFO, text chunks) through libsndfile.
struct Tags
{
    std::string title, comment, copyright;
    std::vector<std::string> pictures;
    std::map<std::string, std::string> fields; // every property, first value
};

std::string utf8 (const TagLib::String& s) { return s.to8Bit (true); }

void addId3Pictures (Tags& t, TagLib::ID3v2::Tag* tag)
{
    if (tag != nullptr)
        for (auto* frame : tag->frameList ("APIC"))
            t.pictures.push_back (std::string (static_cast<TagLib::ID3v2::AttachedPictureFrame*> (frame)->picture().data(),
                                               static_cast<TagLib::ID3v2::AttachedPictureFrame*> (frame)->picture().size()));
}

void addFlacPictures (Tags& t, const TagLib::List<TagLib::FLAC::Picture*>& pictures)
{
    for (auto* p : pictures)
        t.pictures.push_back (std::string (p->data().data(), p->data().size()));
}

void addProperties (Tags& t, const TagLib::PropertyMap& map)
{
    for (const auto& [key, values] : map)
        if (! values.isEmpty())
            t.fields[utf8 (key)] = utf8 (values.front());
    const auto field = [&] (const char* key) { return t.fields.count (key) ? t.fields.at (key) : std::string(); };
    t.title = field ("TITLE");
    t.comment = ! field ("COMMENT").empty() ? field ("COMMENT") : field ("DESCRIPTION");
    t.copyright = field ("COPYRIGHT");
}

Tags tagsOf (const fs::path& file)
{
    Tags t;
    const auto ext = file.extension().string();
    const auto path = file.c_str();
    if (ext == ".mp3")
    {
        TagLib::MPEG::File f (path);
        addProperties (t, f.ID3v2Tag() != nullptr ? f.ID3v2Tag()->properties() : TagLib::PropertyMap());
        addId3Pictures (t, f.ID3v2Tag());
    }
    else if (ext == ".flac")
    {
        TagLib::FLAC::File f (path);
        addProperties (t, f.properties());
        addFlacPictures (t, f.pictureList());
    }
    else if (ext == ".ogg" || ext == ".opus")
    {
        std::unique_ptr<TagLib::File> f;
        if (ext == ".ogg")
            f = std::make_unique<TagLib::Ogg::Vorbis::File> (path);
        else
            f = std::make_unique<TagLib::Ogg::Opus::File> (path);
        auto* comment = dynamic_cast<TagLib::Ogg::XiphComment*> (f->tag());
        addProperties (t, comment->properties());
        addFlacPictures (t, comment->pictureList());
    }
    else
    {
        if (ext == ".wav")
        {
            TagLib::RIFF::WAV::File f (path);
            addProperties (t, f.hasID3v2Tag() ? f.ID3v2Tag()->properties() : TagLib::PropertyMap());
            addId3Pictures (t, f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
        }
        else
        {
            TagLib::RIFF::AIFF::File f (path);
            addProperties (t, f.hasID3v2Tag() ? f.tag()->properties() : TagLib::PropertyMap());
            addId3Pictures (t, f.hasID3v2Tag() ? f.tag() : nullptr);
        }
        const auto audio = readAudio (file);
        const auto text = [&] (int type, std::string& into)
        {
            if (audio.tags.count (type))
                into = audio.tags.at (type);
        };
        text (SF_STR_TITLE, t.title);
        text (SF_STR_COMMENT, t.comment);
        text (SF_STR_COPYRIGHT, t.copyright);
    }
    return t;
}

TagLib::ID3v2::AttachedPictureFrame* pictureFrame()
{
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
    frame->setMimeType ("image/png");
    frame->setType (TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture (TagLib::ByteVector (kPicture.data(), (unsigned) kPicture.size()));
    return frame;
}

// ID3v2 frames as a tagger writes them: title, comment, copyright, cover.
void fillId3v2 (TagLib::ID3v2::Tag& tag)
{
    tag.setTitle ("Morning Show");
    tag.setComment ("Recorded live");
    auto* copyright = new TagLib::ID3v2::TextIdentificationFrame ("TCOP", TagLib::String::UTF8);
    copyright->setText ("(C) 2024 KZ Radio");
    tag.addFrame (copyright);
    tag.addFrame (pictureFrame());
}

//==============================================================================
class MetadataFixtures : public Metadata
{
protected:
    void SetUp() override
    {
        Metadata::SetUp();
        const auto audio = kz::test::noise (2, 48000 * 2, 0.1f);

        // A broadcast WAV from a recorder: INFO title and copyright, an ID3 chunk with a cover,
        // cue points with labels, iXML, axml and a bext whose loudness fields describe something
        // else (-18.00 LUFS, -1.50 dBTP).
        ASSERT_TRUE (writeAudioWithChunks (file ("bwf.wav"), audio, 48000.0,
                                           { { "bext", bextChunk (2, { -1800, 500, -150, -1600, -1700 }, "A=PCM,F=48000,W=24,M=stereo,T=recorder\r\n") },
                                             { "iXML", kIxml },
                                             { "axml", kAxml } }));
        appendChunk (file ("bwf.wav"), "cue ", cueChunk ({ 4800, 60000 }));
        appendChunk (file ("bwf.wav"), "LIST", labelsChunk ({ "Intro", "News" }));
        {
            TagLib::RIFF::WAV::File f (file ("bwf.wav").c_str());
            f.InfoTag()->setTitle ("Morning Show");
            f.InfoTag()->setFieldText ("ICOP", "(C) 2024 KZ Radio");
            f.InfoTag()->setComment ("Recorded live");
            f.ID3v2Tag()->addFrame (pictureFrame());
            ASSERT_TRUE (f.save());
        }

        // A version 1 bext (no loudness fields), nothing else.
        ASSERT_TRUE (writeAudioWithChunks (file ("v1.wav"), audio, 48000.0, { { "bext", bextChunk (1, {}, "") } }));

        // A FLAC as ffmpeg tags it: the comment as DESCRIPTION, a picture block.
        ASSERT_TRUE (writeAudio (file ("tagged.flac"), audio, 48000.0, 24));
        {
            TagLib::FLAC::File f (file ("tagged.flac").c_str());
            auto* comment = f.xiphComment (true);
            comment->addField ("TITLE", "Morning Show");
            comment->addField ("DESCRIPTION", "Recorded live");
            comment->addField ("COPYRIGHT", "(C) 2024 KZ Radio");
            auto* picture = new TagLib::FLAC::Picture();
            picture->setType (TagLib::FLAC::Picture::FrontCover);
            picture->setMimeType ("image/png");
            picture->setData (TagLib::ByteVector (kPicture.data(), (unsigned) kPicture.size()));
            f.addPicture (picture);
            ASSERT_TRUE (f.save());
        }

        // An MP3 with ID3v2 title, comment, copyright and cover.
        ASSERT_TRUE (writeAudio (file ("tagged.mp3"), audio, 48000.0));
        {
            TagLib::MPEG::File f (file ("tagged.mp3").c_str());
            fillId3v2 (*f.ID3v2Tag (true));
            ASSERT_TRUE (f.save (TagLib::MPEG::File::ID3v2));
        }
    }
};

// Every format OUT takes keeps the title, comment, copyright and picture; a WAV OUT keeps cue
// points, their labels, iXML and axml byte for byte; a format without them says so in one line.
TEST_F (MetadataFixtures, TagsPicturesAndChunksRoundTrip)
{
    const struct
    {
        const char* in;
        const char* out;
        bool chunks;     // cue, labels, iXML, axml expected in OUT
        bool notedLoss;  // a note says what OUT cannot hold
    } cases[] {
        { "bwf.wav", "out.wav", true, false },        { "bwf.wav", "out.flac", false, true },
        { "bwf.wav", "out.aiff", false, true },       { "bwf.wav", "out.mp3", false, true },
        { "tagged.flac", "out.flac", false, false },  { "tagged.flac", "out.mp3", false, false },
        { "tagged.flac", "out.wav", false, false },   { "tagged.flac", "out.ogg", false, false },
        { "tagged.mp3", "out.mp3", false, false },    { "tagged.mp3", "out.flac", false, false },
        { "tagged.mp3", "out.opus", false, false },   { "tagged.mp3", "out.aiff", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.in) + " -> " + c.out);
        fs::remove (file (c.out));
        const auto r = run ({ "render", c.in, c.out, "--quiet" });
        ASSERT_EQ (r.status, 0) << r.err;
        EXPECT_EQ (r.err.empty(), true) << "--quiet prints no notes: " << r.err;

        const auto tags = tagsOf (file (c.out));
        EXPECT_EQ (tags.title, "Morning Show");
        EXPECT_EQ (tags.comment, "Recorded live");
        EXPECT_EQ (tags.copyright, "(C) 2024 KZ Radio");
        EXPECT_EQ (tags.pictures, std::vector<std::string> { kPicture });

        if (c.chunks)
        {
            for (const char* id : { "iXML", "axml", "cue " })
            {
                EXPECT_EQ (chunksOf (file (c.out), id), chunksOf (file (c.in), id)) << id;
                EXPECT_EQ (chunksOf (file (c.out), id).size(), 1u) << id;
            }
            EXPECT_EQ (chunksOf (file (c.out), "iXML").front().substr (0, kIxml.size()), kIxml);
            EXPECT_EQ (cuePositionsOf (file (c.out)), (std::vector<std::uint32_t> { 4800, 60000 }));
            std::vector<std::string> labels;
            for (const auto& list : chunksOf (file (c.out), "LIST"))
                if (list.compare (0, 4, "adtl") == 0)
                    labels.push_back (list);
            EXPECT_EQ (labels, std::vector<std::string> { labelsChunk ({ "Intro", "News" }) });
        }
        const auto noted = run ({ "render", c.in, c.out });
        const auto note = noted.err.substr (0, noted.err.find ('\n'));
        EXPECT_EQ (note.find ("cannot hold the input's") != std::string::npos && note.find ("cue points") != std::string::npos
                       && note.find ("iXML") != std::string::npos,
                   c.notedLoss)
            << noted.err;
    }
}

// An AIFF's text chunk ended by a NUL (as some writers end it) carries its text alone, no
// character added.
TEST_F (Metadata, AiffTextCarriesWithoutItsNul)
{
    SF_INFO info {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open (file ("in.aiff").c_str(), SFM_WRITE, &info);
    ASSERT_NE (f, nullptr);
    for (auto [id, text] : { std::pair<std::string, std::string> { "(c) ", std::string ("KZ 2024", 8) }, { "NAME", "Morning Show" } })
    {
        SF_CHUNK_INFO chunk {};
        std::memcpy (chunk.id, id.data(), 4);
        chunk.id_size = 4;
        chunk.datalen = (unsigned) text.size();
        chunk.data = text.data();
        sf_set_chunk (f, &chunk);
    }
    std::vector<short> silence (48000);
    sf_writef_short (f, silence.data(), 48000);
    ASSERT_EQ (sf_close (f), 0);

    for (const char* out : { "out.aiff", "out.flac", "out.wav" })
    {
        SCOPED_TRACE (out);
        ASSERT_EQ (run ({ "render", "in.aiff", out, "--quiet" }).status, 0);
        const auto tags = tagsOf (file (out));
        EXPECT_EQ (tags.copyright, "KZ 2024");
        EXPECT_EQ (tags.title, "Morning Show");
    }
}

// A bext's loudness is OUT's own, never IN's: version 2, each field OUT's report in hundredths,
// 0x7FFF for what a file too short to gate has not measured; IN's coding history kept, with one
// line more for OUT's real format. --bwf gives a WAV OUT one when IN has none.
TEST_F (MetadataFixtures, BroadcastLoudnessIsOutsOwn)
{
    ASSERT_TRUE (writeAudioWithChunks (file ("short.wav"), kz::test::noise (2, 12000, 0.1f), 48000.0,
                                       { { "bext", bextChunk (2, { -1800, 500, -150, -1600, -1700 }, "") } }));
    ASSERT_TRUE (writeAudio (file ("plain.wav"), kz::test::noise (2, 48000 * 2, 0.1f), 48000.0));
    const struct
    {
        const char* in;
        std::vector<std::string> options;
        int bits;
        const char* history; // what precedes OUT's line
        bool gated;          // long enough for an integrated loudness
    } cases[] {
        { "bwf.wav", {}, 32, "A=PCM,F=48000,W=24,M=stereo,T=recorder\r\n", true },
        { "v1.wav", { "--bits", "24", "--target", "-23" }, 24, "", true },
        { "plain.wav", { "--bwf", "--bits", "16" }, 16, "", true },
        { "short.wav", {}, 32, "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        std::vector<std::string> args { "render", c.in, "out.wav", "--report", "report.json", "--quiet" };
        args.insert (args.end(), c.options.begin(), c.options.end());
        const auto r = run (args);
        ASSERT_EQ (r.status, 0) << r.err;
        const auto out = nlohmann::json::parse (readText (file ("report.json")))["output"];
        const auto b = broadcastOf (file ("out.wav"));
        ASSERT_TRUE (b.present);
        EXPECT_EQ (b.info.version, 2);

        const auto hundredths = [] (const nlohmann::json& v) { return v.is_null() ? 0x7FFF : (int) std::lround (v.get<double>() * 100.0); };
        EXPECT_EQ (b.info.loudness_value, hundredths (out["integrated_lufs"]));
        EXPECT_EQ (b.info.loudness_range, c.gated ? hundredths (out["loudness_range_lu"]) : 0x7FFF);
        EXPECT_EQ (b.info.max_true_peak_level, hundredths (out["true_peak_dbtp"]));
        EXPECT_EQ (b.info.max_momentary_loudness, hundredths (out["max_momentary_lufs"]));
        EXPECT_EQ (b.info.max_shortterm_loudness, hundredths (out["max_short_term_lufs"]));
        EXPECT_EQ (b.info.loudness_value == 0x7FFF, ! c.gated);
        EXPECT_NE (b.info.loudness_value, -1800) << "IN's stale figure";

        const std::string line = "A=PCM,F=48000,W=" + std::to_string (c.bits) + ",M=stereo,T=" + (c.bits == 32 ? "IEEE float;" : "")
                                 + "kz-loudness " KZ_VERSION "\r\n";
        EXPECT_EQ (std::string (b.info.coding_history), c.history + line);
    }
}

// ReplayGain and R128 tags from a file's own loudness, as libebur128 measures the same file:
// written by render into OUT and by measure into existing files, whose audio and other tags stay
// as they were.
TEST_F (MetadataFixtures, LoudnessTagsMatchLibebur128)
{
    // libebur128's integrated loudness and true peak of a file as libsndfile decodes it, and the
    // tests' 16 × reconstruction's true peak.
    struct Measured
    {
        double lufs, libebur128Peak, referencePeak;
    };
    const auto measured = [&] (const fs::path& f)
    {
        const auto audio = readAudio (f);
        kz::test::Ebur128Reference meter (audio.samples.channels(), audio.rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        meter.addPlanar (audio.samples.channelPointers(), (size_t) audio.samples.frames());
        const std::vector<const float*> channels (audio.samples.channelPointers(), audio.samples.channelPointers() + audio.samples.channels());
        return Measured { meter.integratedLufs(), meter.truePeak(), kz::test::TruePeakReference().peakOf (channels, (size_t) audio.samples.frames()) };
    };
    // The track peak is the report's true peak: never under libebur128's, within 0.05 dB of the
    // reconstruction's.
    const auto replayGainMatches = [&] (const fs::path& f, const Tags& tags)
    {
        const auto m = measured (f);
        ASSERT_TRUE (tags.fields.count ("REPLAYGAIN_TRACK_GAIN")) << f;
        const auto gain = tags.fields.at ("REPLAYGAIN_TRACK_GAIN");
        EXPECT_EQ (gain.substr (gain.size() - 3), " dB") << f;
        EXPECT_NEAR (std::stod (gain), -18.0 - m.lufs, 0.0051) << f; // written to 0.01 dB
        const double peak = std::stod (tags.fields.at ("REPLAYGAIN_TRACK_PEAK"));
        EXPECT_GE (peak, m.libebur128Peak - 2e-6) << f;
        EXPECT_NEAR (20.0 * std::log10 (peak), 20.0 * std::log10 (m.referencePeak), 0.05) << f;
    };

    // measure --tags: each file tagged in place, its audio (and a WAV's bytes other than tags) untouched.
    for (const char* name : { "tagged.flac", "tagged.mp3", "bwf.wav" })
    {
        SCOPED_TRACE (name);
        const auto before = readAudio (file (name));
        const auto r = run ({ "measure", name, "--tags", "replaygain" });
        ASSERT_EQ (r.status, 0) << r.err;
        EXPECT_EQ (kz::test::firstDifference (readAudio (file (name)).samples, before.samples), -1);
        const auto tags = tagsOf (file (name));
        replayGainMatches (file (name), tags);
        EXPECT_EQ (tags.pictures, std::vector<std::string> { kPicture });
        EXPECT_EQ (tags.title, "Morning Show");
    }
    EXPECT_EQ (chunksOf (file ("bwf.wav"), "iXML"), std::vector<std::string> { kIxml });
    EXPECT_EQ (listing(), (std::vector<std::string> { "bwf.wav", "tagged.flac", "tagged.mp3", "v1.wav" })) << "nothing left beside them";

    // render --tags: from OUT's own loudness (IN's, written above, never travels); Opus takes the
    // R128 gain, Q7.8 against -23 LUFS.
    for (const char* out : { "out.ogg", "out.flac" })
    {
        SCOPED_TRACE (out);
        ASSERT_EQ (run ({ "render", "tagged.flac", out, "--tags", "replaygain", "--quiet" }).status, 0);
        replayGainMatches (file (out), tagsOf (file (out)));
    }
    for (const char* kind : { "r128", "replaygain" })
    {
        SCOPED_TRACE (kind);
        const auto r = run ({ "render", "tagged.mp3", "out.opus", "--tags", kind });
        ASSERT_EQ (r.status, 0) << r.err;
        EXPECT_EQ (r.err.find ("Opus carries the R128 gain") != std::string::npos, kind == std::string ("replaygain")) << r.err;
        const auto tags = tagsOf (file ("out.opus"));
        ASSERT_TRUE (tags.fields.count ("R128_TRACK_GAIN"));
        EXPECT_EQ (tags.fields.count ("REPLAYGAIN_TRACK_GAIN"), 0u);
        EXPECT_NEAR (std::stoi (tags.fields.at ("R128_TRACK_GAIN")), (-23.0 - measured (file ("out.opus")).lufs) * 256.0, 0.51);
    }
}
} // namespace
