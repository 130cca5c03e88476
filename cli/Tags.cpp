#include "cli/Tags.h"

#include "cli/Failure.h"
#include "cli/LoudnessTags.h"
#include "cli/Paths.h"

#include <sndfile.hh>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
TagLib::String toTagLib (const std::string& s) { return TagLib::String (s, TagLib::String::UTF8); }
std::string fromTagLib (const TagLib::String& s) { return s.to8Bit (true); }
TagLib::ByteVector bytesOf (const std::string& s) { return TagLib::ByteVector (s.data(), (unsigned int) s.size()); }
std::string stringOf (const TagLib::ByteVector& b) { return std::string (b.data(), b.size()); }

// RIFF INFO fields and their common names; reading also knows IPRT for the track number.
constexpr std::pair<const char*, const char*> kInfoFields[] {
    { "INAM", "TITLE" },     { "IART", "ARTIST" },    { "IPRD", "ALBUM" },         { "ICMT", "COMMENT" },
    { "ICOP", "COPYRIGHT" }, { "ICRD", "DATE" },      { "IGNR", "GENRE" },         { "ITRK", "TRACKNUMBER" },
    { "ISFT", "ENCODING" },  { "IENG", "ENGINEER" },  { "ICMS", "COMMISSIONEDBY" }, { "IARL", "ARCHIVALLOCATION" },
    { "IKEY", "KEYWORDS" },  { "ISBJ", "SUBJECT" },   { "ILNG", "LANGUAGE" },      { "IMED", "MEDIA" },
    { "IMUS", "COMPOSER" },  { "IWRI", "LYRICIST" },  { "IPRO", "PRODUCER" },      { "ITCH", "ENCODEDBY" },
};
constexpr const char* kInfoPrefix = "RIFF_INFO_";

// AIFF's text chunks and their common names.
constexpr std::pair<const char*, const char*> kAiffTextChunks[] {
    { "NAME", "TITLE" }, { "AUTH", "ARTIST" }, { "(c) ", "COPYRIGHT" }, { "ANNO", "COMMENT" }
};

TagLib::PropertyMap propertyMapOf (const std::map<std::string, std::vector<std::string>>& text)
{
    TagLib::PropertyMap map;
    for (const auto& [key, values] : text)
    {
        TagLib::StringList list;
        for (const auto& v : values)
            list.append (toTagLib (v));
        map.insert (toTagLib (key), list);
    }
    return map;
}

void addProperties (TagSet& tags, const TagLib::PropertyMap& map)
{
    for (const auto& [key, values] : map)
    {
        auto& into = tags.text[fromTagLib (key)];
        if (! into.empty())
            continue; // the first source wins
        for (const auto& v : values)
            into.push_back (fromTagLib (v));
    }
}

// Loudness tags describe the file they were measured on, so they never travel to another: OUT
// gets its own with --tags.
bool isLoudnessTag (const std::string& name) { return describesItsAudio (name); }

// The ID3v2 frames as they are (less loudness tags and relative volume), their pictures and their
// text under the common names.
void readId3v2 (TagSet& tags, TagLib::ID3v2::Tag* tag)
{
    if (tag == nullptr || tag->isEmpty())
        return;
    tag->render (TagLib::ID3v2::v4); // sets every frame's header to ID3v2.4, as a new tag takes them
    for (auto* frame : tag->frameList())
    {
        const auto* userText = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame);
        const auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*> (frame);
        if (isLoudnessFrameId (stringOf (frame->frameID())) || (userText != nullptr && isLoudnessTag (fromTagLib (userText->description())))
            || (comment != nullptr && isLoudnessTag (fromTagLib (comment->description()))))
            continue;
        tags.id3Frames.push_back (stringOf (frame->render()));
        if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*> (frame))
        {
            TagPicture p;
            p.type = (int) picture->type();
            p.mimeType = fromTagLib (picture->mimeType());
            p.description = fromTagLib (picture->description());
            p.data = stringOf (picture->picture());
            tags.pictures.push_back (std::move (p));
        }
    }
    const auto properties = tag->properties();
    addProperties (tags, properties);
    for (const auto& id : properties.unsupportedData())
        if (! id.startsWith ("APIC"))
            tags.id3Only.push_back (fromTagLib (id));
}

