#pragma once

#include "cli/AudioBuffer.h"

#include <filesystem>
#include <vector>

namespace kz::cli
{
// Generated test and demonstration material: speech-like and music-like passages at chosen
// loudness, with pauses.
struct Passage
{
    enum class Kind
    {
        speech, // a voice: formant-filtered pulses in syllables, words and phrases
        music,  // chords, bass and drums
        pause   // digital silence
    };

    Kind kind;
    double seconds;
    double lufs; // the passage's own integrated loudness (ignored for pauses)
};

// About 105 seconds from -40 to -8 LUFS: a presenter, music, a quiet guest, a hot master, ...
const std::vector<Passage>& demoPassages();

// Stereo audio of the passages in turn at sampleRate; deterministic. Peaks stay below 0 dBFS.
AudioBuffer makeProgramme (const std::vector<Passage>& passages, double sampleRate);

// Writes the demo programme as a 48 kHz stereo 32-bit float WAV (under a temporary name until
// complete). Throws Failure on error.
void writeDemoProgramme (const std::filesystem::path& file);
} // namespace kz::cli
