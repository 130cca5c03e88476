#include "cli/Report.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace kz::cli
{
namespace
{
std::string number (double v, const char* unit)
{
    if (std::isnan (v))
        return "-"; // not measured
    if (! std::isfinite (v))
        return std::string (v < 0 ? "-inf " : "inf ") + unit;
    char text[64];
    std::snprintf (text, sizeof (text), "%.1f %s", v, unit);
    return text;
}

std::string signedDb (double v)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%+.1f", v);
    return text;
}

// Characters, not bytes, of UTF-8 text.
size_t characters (const std::string& s)
{
    return (size_t) std::count_if (s.begin(), s.end(), [] (char c) { return ((unsigned char) c & 0xc0) != 0x80; });
}

std::string padLeft (const std::string& s, size_t width) { return s.size() >= width ? s : std::string (width - s.size(), ' ') + s; }
std::string padRight (const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string (width - s.size(), ' '); }

std::string duration (double seconds)
{
    const int tenths = (int) std::lround (seconds * 10.0);
    char text[32];
    std::snprintf (text, sizeof (text), "%d:%02d.%d", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// Full precision: the table rounds, the JSON is for programs.
nlohmann::json finite (double v) { return std::isfinite (v) ? nlohmann::json (v) : nlohmann::json(); }

nlohmann::json statsJson (const LoudnessStats& s)
{
    return { { "integrated_lufs", finite (s.integratedLufs) },     { "loudness_range_lu", finite (s.rangeLu) },
             { "max_short_term_lufs", finite (s.maxShortTermLufs) }, { "max_momentary_lufs", finite (s.maxMomentaryLufs) },
             { "sample_peak_dbfs", finite (s.samplePeakDbfs) },    { "true_peak_dbtp", finite (s.truePeakDbtp) } };
}

std::string verdictText (const Verdict& v, const Preset& p)
{
    return p.name + ": " + (v.complies() ? std::string ("complies") : "does not comply (" + v.reason + ")");
}

nlohmann::json verdictJson (const Verdict& v, const Preset& p)
{
    return { { "preset", p.name },
             { "complies", v.complies() },
             { "loudness_ok", v.loudnessOk },
             { "true_peak_ok", v.truePeakOk },
             { "target_lufs", p.targetLufs },
             { "tolerance_lu", p.toleranceLu },
             { "max_true_peak_dbtp", p.maxTruePeakDbtp },
             { "reason", v.reason } };
}

nlohmann::json dialogueJson (const DialogueStats& d)
{
    return { { "integrated_lufs", finite (d.dialogueLufs) },
             { "share", d.share },
             { "blocks", d.blocks },
             { "speech_blocks", d.speechBlocks },
             { "enough_speech", d.enoughSpeech() } };
}

std::string dialogueShare (const DialogueStats& d)
{
    char text[160];
    std::snprintf (text, sizeof (text), "%.0f %% of the programme%s", 100.0 * d.share,
                   d.enoughSpeech() ? "" : " (too little speech for the dialogue to stand for it)");
    return text;
}

// "; 2 comply with ebu-r128, 1 does not", after a count line.
std::string checkCount (size_t comply, size_t others, const Preset& p)
{
    return "; " + std::to_string (comply) + (comply == 1 ? " complies" : " comply") + " with " + p.name + ", " + std::to_string (others)
           + (others == 1 ? " does not" : " do not");
}

// A parameter's value as its step gives it (-16.3, not its float's digits).
double onSteps (float value, ParameterIndex index)
{
    const double steps = kParameters[index].stepsPerUnit();
    return std::round (value * steps) / steps;
}

bool isLinear (const RenderResult& r) { return r.settings.mode == Mode::linear; }

// The rider's gain range, or linear mode's one gain.
std::string gainRange (const RenderResult& r)
{
    if (isLinear (r))
        return signedDb (r.staticGainDb) + " dB static";
    return signedDb (r.gainMinDb) + " to " + signedDb (r.gainMaxDb) + " dB";
}

std::string limiterTime (const RenderResult& r)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.2f s (%.1f %%)", r.limiterSeconds, r.seconds() > 0 ? 100.0 * r.limiterSeconds / r.seconds() : 0.0);
    return text;
}

std::string channelsName (const RenderResult& r)
{
    if (r.layout.channels() > 0)
        return r.layout.name();
    return r.channels == 1 ? "mono" : r.channels == 2 ? "stereo" : std::to_string (r.channels) + " channels";
}

nlohmann::json weightsJson (const ChannelLayout& l)
{
    auto j = nlohmann::json::array();
    for (const float w : l.weights())
        j.push_back (std::round ((double) w * 100.0) / 100.0); // 1.41, not its float's digits
    return j;
}

// The channels' roles and weights, where the roles came from, and how a mono file was measured.
nlohmann::json layoutJson (const RenderResult& r)
{
    const auto& l = r.layout;
    nlohmann::json j { { "name", l.name() }, { "channels", l.roleNames() }, { "weights", weightsJson (l) }, { "source", l.sourceName() } };
    if (l.isMono())
        j["dual_mono"] = l.dualMono;
    if (l.channels() == 2)
        j["identical_channels"] = r.in.identicalChannels;
    return j;
}

std::string staticGain (const RenderResult& r)
{
    char text[160];
    if (r.gainAtBound && r.wantedGainDb > r.staticGainDb)
        std::snprintf (text, sizeof (text), "%+.1f dB (the target asks %+.1f dB; stopped where the limiter would reduce the peak by %.1f dB)",
                       r.staticGainDb, r.wantedGainDb, (double) r.settings.maxLimitingDb);
    else if (r.gainAtBound)
        std::snprintf (text, sizeof (text), "%+.1f dB (stopped where the limiter would reduce the peak by %.1f dB)", r.staticGainDb,
                       (double) r.settings.maxLimitingDb);
    else
        std::snprintf (text, sizeof (text), "%+.1f dB", r.staticGainDb);
    return text;
}
} // namespace

std::string reportTable (const RenderResult& r, bool rendered, const Preset* checked)
{
    std::ostringstream out;
    out << r.inputName << (rendered ? " -> " + r.outputName : std::string()) << "  ("
        << duration (r.seconds()) << ", " << r.sampleRate << " Hz, " << channelsName (r) << ")\n";

    const std::pair<const char*, double LoudnessStats::*> rows[] {
        { "integrated", &LoudnessStats::integratedLufs },   { "loudness range", &LoudnessStats::rangeLu },
        { "max short-term", &LoudnessStats::maxShortTermLufs }, { "max momentary", &LoudnessStats::maxMomentaryLufs },
        { "sample peak", &LoudnessStats::samplePeakDbfs },  { "true peak", &LoudnessStats::truePeakDbtp }
    };
    const char* units[] { "LUFS", "LU", "LUFS", "LUFS", "dBFS", "dBTP" };

    constexpr size_t label = 16, column = 13;
    out << padRight ("", label) << padLeft ("input", column) << (rendered ? padLeft ("output", column) : "") << "\n";
    for (size_t i = 0; i < std::size (rows); ++i)
    {
        out << padRight (rows[i].first, label) << padLeft (number (r.in.*(rows[i].second), units[i]), column);
        if (rendered)
            out << padLeft (number (r.out.*(rows[i].second), units[i]), column);
        out << "\n";
    }
    if (r.layout.channels() > 0)
        out << padRight ("layout", label) << r.layout.description() << "\n";
    if (r.in.identicalChannels)
        out << padRight ("note", label) << "its two channels are identical: a mono recording measured as on two speakers\n";
    if (r.inDialogue)
    {
        // The output's dialogue is gated with the input's speech: the render keeps its timing.
        out << padRight ("dialogue", label) << padLeft (number (r.inDialogue->dialogueLufs, "LUFS"), column);
        if (rendered && r.outDialogue)
            out << padLeft (number (r.outDialogue->dialogueLufs, "LUFS"), column);
        out << "\n" << padRight ("dialogue share", label) << dialogueShare (*r.inDialogue) << "\n";
    }

    if (rendered)
    {
        out << padRight ("mode", label) << modeName (r.settings.mode) << "\n";
        if (r.settings.anchor == Anchor::dialogue)
            out << padRight ("anchor", label)
                << (r.anchoredOnDialogue ? "dialogue" : "the whole programme (too little dialogue to anchor on)") << ", target "
                << number (r.settings.targetLufs, "LUFS") << "\n";
        if (isLinear (r))
            out << padRight ("static gain", label) << staticGain (r) << "\n";
        else
            out << padRight ("rider gain", label) << gainRange (r) << "\n";
        char deepest[48];
        std::snprintf (deepest, sizeof (deepest), ", deepest %.1f dB", (double) r.limiterDeepestDb);
        out << padRight ("limiter active", label) << limiterTime (r) << deepest << "\n";
        if (r.settings.exact)
        {
            char text[96];
            if (isLinear (r))
                std::snprintf (text, sizeof (text), "%d pass%s%s", r.passes, r.passes == 1 ? "" : "es",
                               r.reachedTarget ? "" : " (target not reached)");
            else
                std::snprintf (text, sizeof (text), "%d pass%s, rider target %.1f LUFS%s", r.passes, r.passes == 1 ? "" : "es",
                               (double) r.riderTargetLufs, r.reachedTarget ? "" : " (target not reached)");
            out << padRight ("exact", label) << text << "\n";
        }
        if (r.outputDecoded)
            out << padRight ("output measured", label) << "as written, decoded again (the encoder moves peaks)\n";
        if (const auto& e = r.encodedPeak)
        {
            char text[128];
            if (e->renders == 1)
                std::snprintf (text, sizeof (text), "ceiling %.1f dB, 1 render", (double) e->ceilingDb);
            else
                std::snprintf (text, sizeof (text), "ceiling %.1f dB, %d renders (decoded true peak %.1f, then %.1f dBTP)",
                               (double) e->ceilingDb, e->renders, e->firstDbtp, e->lastDbtp);
            out << padRight ("encoded peak", label) << text << "\n";
        }
    }
    if (checked != nullptr)
        out << padRight ("check", label) << verdictText (checkOf (r, rendered, *checked), *checked) << "\n";
    return out.str();
}

Verdict checkOf (const RenderResult& r, bool rendered, const Preset& preset)
{
    const auto& dialogue = rendered ? r.outDialogue : r.inDialogue;
    return check (preset, rendered ? r.out : r.in, r.tooShortToMeasure(), dialogue ? &*dialogue : nullptr);
}

nlohmann::json reportJson (const RenderResult& r, bool rendered, const Preset* checked)
{
    auto input = statsJson (r.in);
    input["file"] = r.inputName;
    input["sample_rate_hz"] = r.sampleRate;
    input["channels"] = r.channels;
    if (r.layout.channels() > 0)
        input["layout"] = layoutJson (r);
    input["frames"] = r.frames;
    input["duration_s"] = r.seconds();
    if (r.inDialogue)
        input["dialogue"] = dialogueJson (*r.inDialogue);
    if (! rendered)
    {
        if (checked != nullptr)
            input["check"] = verdictJson (checkOf (r, false, *checked), *checked);
        return input;
    }

    nlohmann::json j;
    j["input"] = input;

    const auto& s = r.settings;
    j["output"] = statsJson (r.out);
    j["output"]["file"] = r.outputName;
    j["output"]["measured_decoded"] = r.outputDecoded;
    if (r.outDialogue)
        j["output"]["dialogue"] = dialogueJson (*r.outDialogue);
    j["settings"] = { { "target_lufs", s.targetLufs }, { "speed_s", s.speedSeconds },   { "range_db", s.rangeDb },
                      { "ceiling_db", s.ceilingDb },   { "true_peak", s.truePeak }, { "limiter", s.limiter == LimiterMode::zeroLatency ? "zero-latency" : "clean" },
                      { "block_frames", s.blockFrames }, { "exact", s.exact }, { "mode", modeName (s.mode) },
                      { "anchor", s.anchor == Anchor::dialogue ? "dialogue" : "programme" } };
    if (s.anchor == Anchor::dialogue)
        j["settings"]["anchored_on_dialogue"] = r.anchoredOnDialogue;
    if (isLinear (r))
    {
        j["settings"]["max_limiting_db"] = s.maxLimitingDb;
        j["linear"] = { { "gain_db", r.staticGainDb }, { "wanted_gain_db", r.wantedGainDb }, { "at_bound", r.gainAtBound } };
    }
    else
        j["rider"] = { { "gain_min_db", r.gainMinDb }, { "gain_max_db", r.gainMaxDb } };
    j["limiter"] = { { "active_s", r.limiterSeconds }, { "active_fraction", r.seconds() > 0 ? r.limiterSeconds / r.seconds() : 0.0 },
                     { "deepest_db", r.limiterDeepestDb } };
    if (s.exact)
    {
        j["exact"] = { { "passes", r.passes }, { "reached", r.reachedTarget } };
        if (! isLinear (r))
            j["exact"]["rider_target_lufs"] = onSteps (r.riderTargetLufs, kTarget); // a parameter step, not a measurement
    }
    if (const auto& e = r.encodedPeak)
        j["encoded_peak"] = { { "ceiling_db", onSteps (e->ceilingDb, kCeiling) }, // a parameter step
                              { "renders", e->renders },
                              { "first_dbtp", finite (e->firstDbtp) },
                              { "last_dbtp", finite (e->lastDbtp) } };
    if (checked != nullptr)
        j["check"] = verdictJson (checkOf (r, true, *checked), *checked);
    return j;
}

std::string batchTable (const BatchOutcome& batch, const Preset* checked)
{
    std::ostringstream out;
    constexpr size_t column = 13;
    size_t name = 4;
    for (const auto& f : batch.files)
        name = std::max (name, characters (f.output));

    out << padRight ("file", name) << padLeft ("input", column) << padLeft ("output", column) << padLeft ("true peak", column)
        << "  rider gain          limiter" << (checked != nullptr ? "              check" : "") << "\n";
    for (const auto& f : batch.files)
    {
        out << padRight (f.output, name);
        if (f.status != BatchEntry::Status::rendered)
        {
            out << "  " << statusName (f.status) << (f.reason.empty() ? "" : ": " + f.reason) << "\n";
            continue;
        }
        const auto& r = batch.rendered[f.result];
        out << padLeft (number (r.in.integratedLufs, "LUFS"), column) << padLeft (number (r.out.integratedLufs, "LUFS"), column)
            << padLeft (number (r.out.truePeakDbtp, "dBTP"), column) << "  " << padRight (gainRange (r), 20) << padRight (limiterTime (r), 21);
        if (checked != nullptr)
            out << (checkOf (r, true, *checked).complies() ? "complies" : "does not comply");
        out << "\n";
    }
    out << batch.countLine();
    if (checked != nullptr)
    {
        size_t comply = 0, others = 0;
        for (const auto& f : batch.files)
            if (f.status == BatchEntry::Status::rendered)
                ++(checkOf (batch.rendered[f.result], true, *checked).complies() ? comply : others);
        out << checkCount (comply, others, *checked);
    }
    out << "\n";
    return out.str();
}

std::string measureCountLine (size_t measured, size_t failed, const Preset* checked, size_t comply)
{
    return std::to_string (measured) + " measured, " + std::to_string (failed) + " failed"
           + (checked != nullptr ? checkCount (comply, measured - comply, *checked) : std::string()) + "\n";
}

nlohmann::json batchJson (const BatchOutcome& batch, const Preset* checked)
{
    auto all = nlohmann::json::array();
    for (const auto& f : batch.files)
    {
        nlohmann::json j;
        if (f.status == BatchEntry::Status::rendered)
            j = reportJson (batch.rendered[f.result], true, checked);
        else
        {
            j["input"] = { { "file", f.input } };
            j["output"] = { { "file", f.output } };
            j["reason"] = f.reason;
        }
        j["status"] = statusName (f.status);
        all.push_back (std::move (j));
    }
    return all;
}

std::string albumTable (const AlbumOutcome& a)
{
    char text[256];
    std::snprintf (text, sizeof (text), "album: %s in, %s out, one gain of %+.1f dB%s%s\n", number (a.inputLufs, "LUFS").c_str(),
                   number (a.outputLufs, "LUFS").c_str(), a.gainDb, a.gainAtBound ? " (stopped at --max-limiting)" : "",
                   a.passes > 1 ? (", " + std::to_string (a.passes) + " renders").c_str() : "");
    return text;
}

nlohmann::json albumJson (const AlbumOutcome& a, const nlohmann::json& tracks)
{
    return { { "album",
               { { "input_integrated_lufs", finite (a.inputLufs) },
                 { "output_integrated_lufs", finite (a.outputLufs) },
                 { "gain_db", a.gainDb },
                 { "wanted_gain_db", a.wantedGainDb },
                 { "at_bound", a.gainAtBound },
                 { "passes", a.passes },
                 { "reached", a.reachedTarget } } },
             { "tracks", tracks } };
}
} // namespace kz::cli