void readPictures (TagSet& tags, const TagLib::List<TagLib::FLAC::Picture*>& pictures)
{
    for (const auto* picture : pictures)
    {
        TagPicture p;
        p.type = (int) picture->type();
        p.mimeType = fromTagLib (picture->mimeType());
        p.description = fromTagLib (picture->description());
        p.data = stringOf (picture->data());
        p.width = picture->width();
        p.height = picture->height();
        p.colourDepth = picture->colorDepth();
        p.indexedColours = picture->numColors();
        tags.pictures.push_back (std::move (p));
    }
}

TagLib::FLAC::Picture* flacPicture (const TagPicture& p)
{
    auto* picture = new TagLib::FLAC::Picture();
    picture->setType ((TagLib::FLAC::Picture::Type) p.type);
    picture->setMimeType (toTagLib (p.mimeType));
    picture->setDescription (toTagLib (p.description));
    picture->setData (bytesOf (p.data));
    picture->setWidth (p.width);
    picture->setHeight (p.height);
    picture->setColorDepth (p.colourDepth);
    picture->setNumColors (p.indexedColours);
    return picture;
}

// Text as a format that names its comment COMMENT gets it: a Vorbis comment's DESCRIPTION (where
// ffmpeg puts a comment) becomes the comment when there is no COMMENT.
std::map<std::string, std::vector<std::string>> textOutsideXiph (const TagSet& tags)
{
    auto text = tags.text;
    const auto description = text.find ("DESCRIPTION");
    if (description != text.end() && text.count ("COMMENT") == 0)
    {
        text["COMMENT"] = description->second;
        text.erase ("DESCRIPTION");
    }
    return text;
}

// An ID3v2 tag with the frames of the source as they were, then the text they lack (less the names
// in leaveOut, held elsewhere) and, when the source had no ID3v2 tag, the pictures.
void fillId3v2 (TagLib::ID3v2::Tag& tag, const TagSet& tags, const std::set<std::string>& leaveOut = {})
{
    TagLib::ID3v2::Header header; // version 4, as the frames were rendered
    for (const auto& bytes : tags.id3Frames)
        if (auto* frame = TagLib::ID3v2::FrameFactory::instance()->createFrame (bytesOf (bytes), &header))
            tag.addFrame (frame);

    auto properties = tag.properties();
    bool added = false;
    for (const auto& [key, values] : textOutsideXiph (tags))
        if (leaveOut.count (key) == 0 && ! properties.contains (toTagLib (key)))
        {
            TagLib::StringList list;
            for (const auto& v : values)
                list.append (toTagLib (v));
            properties.insert (toTagLib (key), list);
            added = true;
        }
    if (added)
        tag.setProperties (properties);

    if (tags.id3Frames.empty())
        for (const auto& p : tags.pictures)
        {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
            frame->setType ((TagLib::ID3v2::AttachedPictureFrame::Type) p.type);
            frame->setMimeType (toTagLib (p.mimeType));
            frame->setDescription (toTagLib (p.description));
            frame->setPicture (bytesOf (p.data));
            tag.addFrame (frame);
        }
}

[[noreturn]] void cannotTag (const std::string& shownAs) { throw fileFailure (shownAs, "cannot be written: its tags could not be saved"); }

template <typename File>
void checkOpen (File& file, const std::string& shownAs)
{
    if (! file.isValid())
        throw fileFailure (shownAs, "cannot be tagged: TagLib cannot read it");
}

template <typename... Each>
struct Overloaded : Each...
{
    using Each::operator()...;
};
template <typename... Each>
Overloaded (Each...) -> Overloaded<Each...>;

