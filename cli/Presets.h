#pragma once

#include "cli/Meter.h"
#include "cli/Dialogue.h"
#include "cli/Measure.h"
#include "cli/Settings.h"

#include <optional>
#include <string>
#include <vector>

namespace kz::cli
{
// A delivery standard: the integrated loudness it asks for, within what tolerance, and the highest
// true peak it allows.
struct Preset
{
    std::string name;        // as typed after --preset and --check
    std::string description; // the standard or the delivery it stands for
    double targetLufs;
    double toleranceLu;      // integrated loudness within target ± this complies
    double maxTruePeakDbtp; // a render with the preset sets the ceiling here, with --true-peak
    // Linear where the target sits far below full scale or the material is finished music (the
    // mix stays as it was made); level for spoken word, whose levels vary from voice to voice.
    Mode mode;
    // The target is the dialogue's loudness (dialogue-gated); a programme whose dialogue is
    // DialogueStats::kLeastShare of it or less is held to fewSpeechTargetLufs over the whole programme.
    bool dialogueGated = false;
    double fewSpeechTargetLufs = 0.0;
    // The rider's settings where the preset chooses them; otherwise the parameters' defaults.
    std::optional<float> speedSeconds {}, rangeDb {};
};

// "ride", "linear" or "level".
const char* modeName (Mode mode);

const std::vector<Preset>& presets();

// The preset of that name, or nullptr.
const Preset* findPreset (const std::string& name);

// "ebu-r128, atsc-a85, ..." for help texts and messages.
std::string presetNames();

// Whether measured audio complies with a preset, and why not.
struct Verdict
{
    bool loudnessOk = false, truePeakOk = false;
    bool complies() const { return loudnessOk && truePeakOk; }
    std::string reason; // empty when it complies
};

// tooShort: the audio is shorter than one 400 ms gating block, so it has no loudness to check.
// dialogue: the audio's dialogue-gated loudness, which a dialogue-gated preset checks.
Verdict check (const Preset& preset, const LoudnessStats& stats, bool tooShort, const DialogueStats* dialogue = nullptr);

// The same for a file as measured (measure's, or a render's OUT).
Verdict checkOf (const Measurement& measured, const Preset& preset);

// The table that `kz-loudness presets` prints.
std::string presetTable();
} // namespace kz::cli
