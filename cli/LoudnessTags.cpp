// Loudness tags of every flavour: written in place of the ones they supersede, read for checking.
#include "cli/LoudnessTags.h"

#include "cli/Failure.h"
#include "cli/Paths.h"
#include "cli/TagBlocks.h"

#include <sndfile.h>

#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/aifffile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
// The cast to unsigned char is needed: toupper is undefined for negative values, which the bytes
// of a non-ASCII UTF-8 name are where char is signed.
std::string upperCase (std::string_view s)
{
    std::string u (s);
    for (auto& c : u)
        c = (char) std::toupper ((unsigned char) c);
    return u;
}

// substr stops at the end of s, so a string shorter than the prefix compares unequal instead of
// throwing.
bool startsWith (std::string_view s, std::string_view prefix) { return s.substr (0, prefix.size()) == prefix; }

// Whether a file's first bytes are these.
bool beginsWith (const fs::path& file, std::string_view magic)
{
    // magic must fit these 16 bytes, as fread is asked for its full length.
    char bytes[16] {};
    size_t got = 0;
    if (auto* f = std::fopen (file.c_str(), "rb"))
    {
        got = std::fread (bytes, 1, magic.size(), f);
        std::fclose (f);
    }
    // got stays 0 when the file cannot be opened, so an unreadable or too short file counts as no
    // match, not as an error.
    return got == magic.size() && std::string_view (bytes, got) == magic;
}

bool superseded (std::string_view name, Supersedes what)
{
    // With albumTags, REPLAYGAIN_ALBUM_GAIN goes and REPLAYGAIN_TRACK_GAIN stays; with
    // everyLoudnessTag both go.
    return what == Supersedes::everyLoudnessTag ? isLoudnessTagName (name) : isAlbumLoudnessTagName (name);
}

// Every std::string exchanged with TagLib here is UTF-8: the conversion names the encoding one
// way, and to8Bit (true) asks for it the other way. Without them TagLib would take the bytes as
// Latin-1.
TagLib::String toTagLib (const std::string& s) { return TagLib::String (s, TagLib::String::UTF8); }
std::string fromTagLib (const TagLib::String& s) { return s.to8Bit (true); }
TagLib::ByteVector bytesOf (const std::string& s) { return TagLib::ByteVector (s.data(), (unsigned int) s.size()); }
std::string stringOf (const TagLib::ByteVector& b) { return std::string (b.data(), b.size()); }

[[noreturn]] void cannotSave (const std::string& shownAs) { throw fileFailure (shownAs, "cannot be written: its tags could not be saved"); }

template <typename File>
void checkOpen (File& file, const std::string& shownAs)
{
    // TagLib reports a file it cannot open or parse through isValid, not by throwing, so this
    // check has to come before the tag or its packets are used.
    if (! file.isValid())
        throw fileFailure (shownAs, "cannot be tagged: TagLib cannot read it");
}

