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
        { "podcast", "podcast and spoken word", -16.0, 1.0, -1.0, Mode::ride },
        { "streaming", "music streaming", -14.0, 1.0, -1.0, Mode::linear },
    };
    return all;
}

const char* modeName (Mode mode) { return mode == Mode::linear ? "linear" : "ride"; }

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

Verdict check (const Preset& preset, const LoudnessStats& stats, bool tooShort)
{
    Verdict v;
    // The loudness is compared as measured; the table shows it to a tenth.
    const auto loudnessOk = [&] (double lufs) { return std::abs (lufs - preset.targetLufs) <= preset.toleranceLu + 1e-9; };
    const auto truePeakOk = [&] (double dbtp) { return dbtp <= preset.maxTruePeakDbtp + 1e-9; };
    v.loudnessOk = ! tooShort && std::isfinite (stats.integratedLufs) && loudnessOk (stats.integratedLufs);
    v.truePeakOk = truePeakOk (stats.truePeakDbtp);

    char text[256];
    std::string reason;
    if (tooShort)
        reason = "too short to measure (a loudness needs at least 0.4 s)";
    else if (! std::isfinite (stats.integratedLufs))
        reason = "silent (no block above the -70 LUFS gate)";
    else if (! v.loudnessOk)
    {
        std::snprintf (text, sizeof (text), "integrated %s LUFS is outside %.1f ± %.1f LU",
                       failingValue (stats.integratedLufs, [&] (double lufs) { return ! loudnessOk (lufs); }).c_str(), preset.targetLufs,
                       preset.toleranceLu);
        reason = text;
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

std::string presetTable()
{
    std::ostringstream out;
    char line[256];
    std::snprintf (line, sizeof (line), "%-10s  %-26s  %-17s  %-13s  %-17s  %s\n", "preset", "delivery", "loudness", "max true peak", "ceiling", "mode");
    out << line;
    for (const auto& p : presets())
    {
        char loudness[64], peak[32], ceiling[48];
        std::snprintf (loudness, sizeof (loudness), "%.0f ± %.1f LUFS", p.targetLufs, p.toleranceLu);
        std::snprintf (peak, sizeof (peak), "%.0f dBTP", p.maxTruePeakDbtp);
        std::snprintf (ceiling, sizeof (ceiling), "%.0f dB, true peak", p.maxTruePeakDbtp);
        std::snprintf (line, sizeof (line), "%-10s  %-26s  %-18s  %-13s  %-17s  %s\n", p.name.c_str(), p.description.c_str(), loudness, peak,
                       ceiling, modeName (p.mode));
        out << line;
    }
    return out.str();
}
} // namespace kz::cli
