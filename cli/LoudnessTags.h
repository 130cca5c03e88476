#pragma once

#include "cli/Tags.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Loudness tags of every flavour a format carries: Vorbis comments (FLAC, Ogg Vorbis, Opus),
// ID3v2 user text frames (MP3, and the ID3 chunk of WAV and AIFF), APEv2 in MP3 and MP4 freeform
// atoms. Writing replaces every earlier loudness tag the new ones supersede, keeping every other
// tag in its place.
namespace kz::cli
{
// REPLAYGAIN_* and R128_*, in any case, as a Vorbis comment's name, an ID3v2 user text frame's
// description, an APE item's key or an MP4 freeform atom's name.
bool isLoudnessTagName (std::string_view name);
bool isAlbumLoudnessTagName (std::string_view name);

// What describes the audio of the file it was measured on and so never travels to a render's OUT:
// the loudness tags, mp3gain's own (MP3GAIN_*) and iTunes' Sound Check (iTunNORM); as an ID3v2
// frame, relative volume (RVA2, RVAD, XRVA) and the old ReplayGain frame (RGAD).
bool describesItsAudio (std::string_view name);
bool isLoudnessFrameId (std::string_view frameId);

struct LoudnessField
{
    std::string name, value; // "REPLAYGAIN_TRACK_GAIN", "-3.41 dB"
};
using LoudnessFields = std::vector<LoudnessField>;

// The fields for a track's (or with album, an album's) integrated loudness and true peak:
// ReplayGain 2.0's gain against -18 LUFS to 0.01 dB and peak as a linear factor, or the R128 gain
// (Q7.8 against -23 LUFS), which Opus always takes.
LoudnessFields gainFields (GainTags kind, bool opus, bool album, double integratedLufs, double truePeakDbtp);

// What new loudness tags supersede: every earlier one (a track's tags: the audio was measured
// anew, and album tags from another set must not stay), or the album's alone (album tags added
// beside the track's just written).
enum class Supersedes
{
    everyLoudnessTag,
    albumTags
};

// The containers loudness tags go into, as the file's content says.
enum class TagFormat
{
    none,
    flac,
    oggVorbis,
    opus,
    mp3,
    wave,
    rf64, // TagLib does not write it
    aiff,
    mp4
};

// The tag format of a file libsndfile opened as sndfileFormat (SF_FORMAT_*), or of one it does not
// open (sndfileFormat 0) by its first bytes (an MP4 container).
TagFormat tagFormatOf (const std::filesystem::path& file, int sndfileFormat);
const char* tagFormatName (TagFormat format);

// Removes from a complete file, in place, every loudness tag of every flavour its format carries
// that the fields supersede, then writes the fields: where the first removed one stood in a Vorbis
// comment, at the end of the ID3v2 tag or MP4 item list. Every other tag stays as it was, in its
// order (Vorbis comments and APEv2 items edited as their bytes; TagLib keeps ID3v2 frames in their
// order and saves the tag in its own version, 2.3 or 2.4). New tags go into the Vorbis comment,
// ID3v2 or MP4 atoms; APEv2 only loses its loudness items (an empty APE tag is removed). False for
// a format that holds none (RF64). Throws Failure naming shownAs.
bool replaceLoudnessTags (const std::filesystem::path& file, const std::string& shownAs, TagFormat format, const LoudnessFields& fields,
                          Supersedes what);

// A loudness tag as a file holds it, for checking what the file claims.
struct LoudnessTag
{
    std::string where; // "Vorbis comment", "ID3v2", "APEv2", "MP4"
    std::string name, value;
};
std::vector<LoudnessTag> readLoudnessTags (const std::filesystem::path& file, TagFormat format);
} // namespace kz::cli
