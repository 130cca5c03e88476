#pragma once

#include "cli/Tags.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kz::cli
{
// Where a chunk's data starts in a complete WAV or RF64 file, for chunks before the audio; nothing
// when the file has none before its data chunk.
std::optional<std::int64_t> waveChunkBeforeData (const std::filesystem::path& file, const std::string& id);

// Appends chunks after the audio of a complete WAV, RF64 or AIFF file, each at its exact size
// (libsndfile writes its chunks before the audio, rounded up to 4 bytes, and its own reader does not
// take every chunk there), keeping the file's size fields right. Throws Failure naming shownAs.
void appendChunks (const std::filesystem::path& file, const std::string& shownAs, const std::vector<HeaderChunk>& chunks);
} // namespace kz::cli
