#pragma once

#include "cli/EnginePass.h"
#include "cli/Measure.h"
#include "cli/Progress.h"
#include "cli/SafeOutput.h"
#include "cli/Settings.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz::cli
{
// What a render did: IN and OUT as measured, the settings it ran with, the engine pass written
// into OUT, and how the target was met.
struct RenderResult
{
    Measurement in;  // IN as read
    Measurement out; // OUT as written (a lossy OUT decoded again), gated with IN's speech
    // As rendered: settings.targetLufs is the dialogue's target when anchored on it, else the
    // programme's.
    Settings settings;
    Pass pass; // the pass written into OUT: the rider's gain range, the limiter, the history, the rider target, the static gain

    // Linear mode: the gain the target asked for, and whether the limiting bound held the gain
    // short of it.
    double wantedGainDb = 0.0;
    bool gainAtBound = false;

    // With exact: the passes run through the engine for the search.
    int passes = 1;
    bool reachedTarget = true;
    bool outputDecoded = false; // a lossy OUT measured as written, decoded again
    // Whether the target was the dialogue's loudness (settings.anchor, and enough speech in IN).
    bool anchoredOnDialogue = false;
    // Level mode: the gain planned for the whole file (pass.inputGainDb is --exact's offset of it).
    std::optional<level::LevelPlan> plan;

    // A lossy OUT with true peak: the engine's ceiling the file was finally rendered with, the
    // renders that took, and the decoded true peak of the first and of the last.
    struct EncodedPeak
    {
        float ceilingDb = 0.0f;
        int renders = 1;
        double firstDbtp = 0.0, lastDbtp = 0.0;
    };
    std::optional<EncodedPeak> encodedPeak;

    // One line each about what OUT could not take from IN, for the user.
    std::vector<std::string> notes;

    // The rendered audio under its temporary name until commit() renames it to the output.
    std::shared_ptr<TempFile> pending;
    void commit();

    // The loudness the target is for: OUT's dialogue when anchored on it, else OUT's integrated.
    double anchoredLufs() const
    {
        return anchoredOnDialogue && out.dialogue ? out.dialogue->dialogueLufs : out.loudness.integratedLufs;
    }
    double seconds() const { return in.seconds(); }
    bool tooShortToMeasure() const { return in.tooShortToMeasure(); }
};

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

// The work a render into out with these settings is expected to take, for the progress line.
WorkPlan renderPlan (const Settings& settings, const std::filesystem::path& out);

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

// Checks that OUT may be written for IN: a supported extension and --bits, a format that holds IN's
// channels in their order, not IN itself, a folder that exists and can be written. Throws Failure
// naming OUT.
void checkOutputFor (const std::filesystem::path& in, const std::filesystem::path& out, int bits = 0);
} // namespace kz::cli
