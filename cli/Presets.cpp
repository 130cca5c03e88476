#include "cli/Presets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kz::cli
{
const std::vector<Preset>& presets()
{
    // Tolerances as the standards state them: EBU R 128 ±0.5 LU for file-based programmes where the
    // target can be met (±1 LU for live); ATSC A/85 ±2 dB around -24 LKFS; the spoken-word and music
    // streaming figures as the large podcast and music platforms publish them (±1 LU).
    static const std::vector<Preset> all {
        { "ebu-r128", "EBU R 128 broadcast", -23.0, 0.5, -1.0, Mode::linear },
        { "atsc-a85", "ATSC A/85 broadcast (US)", -24.0, 2.0, -2.0, Mode::linear },
        // Speech is levelled: every talker at the target from the first syllable, music slowly.
        // With --mode ride, the rider's 2 s speed: the slowest that brings a speaker 8 LU off the
        // target to within 2 LU of it in the first 5 s of their turn, even right after a loud one
        // (the rider holds for 4 s after a drop). At 3 s such a turn still sits 3 to 5 LU low.
        { "podcast", "podcast and spoken word", -16.0, 1.0, -1.0, Mode::level, false, 0.0, 2.0f },
        { "streaming", "music streaming", -14.0, 1.0, -1.0, Mode::linear },
        // Drama and documentary for streaming services: the dialogue at -27 LUFS, or the whole
        // programme at -24 LUFS when 15 % of it or less is dialogue.
        { "dialogue", "dialogue-led programmes", -27.0, 2.0, -2.0, Mode::linear, true, -24.0 },
    };
    return all;
}

const char* modeName (Mode mode) { return mode == Mode::linear ? "linear" : mode == Mode::level ? "level" : "ride"; }

const Preset* findPreset (const std::string& name)
{
    for (const auto& p : presets())
        if (p.name == name)
            return &p;
    return nullptr;
}

std::string presetNames()
{
    std::string names;
    for (const auto& p : presets())
        names += (names.empty() ? "" : ", ") + p.name;
    return names;
}

namespace
{
// A value that failed a check, with as many decimals (one at least) as it takes for the number
// shown to fail it too: -22.49999 against -23 ± 0.5 is not shown as -22.5.
template <typename Fails>
std::string failingValue (double value, Fails fails)
{
    char text[64];
    for (int decimals = 1; decimals <= 12; ++decimals)
    {
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        if (fails (std::strtod (text, nullptr)))
            break;
    }
    return text;
}
} // namespace

Verdict check (const Preset& preset, const LoudnessStats& stats, bool tooShort, const DialogueStats* dialogue)
{
    Verdict v;
    // A dialogue-gated preset checks the dialogue where there is enough of it, else the programme.
    const bool onDialogue = preset.dialogueGated && dialogue != nullptr && dialogue->enoughSpeech();
    const double measured = onDialogue ? dialogue->dialogueLufs : stats.integratedLufs;
    const double target = preset.dialogueGated && ! onDialogue ? preset.fewSpeechTargetLufs : preset.targetLufs;
    // The loudness is compared as measured; the table shows it to a tenth.
    const auto loudnessOk = [&] (double lufs) { return std::abs (lufs - target) <= preset.toleranceLu + 1e-9; };
    const auto truePeakOk = [&] (double dbtp) { return dbtp <= preset.maxTruePeakDbtp + 1e-9; };
    v.loudnessOk = ! tooShort && std::isfinite (measured) && loudnessOk (measured);
    v.truePeakOk = truePeakOk (stats.truePeakDbtp);

    char text[256];
    std::string reason;
    if (tooShort)
        reason = "too short to measure (a loudness needs at least 0.4 s)";
    else if (! std::isfinite (stats.integratedLufs))
        reason = "silent (no block above the -70 LUFS gate)";
    else if (! v.loudnessOk)
    {
        std::string what = onDialogue ? "dialogue-gated" : "integrated";
        if (preset.dialogueGated && ! onDialogue)
        {
            std::snprintf (text, sizeof (text), "too little dialogue (%.0f %% of the programme), so the whole programme: ",
                           dialogue != nullptr ? 100.0 * dialogue->share : 0.0);
            what = text + what;
        }
        std::snprintf (text, sizeof (text), " %s LUFS is outside %.1f ± %.1f LU",
                       failingValue (measured, [&] (double lufs) { return ! loudnessOk (lufs); }).c_str(), target, preset.toleranceLu);
        reason = what + text;
    }
    if (! v.truePeakOk)
    {
        std::snprintf (text, sizeof (text), "true peak %s dBTP is over %.1f dBTP",
                       failingValue (stats.truePeakDbtp, [&] (double dbtp) { return ! truePeakOk (dbtp); }).c_str(), preset.maxTruePeakDbtp);
        reason += (reason.empty() ? "" : "; ") + std::string (text);
    }
    v.reason = reason;
    return v;
}

Verdict checkOf (const Measurement& m, const Preset& preset)
{
    return check (preset, m.loudness, m.tooShortToMeasure(), m.dialogue ? &*m.dialogue : nullptr);
}

std::string presetTable()
{
    std::ostringstream out;
    char line[256];
    std::snprintf (line, sizeof (line), "%-10s  %-26s  %-17s  %-13s  %-17s  %-6s  %s\n", "preset", "delivery", "loudness", "max true peak", "ceiling", "mode",
                   "rider");
    out << line;
    for (const auto& p : presets())
    {
        char loudness[64], peak[32], ceiling[48];
        std::snprintf (loudness, sizeof (loudness), "%.0f ± %.1f LUFS", p.targetLufs, p.toleranceLu);
        std::snprintf (peak, sizeof (peak), "%.0f dBTP", p.maxTruePeakDbtp);
        std::snprintf (ceiling, sizeof (ceiling), "%.0f dB, true peak", p.maxTruePeakDbtp);
        // The rider's speed and range where it rides: the preset's own, or the parameters' defaults.
        char rider[64] = "-";
        if (p.mode == Mode::ride || p.speedSeconds || p.rangeDb)
            std::snprintf (rider, sizeof (rider), "speed %g s, range ±%g dB%s", (double) p.speedSeconds.value_or (kParameters[kSpeed].defaultValue),
                           (double) p.rangeDb.value_or (kParameters[kRange].defaultValue), p.mode == Mode::ride ? "" : " (--mode ride)");
        std::snprintf (line, sizeof (line), "%-10s  %-26s  %-18s  %-13s  %-17s  %-6s  %s\n", p.name.c_str(), p.description.c_str(), loudness, peak,
                       ceiling, modeName (p.mode), rider);
        out << line;
    }
    for (const auto& p : presets())
        if (p.dialogueGated)
        {
            std::snprintf (line, sizeof (line),
                           "%s: the loudness of the dialogue (dialogue-gated); %.0f LUFS over the whole programme when %.0f %% of it or less is dialogue\n",
                           p.name.c_str(), p.fewSpeechTargetLufs, 100.0 * DialogueStats::kLeastShare);
            out << line;
        }
    return out.str();
}
} // namespace kz::cli
