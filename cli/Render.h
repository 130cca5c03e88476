#pragma once

#include "cli/Dialogue.h"
#include "cli/EnginePass.h"
#include "cli/Meter.h"
#include "cli/Progress.h"
#include "cli/SafeOutput.h"
#include "cli/Settings.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Parameters.h"

namespace kz::cli
{
struct RenderResult
{
    std::string inputName, outputName; // as messages and reports name them
    double sampleRate = 0.0;
    int channels = 0;
    ChannelLayout layout; // IN's, which OUT keeps
    std::int64_t frames = 0;
    Settings settings;

    LoudnessStats in, out;
    float gainMinDb = 0.0f, gainMaxDb = 0.0f; // the rider's gain range used
    double limiterSeconds = 0.0;              // time the limiter reduced the gain by more than 0.2 dB
    float limiterDeepestDb = 0.0f;            // the limiter's deepest reduction (in history ticks)
    History history;

    // Linear mode: the static gain applied, the one the target asked for, and whether the limiting
    // bound stopped it short of that.
    double staticGainDb = 0.0, wantedGainDb = 0.0;
    bool gainAtBound = false;

    // One line each about what OUT could not take from IN, for the user.
    std::vector<std::string> notes;

    // With exact: the search passes run through the engine and the rider target of the one kept.
    int passes = 1;
    float riderTargetLufs = kParameters[kTarget].defaultValue;
    bool reachedTarget = true;
    bool outputDecoded = false; // a lossy OUT measured as written, decoded again

    // A lossy OUT with true peak: the engine's ceiling the file was finally rendered with, the
    // renders that took, and the decoded true peak of the first and of the last.
    struct EncodedPeak
    {
        float ceilingDb = 0.0f;
        int renders = 1;
        double firstDbtp = 0.0, lastDbtp = 0.0;
    };
    std::optional<EncodedPeak> encodedPeak;

    // With settings.dialogue: the dialogue-gated loudness of IN and of OUT (gated with IN's speech).
    std::optional<DialogueStats> inDialogue, outDialogue;
    // Whether the target was the dialogue's loudness (settings.anchor, and enough speech in IN);
    // settings.targetLufs is then the dialogue's target, else the programme's.
    bool anchoredOnDialogue = false;
    // The loudness the target is for: OUT's dialogue when anchored on it, else OUT's integrated.
    double anchoredLufs() const
    {
        return anchoredOnDialogue && outDialogue ? outDialogue->dialogueLufs : out.integratedLufs;
    }

    // The rendered audio under its temporary name until commit() renames it to the output.
    std::shared_ptr<TempFile> pending;
    void commit();

    double seconds() const { return sampleRate > 0.0 ? (double) frames / sampleRate : 0.0; }
    bool tooShortToMeasure() const { return seconds() < Settings::kShortestMeasurableSeconds; }
};

// The length of an audio file in seconds, or 0 when it cannot be read (or is standard input).
double durationOf (const std::filesystem::path& file);

// Renders IN into OUT through the loudness engine, block by block as a host plays it, and aligned as a
// host's delay compensation aligns it: OUT has IN's length and timing in both limiter modes. With
// exact, searches for the rider target that brings the output within 0.1 LU of the target (at most
// four passes that measure only the output's integrated loudness, each keeping its output in a
// temporary file), then writes the closest pass's output into OUT with the full report. Writes only
// complete files (under temporary names until done). A lossy OUT is measured as written. With
// exact, standard input is first kept whole in a temporary file, as the passes read it again;
// messages still name it standard input. Throws Failure naming the file on any problem, a library's
// own exception included.
RenderResult renderFile (const std::filesystem::path& in, const std::filesystem::path& out, const Settings& settings,
                         const ProgressCallback& progress = {});

// The report of a file as it is (a mono file as on two speakers with dualMono), with its
// dialogue-gated loudness when dialogue. Throws Failure naming the file.
RenderResult measureFile (const std::filesystem::path& in, const ProgressCallback& progress = {}, bool dualMono = false,
                          bool dialogue = false);

// The gain that brings a file (or an album) of this loudness and peak to the target in linear
// mode, and whether the limiting bound holds it short: at most the gain that asks the limiter for
// maxLimitingDb at the peak (a true peak with truePeak). No gain for silence.
struct LinearGain
{
    double gainDb = 0.0, wantedDb = 0.0;
    double boundDb = 0.0; // the highest gain the bound allows
    bool atBound = false;
};
LinearGain linearGainFor (double integratedLufs, double peakDb, const Settings& settings);

// Writes the loudness tags (track, or album with album) into a complete file in place, from its
// integrated loudness and true peak; Opus takes the R128 gain in place of ReplayGain. Returns a
// note when the format holds no such tags, else empty. Throws Failure naming shownAs.
// measure --tags: writes the loudness tags for these measurements into an existing file without
// touching its audio, replacing it whole (a copy written beside it, tagged, flushed and renamed
// over it). Returns a note when its format holds no such tags. Throws Failure naming the file.
std::string tagInPlace (const std::filesystem::path& file, GainTags kind, const LoudnessStats& measured);

std::string writeGainTags (const std::filesystem::path& file, const std::string& shownAs, int sndfileFormat, GainTags kind,
                           double integratedLufs, double truePeakDbtp, bool album = false);

// Checks that OUT may be written for IN: a supported extension and --bits, a format that holds IN's
// channels in their order, not IN itself, a folder that exists and can be written. Throws Failure
// naming OUT.
void checkOutputFor (const std::filesystem::path& in, const std::filesystem::path& out, int bits = 0);
} // namespace kz::cli