//==============================================================================
// A file's bytes, read and changed where they stand.
class RawFile
{
public:
    RawFile (const fs::path& file, const std::string& shownAs, bool write) : shown (shownAs)
    {
        fd = ::open (file.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            fail();
    }
    ~RawFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
    // The object owns its descriptor; a copy would close the same one a second time.
    RawFile (const RawFile&) = delete;
    RawFile& operator= (const RawFile&) = delete;

    // Asked of the system on each call and not kept, since replace changes the length.
    std::uint64_t size() const
    {
        struct stat s {};
        if (::fstat (fd, &s) != 0)
            fail();
        return (std::uint64_t) s.st_size;
    }

    // Returns fewer than n bytes when the file ends first, so callers go by the size of the
    // result. pread may also deliver less than asked before the end, hence the loop; only a 0
    // means the end.
    std::string read (std::uint64_t at, std::uint64_t n) const
    {
        std::string b ((size_t) n, '\0');
        size_t done = 0;
        while (done < b.size())
        {
            const auto got = ::pread (fd, b.data() + done, b.size() - done, (off_t) (at + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                fail();
            if (got == 0)
                break;
            done += (size_t) got;
        }
        b.resize (done);
        return b;
    }

    // const because the object stays the same, though the file changes. Writing past the present
    // end lengthens the file, which replace relies on when it grows a region.
    void write (std::uint64_t at, std::string_view b) const
    {
        for (size_t done = 0; done < b.size();)
        {
            const auto put = ::pwrite (fd, b.data() + done, b.size() - done, (off_t) (at + done));
            if (put < 0 && errno == EINTR)
                continue;
            // A write that puts nothing counts as a failure too, or the loop would never advance.
            if (put <= 0)
                fail();
            done += (size_t) put;
        }
    }

    // The bytes at ... at + length become `bytes`; what follows moves with them.
    void replace (std::uint64_t at, std::uint64_t length, std::string_view bytes) const
    {
        // With at 100, length 50 and a file of 1000 bytes, tail is 150. For 80 new bytes, 150 to
        // 1000 move up by 30 to end at 1030; for 20 new bytes they move down by 30 and the file is
        // cut to 970. With equal lengths nothing moves and only the last write happens.
        const std::uint64_t total = size(), tail = at + length;
        constexpr std::uint64_t chunk = 1 << 20;
        if (bytes.size() > length)
        {
            const std::uint64_t by = bytes.size() - length;
            for (std::uint64_t end = total; end > tail;) // from the end, so nothing is overwritten before it moves
            {
                // The values are unsigned, so end - chunk is taken only when it cannot wrap below
                // zero. The max keeps the last piece from reaching back into the range being
                // replaced.
                const std::uint64_t from = std::max (tail, end > chunk ? end - chunk : 0);
                write (from + by, read (from, end - from));
                end = from;
            }
        }
        else if (bytes.size() < length)
        {
            // Shrinking goes from front to back: each piece lands below where it was read, over
            // bytes already moved or being replaced. The file is cut only after the last piece has
            // moved.
            const std::uint64_t by = length - bytes.size();
            for (std::uint64_t from = tail; from < total; from += chunk)
                write (from - by, read (from, std::min (chunk, total - from)));
            if (::ftruncate (fd, (off_t) (total - by)) != 0)
                fail();
        }
        // Last, because a longer replacement covers the place where the tail began; written
        // earlier, it would destroy bytes not yet moved.
        write (at, bytes);
    }

private:
    [[noreturn]] void fail() const { throw fileFailure (shown, "cannot be tagged: " + systemError()); }

    int fd = -1;
    std::string shown;
};

// The metadata region of a FLAC file, read as far as it reaches (pictures included).
constexpr std::uint64_t kLargestMetadata = 256u << 20;

std::optional<FlacMetadata> readFlacMetadata (const RawFile& f)
{
    std::string head = f.read (0, 1 << 16);
    for (;;)
    {
        auto parsed = parseFlacMetadata (head);
        if (parsed.metadata || parsed.needMore == 0 || parsed.needMore > kLargestMetadata || head.size() >= parsed.needMore)
            return std::move (parsed.metadata);
        // Read again from the start with at least twice the length, so a parser that asks for a
        // little more each time does not cause a read per block. A request for 70000 bytes after
        // the first 65536 reads 131072.
        head = f.read (0, std::max<std::uint64_t> (parsed.needMore, 2 * head.size()));
    }
}

// The fields of a Vorbis comment less the superseded ones, the new fields where the first of them stood.
void editFields (std::vector<std::string>& fields, const LoudnessFields& add, Supersedes what)
{
    // Fields A, REPLAYGAIN_TRACK_GAIN, B, REPLAYGAIN_TRACK_PEAK with new ones G and P become A, G,
    // P, B: insertAt is the size of kept (1) when the first superseded field is met. With nothing
    // to add, this only removes.
    std::vector<std::string> kept;
    size_t insertAt = std::string::npos;
    for (auto& field : fields)
    {
        if (superseded (fieldName (field), what))
        {
            if (insertAt == std::string::npos)
                insertAt = kept.size();
            continue;
        }
        kept.push_back (std::move (field));
    }
    // Nothing was superseded, so the new fields go to the end.
    if (insertAt == std::string::npos)
        insertAt = kept.size();
    std::vector<std::string> added;
    for (const auto& f : add)
        added.push_back (f.name + "=" + f.value);
    kept.insert (kept.begin() + (std::ptrdiff_t) insertAt, added.begin(), added.end());
    fields = std::move (kept);
}

// The block type number that the FLAC format gives a Vorbis comment.
constexpr int kFlacVorbisComment = 4;
constexpr std::uint32_t kFlacPaddingWhenGrowing = 4096;

void replaceInFlac (const fs::path& file, const std::string& shownAs, const LoudnessFields& fields, Supersedes what)
{
    const RawFile f (file, shownAs, true);
    auto metadata = readFlacMetadata (f);
    if (! metadata)
        throw fileFailure (shownAs, "cannot be tagged: its FLAC metadata cannot be read");
    auto& blocks = metadata->blocks;
    // Set once a comment block has been dealt with: later ones then only lose their superseded
    // fields, so no field is written twice, and if it stays false a comment block has to be made.
    bool edited = false;
    for (auto& block : blocks)
        if (block.type == kFlacVorbisComment)
        {
            auto comment = parseVorbisComment (block.data);
            if (! comment)
                throw fileFailure (shownAs, "cannot be tagged: its Vorbis comment is damaged");
            editFields (comment->fields, edited ? LoudnessFields() : fields, what); // the new fields into the first comment
            block.data = renderVorbisComment (*comment);
            edited = true;
        }
    if (! edited)
    {
        VorbisComment comment { "kz-loudness " KZ_VERSION, {}, {} };
        editFields (comment.fields, fields, what);
        // Second place, because FLAC requires STREAMINFO to be the first metadata block. The list
        // must therefore hold at least one block here.
        blocks.insert (blocks.begin() + 1, FlacBlock { kFlacVorbisComment, renderVorbisComment (comment) });
    }
    // The present length of the region goes to withPaddingFor with the new blocks. If the rendered
    // region comes out equally long, replace overwrites it and moves no audio.
    const auto size = metadata->end - metadata->start;
    const auto region = renderFlacMetadata (withPaddingFor (std::move (blocks), size, kFlacPaddingWhenGrowing));
    if (! region)
        throw fileFailure (shownAs, "cannot be tagged: its metadata would pass FLAC's 16 MB block limit");
    f.replace (metadata->start, size, *region);
}

//==============================================================================
// Ogg Vorbis and Opus: the comment packet (the second) edited as its bytes, paged by TagLib.
template <typename OggFile>
void replaceInOgg (const fs::path& file, const std::string& shownAs, const std::string& magic, const LoudnessFields& fields, Supersedes what)
{
    // false skips reading the audio properties, which are not needed to edit tags.
    OggFile f (file.c_str(), false);
    checkOpen (f, shownAs);
    // Packets count from 0. One without the expected magic is refused just as a comment that does
    // not parse, before anything is written.
    const auto packet = stringOf (f.packet (1));
    auto comment = startsWith (packet, magic) ? parseVorbisComment (std::string_view (packet).substr (magic.size())) : std::nullopt;
    if (! comment)
        throw fileFailure (shownAs, "cannot be tagged: its comment packet is damaged");
    editFields (comment->fields, fields, what);
    // The magic was cut off before parsing, so it has to be put back in front of the rendered
    // comment.
    f.setPacket (1, bytesOf (magic + renderVorbisComment (*comment)));
    if (! f.TagLib::Ogg::File::save()) // the packet as set, not TagLib's own rendering of the comment
        cannotSave (shownAs);
}

// What a comment packet begins with: in Vorbis the header type byte 3 and the codec's name, 7
// bytes in all. The hex escape ends before the v because v is no hex digit; a name starting with a
// to f would be swallowed by it.
const std::string kVorbisMagic = std::string ("\x03vorbis", 7), kOpusMagic = "OpusTags";

//==============================================================================
// ID3v2: user text frames, and the relative volume frames that stand for the same gains.
bool supersededFrame (TagLib::ID3v2::Frame* frame, Supersedes what)
{
    // A user text frame is judged by its description alone; the id test below is for the other
    // frames.
    if (auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
        return superseded (fromTagLib (text->description()), what);
    const auto id = stringOf (frame->frameID());
    if (! isLoudnessFrameId (id))
        return false;
    if (what == Supersedes::everyLoudnessTag)
        return true;
    // For album tags alone, only a frame that TagLib parsed as relative volume and that is
    // identified as "album", in any case, goes. The other frames with these ids stay, as nothing
    // read here tells album from track in them.
    auto* volume = dynamic_cast<TagLib::ID3v2::RelativeVolumeFrame*> (frame);
    return volume != nullptr && upperCase (fromTagLib (volume->identification())) == "ALBUM";
}

void editId3v2 (TagLib::ID3v2::Tag& tag, const LoudnessFields& fields, Supersedes what)
{
    // Gathered first: removing frames changes the list (which must not be copied: a copy of
    // TagLib's list would delete the frames it shares when it goes).
    std::vector<TagLib::ID3v2::Frame*> gone;
    for (auto* frame : tag.frameList())
        if (supersededFrame (frame, what))
            gone.push_back (frame);
    // true also deletes the frame, so the pointers in gone must not be used after this loop.
    for (auto* frame : gone)
        tag.removeFrame (frame, true);
    for (const auto& field : fields)
    {
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame (TagLib::String::UTF8); // TagLib writes UTF-16 into a 2.3 tag
        // The tag owns the frame once it is added, so it is not deleted here. The description is
        // stored as the frame's first field and the text after it, which is the order addId3v2Tags
        // reads them in.
        frame->setDescription (toTagLib (field.name));
        frame->setText (toTagLib (field.value));
        tag.addFrame (frame);
    }
}

// The version a tag is saved in: its own, 2.3 or 2.4 (2.2, which TagLib does not write, as 2.3).
TagLib::ID3v2::Version versionOf (const TagLib::ID3v2::Tag& tag)
{
    return tag.header()->majorVersion() == 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3;
}

// A tag that was only just created has no version worth keeping and is saved as 2.4. existed has
// to describe the file as it was opened.
TagLib::ID3v2::Version versionOf (TagLib::ID3v2::Tag* tag, bool existed)
{
    return existed ? versionOf (*tag) : TagLib::ID3v2::v4;
}

// MP3's APEv2 tag loses its loudness items, the others kept in their order.
void removeFromApe (const fs::path& file, const std::string& shownAs, Supersedes what)
{
    const RawFile f (file, shownAs, true);
    const auto size = f.size();
    constexpr std::uint64_t kEnd = 32 + 128; // a footer, and an ID3v1 tag after it
    // The min keeps the offset from wrapping below zero in a file shorter than 160 bytes.
    const auto end = f.read (size - std::min (size, kEnd), std::min (size, kEnd));
    std::uint64_t tagSize = 0;
    // The footer is looked for at the very end and in front of a 128-byte ID3v1 tag. It is 32
    // bytes long with its size field at offset 12, least significant byte first, hence the indices
    // from -20 (-32 + 12) to -17.
    for (const size_t after : { (size_t) 0, (size_t) 128 })
        if (end.size() >= 32 + after && end.compare (end.size() - after - 32, 8, "APETAGEX") == 0)
            tagSize = (std::uint64_t) (unsigned char) end[end.size() - after - 20] | (std::uint64_t) (unsigned char) end[end.size() - after - 19] << 8
                      | (std::uint64_t) (unsigned char) end[end.size() - after - 18] << 16
                      | (std::uint64_t) (unsigned char) end[end.size() - after - 17] << 24;
    if (tagSize == 0)
        return;
    // An APEv2 size counts the items and the footer but not the header, so 32 more bytes are read
    // for that and 128 for an ID3v1 tag: a size of 500 reads the last 660 bytes, or the whole file
    // if it is shorter.
    const auto tailLength = std::min (size, tagSize + 32 + 128);
    const auto tailStart = size - tailLength;
    // tailStart is passed along because the tag's start and end are used below as offsets in the
    // file, not in the bytes just read.
    auto tag = findApeTag (f.read (tailStart, tailLength), tailStart);
    if (! tag)
        throw fileFailure (shownAs, "cannot be tagged: its APEv2 tag is damaged");
    const auto before = tag->items.size();
    tag->items.erase (std::remove_if (tag->items.begin(), tag->items.end(), [&] (const ApeTag::Item& i) { return superseded (i.key, what); }),
                      tag->items.end());
    // A tag that lost no item is not rendered again, so its bytes stay exactly as they were.
    if (tag->items.size() != before)
        f.replace (tag->start, tag->end - tag->start, renderApeTag (*tag));
}

void replaceInMp3 (const fs::path& file, const std::string& shownAs, const LoudnessFields& fields, Supersedes what)
{
    {
        // In a scope of its own, so that TagLib has closed the file before removeFromApe opens it
        // and moves bytes in it.
        TagLib::MPEG::File f (file.c_str(), false);
        checkOpen (f, shownAs);
        // Taken before ID3v2Tag (true) makes a tag where there was none; versionOf needs to know
        // which of the two it has.
        const bool existed = f.hasID3v2Tag();
        auto* tag = f.ID3v2Tag (true);
        editId3v2 (*tag, fields, what);
        // Only the ID3v2 tag is written. StripNone leaves the APE and ID3v1 tags in the file, and
        // DoNotDuplicate keeps TagLib from copying values between ID3v2 and ID3v1.
        if (! f.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, versionOf (tag, existed), TagLib::File::DoNotDuplicate))
            cannotSave (shownAs);
    }
    // After the save, which may shift everything behind the ID3v2 tag: the APE tag's offsets are
    // found afresh in the file as it now stands.
    removeFromApe (file, shownAs, what);
}

void replaceInMp4 (const fs::path& file, const std::string& shownAs, const LoudnessFields& fields, Supersedes what)
{
    TagLib::MP4::File f (file.c_str(), false);
    checkOpen (f, shownAs);
    auto* tag = f.tag();
    // Keys are gathered first, since removing an item while walking the map would invalidate the
    // iterator.
    std::vector<TagLib::String> gone;
    // A freeform key reads "----:domain:name". What follows the last colon is the name, so a
    // loudness tag is found whichever domain its writer used.
    for (const auto& [key, item] : tag->itemMap())
        if (const auto k = fromTagLib (key); startsWith (k, "----:") && superseded (k.substr (k.rfind (':') + 1), what))
            gone.push_back (key);
    for (const auto& key : gone)
        tag->removeItem (key);
    for (const auto& field : fields)
        tag->setItem (toTagLib ("----:com.apple.iTunes:" + field.name), TagLib::MP4::Item (TagLib::StringList (toTagLib (field.value))));
    if (! f.save())
        cannotSave (shownAs);
}

// The user text frames of an ID3v2 tag that are loudness tags.
void addId3v2Tags (std::vector<LoudnessTag>& tags, TagLib::ID3v2::Tag* tag)
{
    // A null tag is accepted and adds nothing.
    if (tag == nullptr)
        return;
    for (auto* frame : tag->frameList ("TXXX"))
        if (auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
            if (const auto name = fromTagLib (text->description()); isLoudnessTagName (name))
            {
                const auto values = text->fieldList(); // the description first, then the values
                tags.push_back ({ "ID3v2", name, values.size() > 1 ? fromTagLib (values[1]) : std::string() });
            }
}

void addVorbisTags (std::vector<LoudnessTag>& tags, const std::optional<VorbisComment>& comment)
{
    // A comment that did not parse adds nothing. The value starts one past the name, skipping the
    // "="; a field without "=" is no longer than its name and gets an empty value.
    if (comment)
        for (const auto& field : comment->fields)
            if (const auto name = fieldName (field); isLoudnessTagName (name))
                tags.push_back ({ "Vorbis comment", std::string (name), field.size() > name.size() ? field.substr (name.size() + 1) : std::string() });
}

template <typename OggFile>
void addOggTags (std::vector<LoudnessTag>& tags, const fs::path& file, const std::string& magic)
{
    OggFile f (file.c_str(), false);
    // Reading is lenient where replaceInOgg throws: a file TagLib cannot read, or a packet without
    // the magic, yields no tags.
    if (! f.isValid())
        return;
    const auto packet = stringOf (f.packet (1));
    if (startsWith (packet, magic))
        addVorbisTags (tags, parseVorbisComment (std::string_view (packet).substr (magic.size())));
}
} // namespace

//==============================================================================
bool isLoudnessTagName (std::string_view name)
{
    // The underscore is part of the prefix, so a name such as "R128" alone does not count.
    const auto u = upperCase (name);
    return startsWith (u, "REPLAYGAIN_") || startsWith (u, "R128_");
}

bool isAlbumLoudnessTagName (std::string_view name)
{
    const auto u = upperCase (name);
    return startsWith (u, "REPLAYGAIN_ALBUM_") || startsWith (u, "R128_ALBUM_");
}

bool describesItsAudio (std::string_view name)
{
    const auto u = upperCase (name);
    return isLoudnessTagName (u) || startsWith (u, "MP3GAIN_") || u == "ITUNNORM";
}

// Compared as they stand, unlike tag names: ID3v2 frame ids are upper case by definition.
bool isLoudnessFrameId (std::string_view id) { return id == "RVA2" || id == "RVAD" || id == "XRVA" || id == "RGAD"; }

LoudnessFields gainFields (GainTags kind, bool opus, bool album, double integratedLufs, double truePeakDbtp)
{
    const std::string scope = album ? "ALBUM" : "TRACK";
    char text[64];
    // Opus takes this branch whatever kind says. At -14 LUFS the gain is (-23 + 14) * 256 = -2304.
    // The clamp holds it to 16 signed bits, and the peak is not used, as this flavour has no field
    // for it.
    if (kind == GainTags::r128 || opus)
    {
        // Q7.8 fixed point: 1/256 dB steps against -23 LUFS.
        const long q78 = std::clamp (std::lround ((-23.0 - integratedLufs) * 256.0), -32768L, 32767L);
        return { { "R128_" + scope + "_GAIN", std::to_string (q78) } };
    }
    // At -14.59 LUFS this gives "-3.41 dB".
    std::snprintf (text, sizeof (text), "%.2f dB", -18.0 - integratedLufs);
    LoudnessFields fields { { "REPLAYGAIN_" + scope + "_GAIN", text } };
    // text can be used again because the gain field already holds its own copy. A peak of -1 dBTP
    // becomes 0.891251; one that is not finite, such as silence's minus infinity, is written as
    // 0.000000.
    std::snprintf (text, sizeof (text), "%.6f", std::isfinite (truePeakDbtp) ? std::pow (10.0, truePeakDbtp / 20.0) : 0.0);
    fields.push_back ({ "REPLAYGAIN_" + scope + "_PEAK", text });
    return fields;
}

TagFormat tagFormatOf (const fs::path& file, int format)
{
    // The mask leaves only the container: format also carries the sample encoding and byte order.
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_FLAC: return TagFormat::flac;
        // Both codecs share the Ogg container, so the subtype decides; whatever is not Opus is
        // taken as Vorbis.
        case SF_FORMAT_OGG: return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? TagFormat::opus : TagFormat::oggVorbis;
        case SF_FORMAT_MPEG: return TagFormat::mp3;
        case SF_FORMAT_AIFF: return TagFormat::aiff;
        case SF_FORMAT_RF64: // a render's RF64 becomes a plain WAV when small enough: the file says which
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return beginsWith (file, "RF64") ? TagFormat::rf64 : TagFormat::wave;
        // Matched against the text foreignContainer returns: if that wording changes there, MP4
        // files become TagFormat::none here.
        case 0: return foreignContainer (file) == "an MP4 container" ? TagFormat::mp4 : TagFormat::none;
        default: return TagFormat::none;
    }
}

const char* tagFormatName (TagFormat format)
{
    // Without a default, a compiler can warn when a new TagFormat is missing here. Only none
    // reaches the general wording below.
    switch (format)
    {
        case TagFormat::flac: return "FLAC";
        case TagFormat::oggVorbis: return "Ogg Vorbis";
        case TagFormat::opus: return "Opus";
        case TagFormat::mp3: return "MP3";
        case TagFormat::wave: return "WAV";
        case TagFormat::rf64: return "RF64";
        case TagFormat::aiff: return "AIFF";
        case TagFormat::mp4: return "MP4";
        case TagFormat::none: break;
    }
    return "this format";
}

bool replaceLoudnessTags (const fs::path& file, const std::string& shownAs, TagFormat format, const LoudnessFields& fields, Supersedes what)
{
    return failingAs (shownAs,
                      [&]
                      {
                          // A case returns true only after its file was saved, as failures leave
                          // by throwing. RF64 and none fall through to false with the file not
                          // even opened.
                          switch (format)
                          {
                              case TagFormat::flac: replaceInFlac (file, shownAs, fields, what); return true;
                              case TagFormat::oggVorbis:
                                  replaceInOgg<TagLib::Ogg::Vorbis::File> (file, shownAs, kVorbisMagic, fields, what);
                                  return true;
                              case TagFormat::opus: replaceInOgg<TagLib::Ogg::Opus::File> (file, shownAs, kOpusMagic, fields, what); return true;
                              case TagFormat::mp3: replaceInMp3 (file, shownAs, fields, what); return true;
                              case TagFormat::mp4: replaceInMp4 (file, shownAs, fields, what); return true;
                              case TagFormat::wave:
                              {
                                  TagLib::RIFF::WAV::File f (file.c_str(), false);
                                  checkOpen (f, shownAs);
                                  const bool existed = f.hasID3v2Tag();
                                  editId3v2 (*f.ID3v2Tag(), fields, what);
                                  // Only the ID3v2 chunk is written, and StripNone leaves an INFO
                                  // chunk where it is.
                                  if (! f.save (TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, versionOf (f.ID3v2Tag(), existed)))
                                      cannotSave (shownAs);
                                  return true;
                              }
                              case TagFormat::aiff:
                              {
                                  TagLib::RIFF::AIFF::File f (file.c_str(), false);
                                  checkOpen (f, shownAs);
                                  const bool existed = f.hasID3v2Tag();
                                  // In AIFF the file's tag is the ID3v2 tag itself, so no kind of
                                  // tag has to be chosen here or in the save.
                                  editId3v2 (*f.tag(), fields, what);
                                  if (! f.save (versionOf (f.tag(), existed)))
                                      cannotSave (shownAs);
                                  return true;
                              }
                              case TagFormat::rf64:
                              case TagFormat::none: break;
                          }
                          return false;
                      });
}

std::vector<LoudnessTag> readLoudnessTags (const fs::path& file, TagFormat format)
{
    std::vector<LoudnessTag> tags;
    switch (format)
    {
        case TagFormat::flac:
        {
            // Opened read-only. RawFile throws when the file cannot be opened, whereas the formats
            // read through TagLib alone give an empty list.
            const RawFile f (file, shownName (file), false);
            if (const auto metadata = readFlacMetadata (f))
                for (const auto& block : metadata->blocks)
                    if (block.type == kFlacVorbisComment)
                        addVorbisTags (tags, parseVorbisComment (block.data));
            break;
        }
        case TagFormat::oggVorbis: addOggTags<TagLib::Ogg::Vorbis::File> (tags, file, kVorbisMagic); break;
        case TagFormat::opus: addOggTags<TagLib::Ogg::Opus::File> (tags, file, kOpusMagic); break;
        case TagFormat::mp3:
        {
            {
                TagLib::MPEG::File f (file.c_str(), false);
                if (f.isValid() && f.hasID3v2Tag())
                    addId3v2Tags (tags, f.ID3v2Tag());
            }
            const RawFile f (file, shownName (file), false);
            const auto size = f.size();
            // Only the last 1 MiB is searched, or the whole of a smaller file, so the audio is not
            // read for a tag that stands at the end.
            const auto tailLength = std::min<std::uint64_t> (size, 1 << 20);
            // An item's bytes are its length (4), flags (4), key, a zero byte and the value. Bits
            // 1 and 2 of the flags give the type, 0 being text; other types are left out. For
            // REPLAYGAIN_TRACK_GAIN, 21 characters, the value starts at 8 + 21 + 1 = 30.
            if (const auto ape = findApeTag (f.read (size - tailLength, tailLength), size - tailLength))
                for (const auto& item : ape->items)
                    if (isLoudnessTagName (item.key) && item.bytes.size() > 8 && (((unsigned char) item.bytes[4] >> 1) & 3) == 0) // text
                        tags.push_back ({ "APEv2", item.key, item.bytes.substr (8 + item.key.size() + 1) });
            break;
        }
        case TagFormat::wave:
        {
            TagLib::RIFF::WAV::File f (file.c_str(), false);
            if (f.isValid() && f.hasID3v2Tag())
                addId3v2Tags (tags, f.ID3v2Tag());
            break;
        }
        case TagFormat::aiff:
        {
            TagLib::RIFF::AIFF::File f (file.c_str(), false);
            if (f.isValid() && f.hasID3v2Tag())
                addId3v2Tags (tags, f.tag());
            break;
        }
        case TagFormat::mp4:
        {
            TagLib::MP4::File f (file.c_str(), false);
            // Keys are taken apart as in replaceInMp4, so what is listed is what a replacement of
            // every loudness tag would remove. An item without text is listed with an empty value,
            // and of several values only the first is.
            if (f.isValid() && f.tag() != nullptr)
                for (const auto& [key, item] : f.tag()->itemMap())
                    if (const auto k = fromTagLib (key); startsWith (k, "----:") && isLoudnessTagName (k.substr (k.rfind (':') + 1)))
                        tags.push_back ({ "MP4", k.substr (k.rfind (':') + 1), item.toStringList().isEmpty() ? std::string() : fromTagLib (item.toStringList().front()) });
            break;
        }
        case TagFormat::rf64:
        case TagFormat::none: break;
    }
    return tags;
}
} // namespace kz::cli
