#include "cli/Report.h"

#include "cli/Level.h"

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
        return signedDb (r.pass.inputGainDb) + " dB static";
    return signedDb (r.pass.gainMinDb) + " to " + signedDb (r.pass.gainMaxDb) + " dB";
}

std::string limiterTime (const RenderResult& r)
{
    const double active = r.pass.limiterSeconds;
    char text[64];
    std::snprintf (text, sizeof (text), "%.2f s (%.1f %%)", active, r.seconds() > 0 ? 100.0 * active / r.seconds() : 0.0);
    return text;
}

std::string channelsName (const Measurement& m)
{
    if (m.layout.channels() > 0)
        return m.layout.name();
    return m.channels == 1 ? "mono" : m.channels == 2 ? "stereo" : std::to_string (m.channels) + " channels";
}

nlohmann::json weightsJson (const ChannelLayout& l)
{
    auto j = nlohmann::json::array();
    for (const float w : l.weights())
        j.push_back (std::round ((double) w * 100.0) / 100.0); // 1.41, not its float's digits
    return j;
}

// The channels' roles and weights, where the roles came from, and how a mono file was measured.
nlohmann::json layoutJson (const Measurement& m)
{
    const auto& l = m.layout;
    nlohmann::json j { { "name", l.name() }, { "channels", l.roleNames() }, { "weights", weightsJson (l) }, { "source", l.sourceName() } };
    if (l.isMono())
        j["dual_mono"] = l.dualMono;
    if (l.channels() == 2)
        j["identical_channels"] = m.loudness.identicalChannels;
    return j;
}

std::string staticGain (const RenderResult& r)
{
    const double gain = r.pass.inputGainDb;
    char text[160];
    if (r.gainAtBound && r.wantedGainDb > gain)
        std::snprintf (text, sizeof (text), "%+.1f dB (the target asks %+.1f dB; stopped where the limiter would reduce the peak by %.1f dB)",
                       gain, r.wantedGainDb, (double) r.settings.maxLimitingDb);
    else if (r.gainAtBound)
        std::snprintf (text, sizeof (text), "%+.1f dB (stopped where the limiter would reduce the peak by %.1f dB)", gain,
                       (double) r.settings.maxLimitingDb);
    else
        std::snprintf (text, sizeof (text), "%+.1f dB", gain);
    return text;
}

nlohmann::json levellerJson (const LevellerSettings& l)
{
    return { { "max_correction_db", l.maxCorrectionDb },
             { "max_rate_db_per_s", l.maxRateDbPerSecond },
             { "music_offset_lu", l.musicOffsetLu },
             { "music_range_loss_lu", l.musicRangeLossLu } };
}

// Level mode's plan: its segments in order (their gains as planned, before --exact's offset), the
// offset, the gain range as applied, the loudness the plan expected, its notes.
nlohmann::json planJson (const level::LevelPlan& plan, const Pass& pass)
{
    auto segments = nlohmann::json::array();
    for (const auto& segment : plan.segments)
        segments.push_back ({ { "start", segment.startSeconds },
                              { "end", segment.endSeconds },
                              { "kind", level::segmentKindName (segment.kind) },
                              { "gain_db", segment.gainDb },
                              { "start_gain_db", segment.startGainDb },
                              { "end_gain_db", segment.endGainDb },
                              { "input_lufs", finite (segment.inputLufs) } });
    return { { "segments", segments },
             { "offset_db", pass.inputGainDb },
             { "gain_min_db", pass.gainMinDb },
             { "gain_max_db", pass.gainMaxDb },
             { "expected_lufs", finite (plan.expectedLufs) },
             { "notes", plan.notes } };
}

constexpr size_t kLabel = 16, kColumn = 13;