// The one TagLib dispatch: opens file with TagLib's class for its format (libsndfile's
// SF_FORMAT_*) and hands it to use, which takes each of them. False, use not called, for a format
// TagLib does not open here.
template <typename Use>
bool withTagLibFile (const fs::path& file, int format, Use&& use)
{
    const auto path = file.c_str();
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_MPEG:
        {
            TagLib::MPEG::File f (path, false);
            use (f);
            return true;
        }
        case SF_FORMAT_FLAC:
        {
            TagLib::FLAC::File f (path, false);
            use (f);
            return true;
        }
        case SF_FORMAT_OGG:
            // Vorbis or Opus: the file says which.
            if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
            {
                TagLib::Ogg::Opus::File f (path, false);
                use (f);
            }
            else
            {
                TagLib::Ogg::Vorbis::File f (path, false);
                use (f);
            }
            return true;
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        {
            TagLib::RIFF::WAV::File f (path, false);
            use (f);
            return true;
        }
        case SF_FORMAT_AIFF:
        {
            TagLib::RIFF::AIFF::File f (path, false);
            use (f);
            return true;
        }
        default: return false;
    }
}

// Changes the tags of a complete file in place: edit gets the tag its format carries (an ID3v2 tag
// in MP3, WAV and AIFF; a Xiph comment in FLAC, Ogg Vorbis and Opus, with FLAC's file for its
// picture blocks), then the file is saved. False for a format with neither. Throws Failure naming
// shownAs when TagLib cannot read or save the file.
template <typename Edit>
bool editTags (const fs::path& file, const std::string& shownAs, int format, Edit&& edit)
{
    bool saved = true;
    const auto ogg = [&] (auto& f)
    {
        checkOpen (f, shownAs);
        edit (*f.tag(), nullptr);
        saved = f.save();
    };
    const bool opened = withTagLibFile (
        file, format,
        Overloaded { [&] (TagLib::MPEG::File& f)
                     {
                         checkOpen (f, shownAs);
                         edit (*f.ID3v2Tag (true));
                         saved = f.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
                     },
                     [&] (TagLib::FLAC::File& f)
                     {
                         checkOpen (f, shownAs);
                         edit (*f.xiphComment (true), &f);
                         saved = f.save();
                     },
                     [&] (TagLib::Ogg::Opus::File& f) { ogg (f); }, [&] (TagLib::Ogg::Vorbis::File& f) { ogg (f); },
                     [&] (TagLib::RIFF::WAV::File& f)
                     {
                         checkOpen (f, shownAs);
                         edit (*f.ID3v2Tag());
                         saved = f.save (TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone);
                     },
                     [&] (TagLib::RIFF::AIFF::File& f)
                     {
                         checkOpen (f, shownAs);
                         edit (*f.tag());
                         saved = f.save();
                     } });
    if (opened && ! saved)
        cannotTag (shownAs);
    return opened;
}
} // namespace

TagContainer tagContainerOf (int format)
{
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64: return TagContainer::riffWave;
        case SF_FORMAT_AIFF: return TagContainer::aiff;
        case SF_FORMAT_MPEG: return TagContainer::id3v2;
        case SF_FORMAT_FLAC:
        case SF_FORMAT_OGG: return TagContainer::xiph;
        default: return TagContainer::none;
    }
}

