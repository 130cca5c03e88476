#pragma once

// Files of a music library made in the tests from real recordings (frozen-bubble-data's music,
// asterisk-core-sounds-en-wav's speech) with Debian's own encoders (flac, lame, opusenc), and
// tags read back with the tools that wrote them, independently of kz-loudness.
#include "CliFixture.h"

#include <cstdio>
#include <sndfile.h>
#include <string>
#include <vector>

namespace kz::test
{
inline const std::string kMusic = "/usr/share/games/frozen-bubble/snd/";
inline const std::string kSpeech = "/usr/share/asterisk/sounds/en_US_f_Allison/";

// Runs a shell command; its standard output, and whether it exited with 0.
struct Shell
{
    bool ok = false;
    std::string out;
};

inline Shell shell (const std::string& command)
{
    Shell s;
    if (FILE* p = ::popen ((command + " 2>/dev/null").c_str(), "r"))
    {
        char buffer[4096];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), p)) > 0;)
            s.out.append (buffer, n);
        s.ok = ::pclose (p) == 0;
    }
    return s;
}

inline std::string shellQuoted (const fs::path& p) { return "'" + p.string() + "'"; }

inline bool haveTools (const std::vector<std::string>& tools)
{
    for (const auto& t : tools)
        if (! shell ("command -v " + t).ok)
            return false;
    return true;
}

// seconds of a recording from start, as 16-bit stereo PCM at rate (a mono recording on both
// channels, resampled by repeating or dropping frames: only the audio's realism matters here).
inline bool writeClip (const fs::path& wav, const std::string& recording, double start, double seconds, int rate = 44100)
{
    SF_INFO info {};
    SNDFILE* in = sf_open (recording.c_str(), SFM_READ, &info);
    if (in == nullptr)
        return false;
    sf_seek (in, (sf_count_t) (start * info.samplerate), SEEK_SET);
    const auto frames = (sf_count_t) (seconds * info.samplerate);
    std::vector<float> read ((size_t) (frames * info.channels));
    const auto got = sf_readf_float (in, read.data(), frames);
    sf_close (in);
    const int out = (int) (seconds * rate);
    AudioBuffer audio (2, out);
    for (int i = 0; i < out; ++i)
    {
        const auto at = (sf_count_t) ((double) i * info.samplerate / rate);
        for (int c = 0; c < 2; ++c)
            audio.channel (c)[i] = at < got ? read[(size_t) (at * info.channels + std::min (c, info.channels - 1))] : 0.0f;
    }
    return got > 0 && writeAudio (wav, audio, rate, 16);
}

// A file's Vorbis comments in their order, as metaflac prints them (FLAC).
inline std::vector<std::string> flacComments (const fs::path& flac)
{
    std::vector<std::string> lines;
    const auto text = shell ("metaflac --export-tags-to=- " + shellQuoted (flac)).out;
    for (size_t at = 0; at < text.size();)
    {
        const auto end = text.find ('\n', at);
        lines.push_back (text.substr (at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The decoded audio of a lossy file by its own format's decoder (lame, opusdec), as bytes.
inline std::string decodedBy (const std::string& decoder, const fs::path& file)
{
    const auto wav = file.string() + ".decoded.wav";
    const auto ok = shell (decoder + " " + shellQuoted (file) + " " + shellQuoted (wav)).ok;
    const auto bytes = ok ? readText (wav) : std::string();
    fs::remove (wav);
    return bytes;
}
// An APEv2 tag (with a header) appended to a file, its items in the order given: TagLib would sort them.
inline bool appendApeTag (const fs::path& file, const std::vector<std::pair<std::string, std::string>>& items)
{
    const auto le32 = [] (std::uint32_t v) { return std::string { (char) (v & 0xff), (char) ((v >> 8) & 0xff), (char) ((v >> 16) & 0xff), (char) (v >> 24) }; };
    std::string bytes;
    for (const auto& [key, value] : items)
        bytes += le32 ((std::uint32_t) value.size()) + le32 (0) + key + std::string (1, '\0') + value;
    const auto part = [&] (std::uint32_t flags)
    { return "APETAGEX" + le32 (2000) + le32 ((std::uint32_t) bytes.size() + 32) + le32 ((std::uint32_t) items.size()) + le32 (flags) + std::string (8, '\0'); };
    return writeText (file, readText (file) + part (0xa0000000u) + bytes + part (0x80000000u));
}
} // namespace kz::test