// The table's lines of IN (and of OUT beside it, when given): name, format, loudness and peaks,
// layout, dialogue.
std::string measurementLines (const Measurement& in, const Measurement* out)
{
    std::ostringstream text;
    text << in.name << (out != nullptr ? " -> " + out->name : std::string()) << "  (" << duration (in.seconds()) << ", " << in.sampleRate
         << " Hz, " << channelsName (in) << ")\n";

    const std::pair<const char*, double LoudnessStats::*> rows[] {
        { "integrated", &LoudnessStats::integratedLufs },   { "loudness range", &LoudnessStats::rangeLu },
        { "max short-term", &LoudnessStats::maxShortTermLufs }, { "max momentary", &LoudnessStats::maxMomentaryLufs },
        { "sample peak", &LoudnessStats::samplePeakDbfs },  { "true peak", &LoudnessStats::truePeakDbtp }
    };
    const char* units[] { "LUFS", "LU", "LUFS", "LUFS", "dBFS", "dBTP" };

    text << padRight ("", kLabel) << padLeft ("input", kColumn) << (out != nullptr ? padLeft ("output", kColumn) : "") << "\n";
    for (size_t i = 0; i < std::size (rows); ++i)
    {
        text << padRight (rows[i].first, kLabel) << padLeft (number (in.loudness.*(rows[i].second), units[i]), kColumn);
        if (out != nullptr)
            text << padLeft (number (out->loudness.*(rows[i].second), units[i]), kColumn);
        text << "\n";
    }
    if (in.layout.channels() > 0)
        text << padRight ("layout", kLabel) << in.layout.description() << "\n";
    if (in.loudness.identicalChannels)
        text << padRight ("note", kLabel) << "its two channels are identical: a mono recording measured as on two speakers\n";
    if (in.dialogue)
    {
        // The output's dialogue is gated with the input's speech: the render keeps its timing.
        text << padRight ("dialogue", kLabel) << padLeft (number (in.dialogue->dialogueLufs, "LUFS"), kColumn);
        if (out != nullptr && out->dialogue)
            text << padLeft (number (out->dialogue->dialogueLufs, "LUFS"), kColumn);
        text << "\n" << padRight ("dialogue share", kLabel) << dialogueShare (*in.dialogue) << "\n";
    }
    return text.str();
}

std::string checkLine (const Measurement& m, const Preset* checked)
{
    return checked != nullptr ? padRight ("check", kLabel) + verdictText (checkOf (m, *checked), *checked) + "\n" : std::string();
}

// The file's own object in a report: its loudness and peaks, format, length and dialogue.
nlohmann::json measurementJson (const Measurement& m)
{
    auto j = statsJson (m.loudness);
    j["file"] = m.name;
    j["sample_rate_hz"] = m.sampleRate;
    j["channels"] = m.channels;
    if (m.layout.channels() > 0)
        j["layout"] = layoutJson (m);
    j["frames"] = m.frames;
    j["duration_s"] = m.seconds();
    if (m.dialogue)
        j["dialogue"] = dialogueJson (*m.dialogue);
    return j;
}
} // namespace

std::string reportTable (const Measurement& m, const Preset* checked) { return measurementLines (m, nullptr) + checkLine (m, checked); }

