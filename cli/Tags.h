#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kz::cli
{
// Loudness tags written into OUT from its own measurement: ReplayGain 2.0 (against -18 LUFS, with
// the true peak) or the R128 gain (Q7.8 against -23 LUFS, as Opus files carry it).
enum class GainTags
{
    none,
    replayGain,
    r128
};

// An embedded picture (cover art, ...) as ID3v2's APIC frames and FLAC's picture blocks hold it.
struct TagPicture
{
    int type = 3; // 3: front cover
    std::string mimeType, description;
    std::string data; // the image file's bytes
    int width = 0, height = 0, colourDepth = 0, indexedColours = 0;
};

// Every text tag and picture of a file, as TagLib reads them. Text is UTF-8, under TagLib's common
// property names (TITLE, ARTIST, COMMENT, COPYRIGHT, ...), a name per field; a RIFF INFO field
// without a common name keeps its id as "RIFF_INFO_<id>".
struct TagSet
{
    std::map<std::string, std::vector<std::string>> text;
    std::vector<TagPicture> pictures;
    // An ID3v2 tag's frames as they were (rendered as ID3v2.4 frames), so that a format holding
    // ID3v2 gets every frame, those without a common name included.
    std::vector<std::string> id3Frames;
    // ID3v2 frames that a format without ID3v2 cannot hold (private data, play counters, ...).
    std::vector<std::string> id3Only;
    // TagLib found the file's tags damaged (the file as it parses it is invalid): none are read.
    bool damaged = false;

    bool empty() const { return text.empty() && pictures.empty() && id3Frames.empty(); }
};

// The containers that tags are written into.
enum class TagContainer
{
    none,
    riffWave, // RIFF INFO and an "id3 " chunk
    aiff,     // text chunks and an "ID3 " chunk
    id3v2,    // MP3
    xiph      // FLAC, Ogg Vorbis, Opus: Vorbis comments and picture blocks
};

// The container of a libsndfile format (SF_FORMAT_*).
TagContainer tagContainerOf (int sndfileFormat);

// A file's tags and pictures, read with TagLib as the format (libsndfile's SF_FORMAT_*) says; AIFF
// text chunks (NAME, AUTH, "(c) ", ANNO) come from aiffTextChunks as the file holds them. Empty
// for what TagLib cannot read; empty and marked damaged where TagLib finds the file's tags damaged.
TagSet readTags (const std::filesystem::path& file, int sndfileFormat,
                 const std::vector<std::pair<std::string, std::string>>& aiffTextChunks = {});

// Tags from libsndfile's strings (SF_STR_*), for a stream TagLib cannot open.
TagSet tagsFromStrings (const std::vector<std::pair<int, std::string>>& strings);

// A chunk of a WAV or AIFF header: its four-character id and its bytes.
struct HeaderChunk
{
    std::string id, data;
};

// The header chunks that carry tags into a WAV (RIFF INFO, "id3 ") or an AIFF (NAME, AUTH, "(c) ",
// ANNO, "ID3 "): written before the audio.
std::vector<HeaderChunk> tagChunks (const TagSet& tags, TagContainer container);

// Writes tags into a complete FLAC, Ogg Vorbis, Opus or MP3 file (libsndfile's SF_FORMAT_*) in
// place; WAV and AIFF take theirs as header chunks. Throws Failure naming shownAs.
void writeTagsInto (const std::filesystem::path& file, const std::string& shownAs, int sndfileFormat, const TagSet& tags);

// What of tags a format cannot hold, as a phrase for a note ("ID3v2 frames PRIV, POPM"), or empty.
std::string tagsNotHeld (const TagSet& tags, int sndfileFormat);

// Writes the loudness tags (track, or album with album) into a complete file in place, from its
// integrated loudness and true peak, in place of every earlier loudness tag they supersede (see
// replaceLoudnessTags); Opus takes the R128 gain in place of ReplayGain. Returns a note when the
// format holds no such tags, or the file is silent, else empty. Throws Failure naming shownAs.
std::string writeGainTags (const std::filesystem::path& file, const std::string& shownAs, int sndfileFormat, GainTags kind,
                           double integratedLufs, double truePeakDbtp, bool album = false);

} // namespace kz::cli
