#pragma once

#include "cli/Meter.h"

#include <filesystem>
#include <string>

namespace kz::cli
{
// A WAV's broadcast extension ("bext" chunk, EBU Tech 3285) as OUT carries it: IN's description,
// originator, origination date and time, time reference and UMID (OUT keeps IN's timing), as
// version 2, whose loudness fields are written from OUT's own measurement once it is known; IN's
// coding history (any length) followed by a line for OUT's real format. With IN's chunk empty, a
// new extension with kz-loudness as originator and the current date and time.
// bits: OUT's 16 or 24 (PCM) or 32 (float).
std::string broadcastChunkFor (const std::string& inputChunk, double sampleRate, int channels, int bits);

// The coding history line that describes OUT ("A=PCM,F=48000,W=32,M=stereo,T=IEEE float;kz-loudness 1.0.0").
std::string codingHistoryLine (double sampleRate, int channels, int bits);

// A loudness field's value: hundredths, 0x7FFF where not measured (not finite).
short broadcastLoudnessField (double value);

// Writes OUT's loudness (integrated, range, highest true peak, momentary and short-term loudness)
// into the bext chunk of the complete WAV or RF64 file. Throws Failure naming shownAs.
void writeBroadcastLoudness (const std::filesystem::path& file, const std::string& shownAs, const LoudnessStats& measured);
} // namespace kz::cli