std::string reportTable (const RenderResult& r, const Preset* checked)
{
    std::ostringstream out;
    out << measurementLines (r.in, &r.out);
    out << padRight ("mode", kLabel) << modeName (r.settings.mode) << "\n";
    if (r.settings.anchor == Anchor::dialogue)
        out << padRight ("anchor", kLabel)
            << (r.anchoredOnDialogue ? "dialogue" : "the whole programme (too little dialogue to anchor on)") << ", target "
            << number (r.settings.targetLufs, "LUFS") << "\n";
    if (isLinear (r))
        out << padRight ("static gain", kLabel) << staticGain (r) << "\n";
    else if (r.plan)
        out << padRight ("plan", kLabel) << segmentsSummary (*r.plan) << ", gain " << gainRange (r) << "\n";
    else
        out << padRight ("rider gain", kLabel) << gainRange (r) << "\n";
    char deepest[48];
    std::snprintf (deepest, sizeof (deepest), ", deepest %.1f dB", (double) r.pass.limiterDeepestDb);
    out << padRight ("limiter active", kLabel) << limiterTime (r) << deepest << "\n";
    if (r.settings.exact)
    {
        char text[96];
        if (isLinear (r))
            std::snprintf (text, sizeof (text), "%d pass%s%s", r.passes, r.passes == 1 ? "" : "es", r.reachedTarget ? "" : " (target not reached)");
        else if (r.plan)
            std::snprintf (text, sizeof (text), "%d pass%s, the plan offset by %+.2f dB%s", r.passes, r.passes == 1 ? "" : "es", r.pass.inputGainDb,
                           r.reachedTarget ? "" : " (target not reached)");
        else
            std::snprintf (text, sizeof (text), "%d pass%s, rider target %.1f LUFS%s", r.passes, r.passes == 1 ? "" : "es",
                           (double) r.pass.riderTargetLufs, r.reachedTarget ? "" : " (target not reached)");
        out << padRight ("exact", kLabel) << text << "\n";
    }
    if (r.outputDecoded)
        out << padRight ("output measured", kLabel) << "as written, decoded again (the encoder moves peaks)\n";
    if (const auto& e = r.encodedPeak)
    {
        char text[128];
        if (e->renders == 1)
            std::snprintf (text, sizeof (text), "ceiling %.1f dB, 1 render", (double) e->ceilingDb);
        else
            std::snprintf (text, sizeof (text), "ceiling %.1f dB, %d renders (decoded true peak %.1f, then %.1f dBTP)", (double) e->ceilingDb,
                           e->renders, e->firstDbtp, e->lastDbtp);
        out << padRight ("encoded peak", kLabel) << text << "\n";
    }
    out << checkLine (r.out, checked);
    return out.str();
}

nlohmann::json reportJson (const Measurement& m, const Preset* checked)
{
    auto j = measurementJson (m);
    if (checked != nullptr)
        j["check"] = verdictJson (checkOf (m, *checked), *checked);
    return j;
}

nlohmann::json reportJson (const RenderResult& r, const Preset* checked)
{
    nlohmann::json j;
    j["input"] = measurementJson (r.in);

    const auto& s = r.settings;
    j["output"] = statsJson (r.out.loudness);
    j["output"]["file"] = r.out.name;
    j["output"]["measured_decoded"] = r.outputDecoded;
    if (r.out.dialogue)
        j["output"]["dialogue"] = dialogueJson (*r.out.dialogue);
    j["settings"] = { { "target_lufs", s.targetLufs }, { "speed_s", s.speedSeconds },   { "range_db", s.rangeDb },
                      { "ceiling_db", s.ceilingDb },   { "true_peak", s.truePeak }, { "limiter", s.limiter == LimiterMode::zeroLatency ? "zero-latency" : "clean" },
                      { "block_frames", s.blockFrames }, { "exact", s.exact }, { "mode", modeName (s.mode) },
                      { "anchor", s.anchor == Anchor::dialogue ? "dialogue" : "programme" } };
    if (s.anchor == Anchor::dialogue)
        j["settings"]["anchored_on_dialogue"] = r.anchoredOnDialogue;
    const auto& p = r.pass;
    if (isLinear (r))
    {
        j["settings"]["max_limiting_db"] = s.maxLimitingDb;
        j["linear"] = { { "gain_db", p.inputGainDb }, { "wanted_gain_db", r.wantedGainDb }, { "at_bound", r.gainAtBound } };
    }
    else if (r.plan)
    {
        j["settings"]["leveller"] = levellerJson (s.leveller);
        j["level"] = planJson (*r.plan, p);
    }
    else
        j["rider"] = { { "gain_min_db", p.gainMinDb }, { "gain_max_db", p.gainMaxDb } };
    j["limiter"] = { { "active_s", p.limiterSeconds }, { "active_fraction", r.seconds() > 0 ? p.limiterSeconds / r.seconds() : 0.0 },
                     { "deepest_db", p.limiterDeepestDb } };
    if (s.exact)
    {
        j["exact"] = { { "passes", r.passes }, { "reached", r.reachedTarget } };
        if (! isLinear (r) && ! r.plan)
            j["exact"]["rider_target_lufs"] = onSteps (p.riderTargetLufs, kTarget); // a parameter step, not a measurement
    }
    if (const auto& e = r.encodedPeak)
        j["encoded_peak"] = { { "ceiling_db", onSteps (e->ceilingDb, kCeiling) }, // a parameter step
                              { "renders", e->renders },
                              { "first_dbtp", finite (e->firstDbtp) },
                              { "last_dbtp", finite (e->lastDbtp) } };
    if (checked != nullptr)
        j["check"] = verdictJson (checkOf (r.out, *checked), *checked);
    return j;
}

