#pragma once

// Programmes of real recorded speech over real music, written as files for kz-loudness (built by
// the speech tests' own mixer; see tests/speech/Mixes.h).
#include <filesystem>

namespace kz::test
{
struct DialogueMixFile
{
    bool written = false;
    double speechLufs = 0.0;   // the speech stem's loudness (libebur128)
    double dialoguePart = 0.0; // the share of the programme before the music alone
};

// Dialogue (the first `prompts` recorded prompts, with pauses) at -23 LUFS over a music bed speechToMusicLu
// quieter, then 30 s of music alone 4 LU louder than the dialogue, as a 32-bit float stereo WAV.
DialogueMixFile writeDialogueMix (const std::filesystem::path& file, double speechToMusicLu, int rate, int prompts);

// seconds of the music-only passage's recording alone, at its own loudness.
bool writeMusicAlone (const std::filesystem::path& file, double seconds);
} // namespace kz::test