TagSet readTags (const fs::path& file, int format, const std::vector<std::pair<std::string, std::string>>& aiffTextChunks)
{
    TagSet tags;
    // A file whose tags TagLib finds damaged may still hold good audio (libsndfile reads it): its
    // tags are dropped, and TagLib's tag objects, which it may then leave null, are not touched.
    const auto readable = [&] (const TagLib::File& f)
    {
        tags.damaged = ! f.isValid();
        return ! tags.damaged;
    };
    withTagLibFile (file, format,
                    Overloaded { [&] (TagLib::MPEG::File& f)
                                 {
                                     if (! readable (f))
                                         return;
                                     if (f.hasID3v2Tag())
                                         readId3v2 (tags, f.ID3v2Tag());
                                     else if (auto* id3v1 = f.ID3v1Tag(); f.hasID3v1Tag() && id3v1 != nullptr)
                                         addProperties (tags, id3v1->properties());
                                 },
                                 [&] (TagLib::FLAC::File& f)
                                 {
                                     if (! readable (f))
                                         return;
                                     if (auto* comment = f.xiphComment(); f.hasXiphComment() && comment != nullptr)
                                     {
                                         addProperties (tags, comment->properties());
                                         readPictures (tags, comment->pictureList());
                                     }
                                     readPictures (tags, f.pictureList());
                                 },
                                 [&] (TagLib::Ogg::File& f) // Vorbis or Opus
                                 {
                                     if (! readable (f))
                                         return;
                                     if (auto* comment = dynamic_cast<TagLib::Ogg::XiphComment*> (f.tag()); comment != nullptr)
                                     {
                                         addProperties (tags, comment->properties());
                                         readPictures (tags, comment->pictureList());
                                     }
                                 },
                                 [&] (TagLib::RIFF::WAV::File& f)
                                 {
                                     if (! readable (f))
                                         return;
                                     if (f.hasID3v2Tag())
                                         readId3v2 (tags, f.ID3v2Tag());
                                     if (auto* info = f.InfoTag(); f.hasInfoTag() && info != nullptr)
                                         for (const auto& [id, value] : info->fieldListMap())
                                         {
                                             std::string key = kInfoPrefix + stringOf (id);
                                             for (const auto& [infoId, name] : kInfoFields)
                                                 if (stringOf (id) == infoId)
                                                     key = name;
                                             if (stringOf (id) == "IPRT")
                                                 key = "TRACKNUMBER";
                                             if (tags.text.count (key) == 0)
                                                 tags.text[key] = { fromTagLib (value) };
                                         }
                                 },
                                 [&] (TagLib::RIFF::AIFF::File& f)
                                 {
                                     if (readable (f) && f.hasID3v2Tag())
                                         readId3v2 (tags, f.tag());
                                 } });
    if (tags.damaged)
        return tags;

    for (const auto& [id, bytes] : aiffTextChunks)
        for (const auto& [chunk, key] : kAiffTextChunks)
            if (id == chunk)
            {
                // Text as it is, less the NULs some writers end it with.
                auto text = bytes;
                while (! text.empty() && text.back() == '\0')
                    text.pop_back();
                auto& into = tags.text[key];
                if (into.empty() || key == std::string ("COMMENT"))
                    into.push_back (text);
            }

    for (auto at = tags.text.begin(); at != tags.text.end();)
        at = isLoudnessTag (at->first) ? tags.text.erase (at) : std::next (at);
    for (auto at = tags.id3Only.begin(); at != tags.id3Only.end();)
        at = isLoudnessFrameId (*at) ? tags.id3Only.erase (at) : std::next (at);
    return tags;
}

TagSet tagsFromStrings (const std::vector<std::pair<int, std::string>>& strings)
{
    constexpr std::pair<int, const char*> names[] {
        { SF_STR_TITLE, "TITLE" },     { SF_STR_COPYRIGHT, "COPYRIGHT" }, { SF_STR_SOFTWARE, "ENCODING" },
        { SF_STR_ARTIST, "ARTIST" },   { SF_STR_COMMENT, "COMMENT" },     { SF_STR_DATE, "DATE" },
        { SF_STR_ALBUM, "ALBUM" },     { SF_STR_LICENSE, "LICENSE" },     { SF_STR_TRACKNUMBER, "TRACKNUMBER" },
        { SF_STR_GENRE, "GENRE" },
    };
    TagSet tags;
    for (const auto& [type, text] : strings)
        for (const auto& [t, key] : names)
            if (t == type)
                tags.text[key] = { text };
    return tags;
}