std::string batchTable (const Outcomes& files, const Preset* checked)
{
    std::ostringstream out;
    constexpr size_t column = 13;
    size_t name = 4;
    for (const auto& f : files)
        name = std::max (name, characters (f.output));

    out << padRight ("file", name) << padLeft ("input", column) << padLeft ("output", column) << padLeft ("true peak", column)
        << "  rider gain          limiter" << (checked != nullptr ? "              check" : "") << "\n";
    size_t count[3] {}, comply = 0; // rendered, failed, skipped
    for (const auto& f : files)
    {
        out << padRight (f.output, name);
        const auto* r = f.rendered();
        if (r == nullptr)
        {
            ++count[f.failure() != nullptr ? 1 : 2];
            out << "  " << f.statusName() << (f.reason().empty() ? "" : ": " + f.reason()) << "\n";
            continue;
        }
        ++count[0];
        out << padLeft (number (r->in.loudness.integratedLufs, "LUFS"), column) << padLeft (number (r->out.loudness.integratedLufs, "LUFS"), column)
            << padLeft (number (r->out.loudness.truePeakDbtp, "dBTP"), column) << "  " << padRight (gainRange (*r), 20)
            << padRight (limiterTime (*r), 21);
        if (checked != nullptr)
        {
            const bool complies = checkOf (r->out, *checked).complies();
            if (complies)
                ++comply;
            out << (complies ? "complies" : "does not comply");
        }
        out << "\n";
    }
    // "3 rendered, 1 failed", with ", 2 skipped" when any.
    out << count[0] << " rendered, " << count[1] << " failed" << (count[2] > 0 ? ", " + std::to_string (count[2]) + " skipped" : std::string());
    if (checked != nullptr)
        out << checkCount (comply, count[0] - comply, *checked);
    out << "\n";
    return out.str();
}

std::string measureCountLine (const Outcomes& files, const Preset* checked)
{
    size_t measured = 0, comply = 0;
    for (const auto& f : files)
        if (const auto* m = f.measured())
        {
            ++measured;
            if (checked != nullptr && checkOf (*m, *checked).complies())
                ++comply;
        }
    return std::to_string (measured) + " measured, " + std::to_string (files.size() - measured) + " failed"
           + (checked != nullptr ? checkCount (comply, measured - comply, *checked) : std::string()) + "\n";
}

