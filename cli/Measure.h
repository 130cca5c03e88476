#pragma once

#include "cli/ChannelLayout.h"
#include "cli/Dialogue.h"
#include "cli/Meter.h"
#include "cli/Progress.h"
#include "level/LevelPlan.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz::cli
{
class InputAudio;

// A file as measured: what measure reports, and each side of a render (OUT keeps IN's rate, its
// channels with their roles, and its length).
struct Measurement
{
    std::string name; // as messages and reports name the file
    double sampleRate = 0.0;
    int channels = 0;
    ChannelLayout layout;
    std::int64_t frames = 0; // -1 while a pipe's length is unknown
    LoudnessStats loudness;
    std::optional<DialogueStats> dialogue; // where asked for
    std::vector<std::string> notes;         // about the file as read, a line each (its damaged tags dropped)

    // Shorter than one 400 ms gating block: no loudness to measure.
    static constexpr double kShortestMeasurableSeconds = 0.4;
    double seconds() const { return sampleRate > 0.0 ? (double) frames / sampleRate : 0.0; }
    bool tooShortToMeasure() const { return seconds() < kShortestMeasurableSeconds; }
};

// The name and format of an open file, before it is measured.
Measurement describe (const InputAudio& input);

// Measures audio from where it stands to its end through the meter every render's output goes
// through (Meter). With findSpeech, its speech is found (each 100 ms block's flag into
// speechFound, when given) and its dialogue measured; with gateWith, its dialogue is gated by
// speech found before, in audio of the same timing (a render's output). With findSpeech and
// blocksKept, each 100 ms block's power, speech flag and sample peak are kept there for the
// leveller's plan. With keepMeter, the meter is handed back (for an album's loudness:
// Meter::integratedLufsOf).
Measurement measureAudio (InputAudio& input, const ProgressCallback& progress = {}, bool findSpeech = false,
                          const std::vector<bool>* gateWith = nullptr, std::vector<bool>* speechFound = nullptr,
                          level::LevelAnalysis* blocksKept = nullptr, std::unique_ptr<Meter>* keepMeter = nullptr);

// measure: a file as it is (a mono file as on two speakers with dualMono), its dialogue too with
// dialogue. Throws Failure naming the file.
Measurement measureFile (const std::filesystem::path& in, const ProgressCallback& progress = {}, bool dualMono = false,
                         bool dialogue = false, std::unique_ptr<Meter>* keepMeter = nullptr);

// A file measured whole by a meter that is handed back, for a loudness over several files (an
// album's: Meter::integratedLufsOf). Throws Failure naming the file.
std::unique_ptr<Meter> meterOf (const std::filesystem::path& file, bool dualMono, Measures what, const ProgressCallback& progress = {});

// The length of an audio file in seconds, or 0 when it cannot be read (or is standard input).
double durationOf (const std::filesystem::path& file);
} // namespace kz::cli