std::vector<HeaderChunk> tagChunks (const TagSet& tags, TagContainer container)
{
    std::vector<HeaderChunk> chunks;
    if (tags.empty())
        return chunks;
    const auto text = textOutsideXiph (tags);

    // The native text fields take what they have names for; an ID3v2 chunk the frames the source
    // had, and whatever the native fields cannot hold.
    std::set<std::string> held;
    if (container == TagContainer::riffWave)
    {
        TagLib::RIFF::Info::Tag info;
        for (const auto& [key, values] : text)
        {
            std::string id;
            for (const auto& [infoId, name] : kInfoFields)
                if (key == name)
                    id = infoId;
            if (id.empty() && key.rfind (kInfoPrefix, 0) == 0 && key.size() == std::string (kInfoPrefix).size() + 4)
                id = key.substr (std::string (kInfoPrefix).size());
            if (id.empty() || values.empty())
                continue;
            info.setFieldText (bytesOf (id), toTagLib (values.front()));
            held.insert (key);
        }
        if (const auto rendered = info.render(); ! rendered.isEmpty())
            chunks.push_back ({ "LIST", stringOf (rendered) });
    }
    else if (container == TagContainer::aiff)
    {
        for (const auto& [id, key] : kAiffTextChunks)
            if (const auto found = text.find (key); found != text.end())
            {
                for (const auto& value : found->second)
                    chunks.push_back ({ id, value }); // the text as it is, no NUL added
                held.insert (key);
            }
    }
    else
        return chunks;

    const bool rest = ! tags.id3Frames.empty() || ! tags.pictures.empty()
                      || std::any_of (text.begin(), text.end(), [&] (const auto& t) { return held.count (t.first) == 0; });
    if (rest)
    {
        TagLib::ID3v2::Tag id3;
        fillId3v2 (id3, tags, tags.id3Frames.empty() ? held : std::set<std::string>());
        if (! id3.isEmpty())
            chunks.push_back ({ container == TagContainer::riffWave ? "id3 " : "ID3 ", stringOf (id3.render()) });
    }
    return chunks;
}

void writeTagsInto (const fs::path& file, const std::string& shownAs, int format, const TagSet& tags)
{
    // WAV and AIFF took their tags as header chunks.
    const auto container = tagContainerOf (format);
    if (tags.empty() || (container != TagContainer::id3v2 && container != TagContainer::xiph))
        return;
    editTags (file, shownAs, format,
              Overloaded { [&] (TagLib::ID3v2::Tag& tag) { fillId3v2 (tag, tags); },
                           [&] (TagLib::Ogg::XiphComment& comment, TagLib::FLAC::File* flac)
                           {
                               comment.setProperties (propertyMapOf (tags.text));
                               for (const auto& p : tags.pictures)
                                   if (flac != nullptr)
                                       flac->addPicture (flacPicture (p)); // FLAC's own picture blocks
                                   else
                                       comment.addPicture (flacPicture (p));
                           } });
}

std::string tagsNotHeld (const TagSet& tags, int format)
{
    if (tagContainerOf (format) != TagContainer::xiph || tags.id3Only.empty())
        return {};
    std::string frames;
    for (const auto& id : tags.id3Only)
        frames += (frames.empty() ? "" : ", ") + id;
    return "ID3v2 frames " + frames;
}

std::string writeGainTags (const fs::path& file, const std::string& shownAs, int format, GainTags kind, double integratedLufs,
                           double truePeakDbtp, bool album)
{
    if (! std::isfinite (integratedLufs))
        return shownAs + ": silent, so no gain tags are written";
    // Opus players read the R128 gain; its convention is not to carry ReplayGain.
    const bool opus = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
    if (! replaceLoudnessTags (file, shownAs, tagFormatOf (file, format), gainFields (kind, opus, album, integratedLufs, truePeakDbtp),
                               album ? Supersedes::albumTags : Supersedes::everyLoudnessTag))
        return shownAs + ": its format holds no gain tags (TagLib does not write RF64, a WAV beyond 4 GB); none are written";
    if (opus && kind == GainTags::replayGain && ! album)
        return shownAs + ": Opus carries the R128 gain (against -23 LUFS), not ReplayGain; R128_TRACK_GAIN is written";
    return {};
}
} // namespace kz::cli