nlohmann::json outcomesJson (const Outcomes& files, const Preset* checked)
{
    auto all = nlohmann::json::array();
    for (const auto& f : files)
    {
        nlohmann::json j;
        if (const auto* r = f.rendered())
            j = reportJson (*r, checked);
        else if (const auto* m = f.measured())
            j = reportJson (*m, checked);
        else
        {
            if (f.output.empty())
                j["file"] = f.input; // measure's
            else
            {
                j["input"] = { { "file", f.input } };
                j["output"] = { { "file", f.output } };
            }
            j["reason"] = f.reason();
        }
        j["status"] = f.statusName();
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
std::string exactMiss (const RenderResult& r)
{
    const auto& name = r.in.name;
    char text[512];
    if (r.tooShortToMeasure())
    {
        std::snprintf (text, sizeof (text), "%s: --exact could not reach %.1f LUFS: the file is too short to measure (%.2f s; a loudness needs at least 0.4 s)",
                       name.c_str(), (double) r.settings.targetLufs, r.seconds());
        return text;
    }
    // Anchored on dialogue, the figures are the dialogue's.
    const std::string output = r.anchoredOnDialogue ? "the output's dialogue" : "the output";
    if (! std::isfinite (r.anchoredLufs()))
    {
        std::snprintf (text, sizeof (text), "%s: --exact could not reach %.1f LUFS: %s is silent (no block above the -70 LUFS gate)",
                       name.c_str(), (double) r.settings.targetLufs, output.c_str());
        return text;
    }
    const double error = r.anchoredLufs() - (double) r.settings.targetLufs;
    if (r.settings.mode == Mode::linear)
    {
        if (r.gainAtBound)
        {
            char asked[48] = "";
            if (r.wantedGainDb > r.pass.inputGainDb)
                std::snprintf (asked, sizeof (asked), " (the target asks %+.1f dB)", r.wantedGainDb);
            std::snprintf (text, sizeof (text),
                           "%s: linear mode could not reach %.1f LUFS: %s is %.2f LUFS (%.2f LU %s); its gain stops at %+.1f dB%s, "
                           "where the limiter reduces the peak by %.1f dB (--max-limiting)",
                           name.c_str(), (double) r.settings.targetLufs, output.c_str(), r.anchoredLufs(), std::abs (error), error < 0 ? "short" : "over",
                           r.pass.inputGainDb, asked, (double) r.settings.maxLimitingDb);
        }
        else
            std::snprintf (text, sizeof (text), "%s: --exact could not reach %.1f LUFS: %s is %.2f LUFS (%.2f LU %s) after %d pass%s; the limiter holds it back",
                           name.c_str(), (double) r.settings.targetLufs, output.c_str(), r.anchoredLufs(), std::abs (error), error < 0 ? "short" : "over",
                           r.passes, r.passes == 1 ? "" : "es");
        return text;
    }
    std::snprintf (text, sizeof (text),
                   "%s: --exact could not reach %.1f LUFS: %s is %.2f LUFS (%.2f LU %s) after %d pass%s; %s holds it back",
                   name.c_str(), (double) r.settings.targetLufs, output.c_str(), r.anchoredLufs(), std::abs (error), error < 0 ? "short" : "over",
                   r.passes, r.passes == 1 ? "" : "es",
                   r.plan ? "the ceiling's limiter" : error < 0 ? "the rider's range or the ceiling" : "the rider's range");
    return text;
}

std::string albumMiss (const AlbumOutcome& a, const Settings& s)
{
    char text[512];
    const double error = a.outputLufs - (double) s.targetLufs;
    if (a.gainAtBound)
        std::snprintf (text, sizeof (text),
                       "the album could not reach %.1f LUFS: it is %.2f LUFS (%.2f LU short); its gain stops at %+.1f dB (the target asks "
                       "%+.1f dB), where the limiter reduces the loudest track's peak by %.1f dB (--max-limiting)",
                       (double) s.targetLufs, a.outputLufs, std::abs (error), a.gainDb, a.wantedGainDb, (double) s.maxLimitingDb);
    else
        std::snprintf (text, sizeof (text), "--exact could not bring the album to %.1f LUFS: it is %.2f LUFS (%.2f LU %s) after %d renders; the limiters hold it back",
                       (double) s.targetLufs, a.outputLufs, std::abs (error), error < 0 ? "short" : "over", a.passes);
    return text;
}
} // namespace kz::cli
