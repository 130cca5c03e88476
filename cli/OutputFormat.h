#pragma once

#include "cli/ChannelLayout.h"

#include <filesystem>
#include <string>

namespace kz::cli
{
// An output format chosen by OUT's extension and --bits.
struct OutputFormat
{
    int sndfileFormat = 0;
    std::string name;   // "WAV", "FLAC", ...
    int bits = 0;       // 16, 24 or 32 (float) for the PCM formats; 0 for the lossy ones
    bool lossy = false; // Ogg Vorbis, Opus, MP3: the encoder moves peaks, so OUT is measured as written
    double compressionLevel = -1.0; // libsndfile's 0 (best) ... 1, or -1 to leave it
};

constexpr int kDefaultBits = 0; // each format's own default
OutputFormat outputFormatFor (const std::filesystem::path& file, int bits = kDefaultBits); // throws Failure

// Checks that OUT in this format can take IN's channels as they are: MP3 holds mono and stereo
// only; FLAC, Ogg Vorbis and Opus hold their channels in their own order, which IN must already
// have. Throws Failure naming OUT (shownOut) otherwise.
void checkChannelsFit (const ChannelLayout& in, const OutputFormat& out, const std::string& shownOut);

// The same for a file IN (nothing for standard input, which is checked once open), read only for
// its header.
void checkChannelsFit (const std::filesystem::path& in, const std::filesystem::path& out, const OutputFormat& format);
} // namespace kz::cli
