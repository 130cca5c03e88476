// kz-loudness: the KZ Loudness engine for audio files.

#include "cli/Album.h"
#include "cli/AlbumGroups.h"
#include "cli/AudioFiles.h"
#include "cli/Batch.h"
#include "cli/Failure.h"
#include "cli/Jobs.h"
#include "cli/MeasureCommand.h"
#include "cli/Paths.h"
#include "cli/Plot.h"
#include "cli/Presets.h"
#include "cli/Programme.h"
#include "cli/Progress.h"
#include "cli/Render.h"
#include "cli/Report.h"
#include "cli/SafeOutput.h"
#include "cli/Tags.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace kz::cli
{
namespace
{
namespace fs = std::filesystem;

struct RenderOptions
{
    std::vector<std::string> files;
    std::string outDir, report, plot, limiter = "clean", preset, check, mode, tags, anchor;
    Settings settings;
    // The numeric parameters' options, in the table's order, from their defaults (as --help shows them).
    std::array<float, kParameters.size()> parameters = defaultValues();
    int jobs = availableCores();
    bool quiet = false, album = false;
    bool noOverwrite = false;
    std::string albumBy = "folder";

    // What the command line gave: a preset sets only what it did not.
    struct Given
    {
        std::array<std::optional<float>, kParameters.size()> parameters;
        std::optional<bool> exact;
        std::optional<float> maxLimitingDb;
        std::vector<std::string> levellerOptions; // level mode's, by name
    } given;
};

struct MeasureOptions
{
    std::vector<std::string> files;
    bool json = false, quiet = false, dualMono = false, dialogue = false;
    std::string check, tags;
    bool album = false, verify = false;
    std::string albumBy = "folder";
    int jobs = availableCores();
};

const char* const kAlbumByHelp = "what makes an album: folder (the default: the audio files of each folder are one album) or tag "
                                 "(the files' album artist and album tags)";

AlbumBy albumByNamed (const std::string& name) { return name == "tag" ? AlbumBy::tag : AlbumBy::folder; }

const char* const kDualMonoHelp = "measure a mono file as if played on two speakers (+3.01 dB), as -16 LUFS stereo and -19 LUFS mono "
                                  "conventions agree; by default it is BS.1770's one channel";

const std::vector<std::string> kGainTagNames { "replaygain", "r128" };

GainTags gainTagsNamed (const std::string& name)
{
    return name == "replaygain" ? GainTags::replayGain : name == "r128" ? GainTags::r128 : GainTags::none;
}

struct CommandLine
{
    enum class Command
    {
        render,
        measure,
        presets,
        demoProgramme
    } command = Command::render;
    RenderOptions render;
    MeasureOptions measure;
    std::string programmeFile;
};

//==============================================================================
// What each numeric parameter's option sets, and a note after its range, in the table's order
// (the limiter, a mode, has an option of its own).
constexpr std::array<std::pair<const char*, const char*>, kParameters.size()> kParameterHelp { {
    { "loudness to bring the output to (the rider steers to it; linear mode's gain aims at it), LUFS", "" },
    { "longest time constant of the rider, seconds", "" },
    { "largest correction either way, dB", "; 0 turns the rider off" },
    { "highest output sample peak (true peak with --true-peak), dBFS", "" },
    { nullptr, nullptr },
} };

// One of the plug-in's parameters as an option, named as the table names it: a number within the
// parameter's range, its default the parameter's.
CLI::Option* addParameterOption (CLI::App& command, float& value, ParameterIndex index)
{
    const auto& p = kParameters[index];
    const auto& [what, note] = kParameterHelp[index];
    char range[64];
    std::snprintf (range, sizeof (range), " (%g to %g", (double) p.lowest, (double) p.highest);
    return command.add_option (std::string (p.option), value, what + std::string (range) + note + ")")
        ->check (CLI::Number)
        ->check (CLI::Range (p.lowest, p.highest))
        ->capture_default_str();
}

// Level mode's bounds and its music, each a number within its range.
constexpr const char* kLevellerOptions[] { "--max-correction", "--max-rate", "--music-offset", "--music-range-loss" };

void addLevellerOptions (CLI::App& command, LevellerSettings& l)
{
    const struct
    {
        double* value;
        const char* what;
        double lowest, highest;
    } options[] {
        { &l.maxCorrectionDb, "level mode: the largest gain either way, dB", 0.0, 40.0 },
        { &l.maxRateDbPerSecond, "level mode: the fastest the gain moves, dB per second", 0.5, 200.0 },
        { &l.musicOffsetLu, "level mode: music and other sound that is not speech goes to --target plus this, LU", -20.0, 20.0 },
        { &l.musicRangeLossLu, "level mode: the most a music part's loudness range may lose, LU; 0 keeps its dynamics", 0.0, 20.0 },
    };
    for (size_t i = 0; i < std::size (options); ++i)
    {
        const auto& o = options[i];
        char help[200];
        std::snprintf (help, sizeof (help), "%s (%g to %g; default %g)", o.what, o.lowest, o.highest, *o.value);
        command.add_option (kLevellerOptions[i], *o.value, help)->check (CLI::Number)->check (CLI::Range (o.lowest, o.highest));
    }
}

// The plot is written as PNG, so its name says so.
const CLI::Validator pngName (
    [] (std::string& name) { return lowerCaseExtension (name) == ".png" ? std::string() : name + ": the plot is a PNG; name it .png"; },
    "FILE.png");

CLI::App* addRenderCommand (CLI::App& app, RenderOptions& o)
{
    const auto presetNamesList = presetNames();
    std::vector<std::string> presetList;
    for (const auto& p : presets())
        presetList.push_back (p.name);

    auto& s = o.settings;
    auto* render = app.add_subcommand ("render", "Render IN to OUT, or each IN into --out-dir, through the engine.\n"
                                                 "IN: WAV/RF64 (any PCM or float, 64-bit float included), AIFF, FLAC, Ogg Vorbis, Opus\n"
                                                 "or MP3, 1 to 8 channels (mono to 7.1, roles from the file or its format's order);\n"
                                                 "\"-\" reads a WAV from standard input.\n"
                                                 "OUT's extension picks the format: .wav 32-bit float (RF64 beyond 4 GB),\n"
                                                 ".aif/.aiff and .flac 24-bit, .ogg Vorbis (VBR, about 140 kb/s on stereo music),\n"
                                                 ".opus (VBR, about 150 kb/s; 8, 12, 16, 24 or 48 kHz only), .mp3 (LAME VBR,\n"
                                                 "its best quality, about 170 kb/s); lossy OUT is measured as written, decoded again;\n"
                                                 "\"-\" writes a WAV to standard output. Tags and pictures carry over, and a WAV's cue\n"
                                                 "points, labels, iXML and axml into a WAV; a broadcast extension (bext) gets OUT's\n"
                                                 "own loudness.\n"
                                                 "OUT has IN's length, rate, channels, their order and timing (the look-ahead is compensated).\n"
                                                 "A folder as IN with --out-dir renders its audio files into the same relative paths.");
    render->add_option ("IN", o.files, "IN OUT, or IN... (files or folders) with --out-dir")->required();
    auto* outDir = render->add_option ("--out-dir", o.outDir, "render each IN into this existing folder, under IN's file name")
                       ->check (CLI::ExistingDirectory);
    render->add_option ("--preset", o.preset, "delivery preset: sets --target, --ceiling at its true-peak maximum, --true-peak, --exact, --mode and the rider's --speed (explicit options win; --no-exact for one pass; a preset that levels rides where --speed or --range is given): " + presetNamesList)
        ->check (CLI::IsMember (presetList));
    render->add_option ("--mode", o.mode, "ride: the rider moves the gain (the plug-in's way; the default); linear: one static gain from IN's "
                                          "integrated loudness, the ceiling's limiter the only other change; level: a gain planned for the "
                                          "whole file (IN read first): each talker to the target from the first syllable, moves in the "
                                          "pauses, music levelled slowly")
        ->check (CLI::IsMember ({ "ride", "linear", "level" }));
    addLevellerOptions (*render, s.leveller);
    char maxLimiting[160];
    std::snprintf (maxLimiting, sizeof (maxLimiting),
                   "linear mode: the deepest peak reduction the gain may ask of the limiter, dB (0 to 24; default %g); a gain "
                   "that needs more stops there, short of the target", (double) Settings::kDefaultMaxLimitingDb);
    render->add_option ("--max-limiting", s.maxLimitingDb, maxLimiting)->check (CLI::Number)->check (CLI::Range (0.0f, 24.0f));
    for (size_t i = 0; i < kParameters.size(); ++i)
        if (! kParameters[i].isChoice())
            addParameterOption (*render, o.parameters[i], (ParameterIndex) i);
    render->add_option (std::string (kParameters[kLimiter].option), o.limiter, "clean (5 ms look-ahead) or zero-latency")
        ->check (CLI::IsMember ({ "clean", "zero-latency" }))
        ->capture_default_str();
    render->add_flag ("--true-peak", s.truePeak,
                      "the ceiling holds true (inter-sample) peaks too: the band-limited signal between samples, and BS.1770-4's (libebur128's) reading of it; needs --limiter clean");
    render->add_flag ("--exact,!--no-exact", s.exact, "search (measuring integrated loudness only) for the rider target (linear mode: the gain; level mode: one offset of the plan) that brings the output within 0.1 LU of --target, at most 4 passes, each kept in a scratch file beside OUT, then write the closest into OUT");
    render->add_option ("--bits", s.bits, "bits of WAV, AIFF and FLAC output: 16 (TPDF dither), 24 or 32 (float; not FLAC)")
        ->check (CLI::IsMember ({ 16, 24, 32 }));
    render->add_option ("--check", o.check, "state whether OUT complies with this preset's loudness and true peak: " + presetNamesList)
        ->check (CLI::IsMember (presetList));
    render->add_option ("--tags", o.tags, "write loudness tags from OUT's measurement: replaygain (ReplayGain 2.0 gain against -18 LUFS "
                                          "and true peak) or r128 (R128 gain, Q7.8 against -23 LUFS; Opus always takes this)")
        ->check (CLI::IsMember (kGainTagNames));
    render->add_flag ("--dual-mono", s.dualMono, kDualMonoHelp);
    render->add_flag ("--dialogue", s.dialogue, "report the dialogue-gated loudness too (the loudness where someone speaks, found by a speech "
                                                "detector in IN; OUT measured over the same stretches) and the share of the programme that is dialogue");
    render->add_option ("--anchor", o.anchor, "what --target is the loudness of: programme (the default) or dialogue (implies --dialogue; "
                                              "linear mode's gain and --exact's search then land the dialogue; the rider alone follows the "
                                              "whole programme)")
        ->check (CLI::IsMember ({ "programme", "dialogue" }));
    render->add_flag ("--bwf", s.broadcastWave, "give a WAV OUT a broadcast extension (bext, version 2, with OUT's loudness) even when IN has none");
    auto* album = render->add_flag ("--album", o.album, "with --out-dir: level the files of each album (each folder, or see --album-by) as one: one "
                                                        "linear gain from the album's loudness (its tracks as if played one after another), the "
                                                        "limiter per track; with --tags also album tags");
    render->add_option ("--album-by", o.albumBy, kAlbumByHelp)->check (CLI::IsMember ({ "folder", "tag" }))->needs (album);
    render->add_option ("--report", o.report, "write the report as JSON to this file");
    render->add_option ("--plot", o.plot, "draw the file's history as the plug-in's graph into this PNG")
        ->check (pngName)
        ->excludes (outDir);
    render->add_option ("--block", s.blockFrames, "frames per engine block, as a host's buffer size (1 to 16384)")
        ->check (CLI::TypeValidator<int>())
        ->check (CLI::Range (1, Settings::kMaxBlockFrames))
        ->capture_default_str();
    render->add_option ("--jobs", o.jobs, "threads at work (default: one per core this process may use): files rendered at once with --out-dir; "
                                          "the output's meter runs on a thread beside the engine only when there are fewer files than jobs")
        ->check (CLI::TypeValidator<int>())
        ->capture_default_str()
        ->check (CLI::Range (1, 64));
    render->add_flag ("--quiet,-q", o.quiet, "print nothing but errors");
    render->add_flag ("--no-overwrite,-n", o.noOverwrite, "keep every OUT that exists already: its render is skipped, with a note");
    return render;
}

CLI::App* addMeasureCommand (CLI::App& app, MeasureOptions& o)
{
    std::vector<std::string> presetList;
    for (const auto& p : presets())
        presetList.push_back (p.name);

    auto* measure = app.add_subcommand ("measure", "Report the loudness and peaks of files as they are.");
    measure->add_option ("IN", o.files, "audio files or folders (as render reads them; \"-\" for a WAV on standard input)")->required();
    measure->add_flag ("--json", o.json, "print the reports as a JSON array");
    measure->add_flag ("--dialogue", o.dialogue, "the dialogue-gated loudness too (where someone speaks, found by a speech detector) and the "
                                                 "share of the programme that is dialogue; --check dialogue implies it");
    measure->add_option ("--check", o.check, "state whether each file complies with this preset: " + presetNames())
        ->check (CLI::IsMember (presetList));
    measure->add_flag ("--dual-mono", o.dualMono, kDualMonoHelp);
    measure->add_option ("--tags", o.tags, "write loudness tags into each file in place of every earlier loudness tag (its audio "
                                           "untouched, checked; the same file, hard links and all: a tagged copy is checked beside it, "
                                           "then written into it): replaygain or r128, as render --tags")
        ->check (CLI::IsMember (kGainTagNames));
    auto* album = measure->add_flag ("--album", o.album, "each album's loudness and peak too (its tracks as if played one after another; "
                                                         "each folder is an album, or see --album-by); with --tags also album tags");
    measure->add_option ("--album-by", o.albumBy, kAlbumByHelp)->check (CLI::IsMember ({ "folder", "tag" }))->needs (album);
    measure->add_flag ("--verify", o.verify, "check the loudness each file claims (a WAV's bext loudness, ReplayGain and R128 tags, "
                                             "track and album) against its audio, each within its own precision; exit status 4 when one "
                                             "does not agree");
    measure->add_option ("--jobs", o.jobs, "files measured at once (default: one per core this process may use); the reports keep "
                                           "the files' order")
        ->check (CLI::TypeValidator<int>())
        ->capture_default_str()
        ->check (CLI::Range (1, 64));
    measure->add_flag ("--quiet,-q", o.quiet, "print nothing but errors (the exit status still tells --check's verdict)")->excludes ("--json");
    return measure;
}

// The command line as options, or nothing when it asked for --help or --version (then printed).
// Throws Failure (a bad command line) with CLI11's own one-line message.
std::optional<CommandLine> parseCommandLine (int argc, char** argv)
{
    CLI::App app ("Keeps audio files at a chosen loudness under a peak ceiling, with the KZ Loudness engine.\n"
                  "Exit status: 0 success, 1 a file failed, 2 bad command line, 3 the target was missed (by --exact,\n"
                  "or by linear mode stopped at --max-limiting; the closest output is written), 4 a file does not\n"
                  "comply with --check's preset, or what it claims about its loudness does not agree (measure --verify).",
                  "kz-loudness");
    app.set_version_flag ("--version", "kz-loudness " KZ_VERSION);
    app.require_subcommand (1);

    CommandLine c;
    auto* render = addRenderCommand (app, c.render);
    auto* measure = addMeasureCommand (app, c.measure);
    auto* presetsCommand = app.add_subcommand ("presets", "List the delivery presets with their loudness, tolerance and true-peak maximum.");
    // Writes the demonstration programme that `make demo` renders.
    auto* programme = app.add_subcommand ("demo-programme", "")->group ("");
    programme->add_option ("OUT", c.programmeFile)->required();

    try
    {
        app.parse (argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        if (e.get_exit_code() == 0)
        {
            app.exit (e);
            return std::nullopt;
        }
        // No command, or one kz-loudness does not have: CLI11 would say only that one is required.
        if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*> (&e) != nullptr)
        {
            std::vector<std::string> names;
            for (const auto* command : app.get_subcommands ([] (CLI::App* a) { return ! a->get_group().empty(); }))
                names.push_back (command->get_name());
            std::string commands;
            for (size_t i = 0; i < names.size(); ++i)
                commands += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
            throw usageFailure (argc > 1 ? "\"" + std::string (argv[1]) + "\" is not a command; give " + commands
                                         : "a command is needed: " + commands);
        }
        throw usageFailure (e.what());
    }

    auto& given = c.render.given;
    for (size_t i = 0; i < kParameters.size(); ++i)
        if (! kParameters[i].isChoice() && render->count (std::string (kParameters[i].option)) > 0)
            given.parameters[i] = c.render.parameters[i];
    if (render->count ("--exact") > 0)
        given.exact = c.render.settings.exact;
    if (render->count ("--max-limiting") > 0)
        given.maxLimitingDb = c.render.settings.maxLimitingDb;
    for (const auto* option : kLevellerOptions)
        if (render->count (option) > 0)
            given.levellerOptions.push_back (option);

    using Command = CommandLine::Command;
    c.command = render->parsed()          ? Command::render
                : measure->parsed()       ? Command::measure
                : presetsCommand->parsed() ? Command::presets
                                           : Command::demoProgramme;
    return c;
}

//==============================================================================
// The parameters move in steps: a value between steps is used as the nearest step, and said so.
void snapToStep (float& value, ParameterIndex index, bool quiet)
{
    const double step = kParameters[index].step;
    const double stepsPerUnit = kParameters[index].stepsPerUnit();
    const float snapped = (float) (std::round ((double) value * stepsPerUnit) / stepsPerUnit);
    if (std::islessgreater (snapped, value) && ! quiet)
    {
        char text[128];
        std::snprintf (text, sizeof (text), "%s %g is used as %.*f (the parameter's %g steps)", kParameters[index].option.data(), (double) value,
                       (int) std::lround (std::log10 (stepsPerUnit)), (double) snapped, step);
        note (text);
    }
    value = snapped;
}

// The value a preset sets a parameter to, where it sets one: its target, its ceiling at its
// true-peak maximum, and the rider's speed and range where it chooses them.
std::optional<float> presetValue (const Preset& p, ParameterIndex index)
{
    switch (index)
    {
        case kTarget: return (float) p.targetLufs;
        case kCeiling: return (float) p.maxTruePeakDbtp;
        case kSpeed: return p.speedSeconds;
        case kRange: return p.rangeDb;
        case kLimiter: break; // a preset's true peak asks for the clean limiter, below
    }
    return std::nullopt;
}

// OUT's format as the command line names it: an extension kz-loudness does not write, or --bits
// that the format does not hold, is a bad command line.
OutputFormat commandLineFormat (const fs::path& out, int bits)
{
    try
    {
        return outputFormatFor (out, bits);
    }
    catch (const Failure& failure)
    {
        throw usageFailure (failure.what());
    }
}

// Settings from the preset and the options as given, then the checks CLI11 cannot make: options
// that depend on each other's values, and the files render takes.
void prepareRender (RenderOptions& o)
{
    auto& s = o.settings;
    const auto* p = findPreset (o.preset);
    // Each parameter as given, else as the preset sets it, else its default.
    for (size_t i = 0; i < kParameters.size(); ++i)
    {
        const auto index = (ParameterIndex) i;
        if (kParameters[index].isChoice())
            continue;
        const auto fromPreset = p != nullptr ? presetValue (*p, index) : std::nullopt;
        s.value (index) = o.given.parameters[index].value_or (fromPreset.value_or (o.parameters[index]));
    }
    if (p != nullptr)
    {
        // A delivery is checked to within its tolerance (0.5 LU for EBU R 128), closer than the
        // rider alone lands on a wide programme.
        if (! o.given.exact)
            s.exact = true;
        if (o.mode.empty())
            s.mode = p->mode;
        // The rider's speed or range given to a preset that levels asks for the rider.
        if (o.mode.empty() && s.mode == Mode::level && (o.given.parameters[kSpeed] || o.given.parameters[kRange]))
            s.mode = Mode::ride;
        if (p->dialogueGated && o.anchor.empty())
        {
            s.anchor = Anchor::dialogue;
            s.fewSpeechTargetLufs = (float) p->fewSpeechTargetLufs;
        }
        // An explicit zero-latency limiter wins over the preset's true peak, as other options do.
        if (o.limiter != "zero-latency")
            s.truePeak = true;
        else if (! s.truePeak && ! o.quiet)
            note ("note: --limiter zero-latency holds sample peaks only; inter-sample peaks may go over the preset's true-peak maximum");
    }
    s.limiter = o.limiter == "zero-latency" ? LimiterMode::zeroLatency : LimiterMode::clean;
    if (! o.mode.empty())
        s.mode = o.mode == "linear" ? Mode::linear : o.mode == "level" ? Mode::level : Mode::ride;
    s.gainTags = gainTagsNamed (o.tags);
    if (o.anchor == "dialogue")
        s.anchor = Anchor::dialogue;
    else if (o.anchor == "programme")
        s.anchor = Anchor::programme;
    if (s.anchor == Anchor::dialogue)
        s.dialogue = true;
    // Checking a dialogue-gated preset needs OUT's dialogue.
    if (const auto* checked = findPreset (o.check); checked != nullptr && checked->dialogueGated)
        s.dialogue = true;
    if (o.album)
    {
        if (o.outDir.empty())
            throw usageFailure ("--album levels a set of files: give them with --out-dir");
        if (o.mode == "ride" || o.mode == "level")
            throw usageFailure ("--album keeps the differences between tracks with one linear gain; it does not " + o.mode);
        if (s.anchor == Anchor::dialogue)
            throw usageFailure ("--album levels the set's whole programme; it does not anchor on dialogue");
        s.mode = Mode::linear;
    }
    if (o.album && o.noOverwrite)
        throw usageFailure ("--album levels every track with one gain; it cannot keep some of them (--no-overwrite)");
    if (o.given.maxLimitingDb && s.mode != Mode::linear)
        throw usageFailure ("--max-limiting bounds linear mode's gain; the rider (--mode ride) has its --range");
    if (! o.given.levellerOptions.empty() && s.mode != Mode::level)
        throw usageFailure (o.given.levellerOptions.front() + " is for the leveller (--mode level)");
    if (s.mode == Mode::level && ! o.album)
        for (const auto index : { kSpeed, kRange })
            if (o.given.parameters[index])
                throw usageFailure (std::string (kParameters[index].option)
                                    + " sets the rider; --mode level plans its gain (its bounds: --max-correction, --max-rate)");
    if (s.broadcastWave && o.outDir.empty() && o.files.size() == 2 && commandLineFormat (commandLinePath (o.files[1], true), s.bits).name != "WAV")
        throw usageFailure ("--bwf is for WAV output: a broadcast extension lives in a WAV");

    if (s.truePeak && s.limiter == LimiterMode::zeroLatency)
        throw usageFailure ("--true-peak needs --limiter clean: zero latency has no look-ahead to find inter-sample peaks in");
    if (o.outDir.empty() && o.files.size() != 2)
        throw usageFailure ("render takes IN OUT, or IN... --out-dir DIR");
    if (! o.outDir.empty() && std::find (o.files.begin(), o.files.end(), "-") != o.files.end())
        throw usageFailure ("standard input is for render IN OUT, not for --out-dir");
    if (o.outDir.empty() && o.files[1] == "-" && ::isatty (STDOUT_FILENO) != 0)
        throw usageFailure ("standard output is a terminal, not a place for audio: name OUT, or send \"-\" into a pipe");
    if (o.outDir.empty())
    {
        const auto in = commandLinePath (o.files[0]), out = commandLinePath (o.files[1], true);
        commandLineFormat (out, s.bits);
        if (sameFile (in, out))
            throw usageFailure (shownName (out) + ": is the input file; choose another output");
    }

    for (size_t i = 0; i < kParameters.size(); ++i)
        if (! kParameters[i].isChoice())
            snapToStep (s.value ((ParameterIndex) i), (ParameterIndex) i, o.quiet);
}

//==============================================================================
// --exact missing its target (or linear mode stopped at --max-limiting) is reported, a line each.
void reportMisses (const Outcomes& outcomes)
{
    for (const auto& o : outcomes)
        if (const auto* r = o.rendered(); r != nullptr && ! r->reachedTarget)
            report (Failure (ExitStatus::targetMissed, exactMiss (*r)));
}

std::string jsonText (const nlohmann::json& json)
{
    // A file name that is not UTF-8 still gives a report.
    return json.dump (2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Where the tables go: stdout, unless the audio itself goes there.
std::ostream& tableStream (bool audioOnStdout) { return audioOnStdout ? std::cerr : std::cout; }

// Checks that --report and --plot name neither IN, OUT nor each other, before anything is written.
void checkExtraOutputs (const RenderOptions& o, const std::vector<fs::path>& inputs, const std::vector<fs::path>& outputs)
{
    struct Named
    {
        const char* option;
        fs::path file;
    };
    std::vector<Named> extras;
    if (! o.report.empty())
        extras.push_back ({ "--report", commandLinePath (o.report, true) });
    if (! o.plot.empty())
        extras.push_back ({ "--plot", commandLinePath (o.plot, true) });

    for (size_t i = 0; i < extras.size(); ++i)
    {
        const auto& e = extras[i];
        const auto refusal = [&] (const std::string& what)
        { return usageFailure (shownName (e.file) + ": " + e.option + " names " + what + "; choose another name"); };
        if (isStandardOutput (e.file))
            throw refusal ("standard output");
        for (const auto& in : inputs)
        {
            std::error_code error;
            if (sameFile (in, e.file) || (fs::is_directory (in, error) && isInside (e.file, in) && isAudioFileName (e.file)))
                throw refusal ("an input file");
        }
        for (const auto& out : outputs)
            if (sameFile (out, e.file))
                throw refusal ("an output file");
        for (size_t j = 0; j < i; ++j)
            if (sameFile (extras[j].file, e.file))
                throw refusal (std::string ("the same file as ") + extras[j].option);
        checkWritable (e.file);
    }
}

// --no-overwrite: an OUT that exists (a link too, even one pointing nowhere) is kept and its render
// skipped, with a note.
bool keepsExisting (const RenderOptions& o, const fs::path& out)
{
    std::error_code error;
    if (! o.noOverwrite || isStandardOutput (out) || ! fs::exists (fs::symlink_status (out, error)))
        return false;
    if (! o.quiet)
        note ("note: " + shownName (out) + " exists and is kept (--no-overwrite); skipped");
    return true;
}

ExitStatus renderOne (const RenderOptions& o)
{
    const auto in = commandLinePath (o.files[0]);
    const auto out = commandLinePath (o.files[1], true);
    const auto* checked = findPreset (o.check);

    // Every output's name and folder is checked before the work starts.
    checkExtraOutputs (o, { in }, { out });
    checkOutputFor (in, out, o.settings.bits);
    if (keepsExisting (o, out))
        return ExitStatus::success;

    return failingAs (shownName (in),
                      [&]
                      {
                          Progress progress (in.filename().string(), o.quiet);
                          auto settings = o.settings;
                          settings.meterOnThread = o.jobs > 1;
                          const auto part = progress.file (renderPlan (settings, out));
                          auto result = renderFile (in, out, settings, part->callback());

                          // Audio, report and plot are committed together or not at all.
                          std::unique_ptr<TempFile> report, plot;
                          if (! o.report.empty())
                              report = writeContents (commandLinePath (o.report, true), jsonText (reportJson (result, checked)));
                          if (! o.plot.empty())
                              plot = writePlot (result, commandLinePath (o.plot, true));
                          std::vector<TempFile*> together { result.pending.get() };
                          for (auto* extra : { report.get(), plot.get() })
                              if (extra != nullptr)
                                  together.push_back (extra);
                          commitTogether (together);
                          progress.complete();

                          if (! o.quiet)
                          {
                              for (const auto& line : result.notes)
                                  note (line);
                              if (o.settings.dualMono && result.in.channels != 1)
                                  note ("note: --dual-mono is for mono files; " + result.in.name + " has " + std::to_string (result.in.channels)
                                        + " channels and is measured as it is");
                              tableStream (isStandardOutput (out)) << reportTable (result, checked) << std::flush;
                          }
                          const Outcomes outcome { { result.in.name, result.out.name, std::move (result) } };
                          reportMisses (outcome);
                          return exitStatusOf (outcome, checked);
                      });
}

// The albums' lines under the batch table: "album: ..." for one, "album NAME: ..." each for several.
std::string albumsTable (const AlbumsOutcome& albums)
{
    std::string text;
    for (const auto& a : albums.albums)
        if (a.measured)
            text += albums.albums.size() == 1 ? albumTable (a) : "album " + a.name + albumTable (a).substr (5);
    return text;
}

// The report of albums: {"album": ..., "tracks": [...]} for one, as for several in {"albums": [...]}.
nlohmann::json albumsJson (const AlbumsOutcome& albums, const nlohmann::json& tracks)
{
    const auto one = [&] (size_t a)
    {
        auto its = nlohmann::json::array();
        for (const auto i : albums.trackIndices[a])
            its.push_back (tracks[i]);
        const auto& album = albums.albums[a];
        auto json = album.measured ? albumJson (album, its) : nlohmann::json { { "tracks", its } };
        if (albums.albums.size() > 1 && album.measured)
            json["album"]["name"] = album.name;
        else if (albums.albums.size() > 1)
            json["album"] = { { "name", album.name } };
        return json;
    };
    if (albums.albums.size() == 1)
        return one (0);
    nlohmann::json all { { "albums", nlohmann::json::array() } };
    for (size_t a = 0; a < albums.albums.size(); ++a)
        all["albums"].push_back (one (a));
    return all;
}

ExitStatus renderMany (const RenderOptions& o)
{
    const auto* checked = findPreset (o.check);
    const auto outDir = commandLinePath (o.outDir);
    checkWritable (outDir / "output");

    std::vector<fs::path> inputs;
    for (const auto& f : o.files)
        inputs.push_back (commandLinePath (f));
    const auto found = batchFiles (inputs, outDir);
    // With --no-overwrite, outputs that exist are kept: those files are skipped, and say so.
    std::vector<BatchFile> files;
    std::vector<bool> skipped;
    for (const auto& f : found)
    {
        skipped.push_back (keepsExisting (o, f.output));
        if (! skipped.back())
            files.push_back (f);
    }
    std::vector<fs::path> ins (inputs), outs;
    for (const auto& f : files)
    {
        ins.push_back (f.input);
        outs.push_back (f.output);
    }
    checkExtraOutputs (o, ins, outs);

    Progress progress ({}, o.quiet);
    if (! o.album)
        progress.countFiles ((int) files.size(), "done");
    const auto onFailure = [&] (const Failure& failure)
    {
        progress.finish();
        report (failure);
    };
    std::optional<AlbumsOutcome> albums;
    if (o.album)
        albums = renderAlbums (files, albumByNamed (o.albumBy), o.settings, o.jobs, progress, onFailure);
    auto done = albums ? std::move (albums->tracks) : renderBatch (files, o.settings, o.jobs, progress, onFailure);
    progress.complete();

    // Every file in the report and the table, the ones that failed or were kept too.
    Outcomes outcomes;
    auto next = done.begin();
    for (size_t i = 0; i < found.size(); ++i)
        if (skipped[i])
            outcomes.push_back ({ shownName (found[i].input), shownName (found[i].output),
                                  Skipped { shownName (found[i].output) + " exists and is kept (--no-overwrite)" } });
        else if (next != done.end())
            outcomes.push_back (std::move (*next++));

    if (! o.report.empty())
    {
        const auto tracks = outcomesJson (outcomes, checked);
        const auto json = ! albums ? tracks : albumsJson (*albums, tracks);
        writeContents (commandLinePath (o.report, true), jsonText (json))->commit();
    }
    if (! o.quiet)
    {
        for (const auto& f : outcomes)
            if (const auto* r = f.rendered())
                for (const auto& line : r->notes)
                    note (line);
        std::cout << batchTable (outcomes, checked) << (albums ? albumsTable (*albums) : std::string()) << std::flush;
        if (o.settings.dualMono)
            if (const auto line = dualMonoNote (outcomes); ! line.empty())
                note (line);
    }

    bool albumMissed = false;
    if (albums)
        for (const auto& a : albums->albums)
            if (! a.reachedTarget)
            {
                albumMissed = true;
                report (Failure (ExitStatus::targetMissed, (albums->albums.size() > 1 ? "album " + a.name + ": " : std::string()) + albumMiss (a, o.settings)));
            }
    reportMisses (outcomes);
    return worse (exitStatusOf (outcomes, checked), albumMissed ? ExitStatus::targetMissed : ExitStatus::success);
}

ExitStatus measure (const MeasureOptions& o)
{
    if (! o.tags.empty() && std::find (o.files.begin(), o.files.end(), "-") != o.files.end())
        throw usageFailure ("--tags writes into the files measured; standard input is not a file");
    MeasureRequest request;
    for (const auto& f : o.files)
        request.inputs.push_back (commandLinePath (f));
    request.checked = findPreset (o.check);
    request.json = o.json;
    request.quiet = o.quiet;
    request.dualMono = o.dualMono;
    request.dialogue = o.dialogue;
    request.tags = gainTagsNamed (o.tags);
    request.album = o.album;
    request.albumBy = albumByNamed (o.albumBy);
    request.verify = o.verify;
    request.jobs = o.jobs;
    return measureFiles (request);
}

ExitStatus run (CommandLine& c)
{
    using Command = CommandLine::Command;
    switch (c.command)
    {
        case Command::render:
            prepareRender (c.render);
            return c.render.outDir.empty() ? renderOne (c.render) : renderMany (c.render);
        case Command::measure:
            return measure (c.measure);
        case Command::presets:
            std::cout << presetTable() << std::flush;
            return ExitStatus::success;
        case Command::demoProgramme:
            writeDemoProgramme (commandLinePath (c.programmeFile, true));
            return ExitStatus::success;
    }
    return ExitStatus::success;
}
} // namespace
} // namespace kz::cli

int main (int argc, char** argv)
{
    using namespace kz::cli;
    installSignalCleanup();
    try
    {
        auto commandLine = parseCommandLine (argc, argv);
        return commandLine ? (int) run (*commandLine) : 0;
    }
    catch (const Failure& failure)
    {
        return (int) report (failure);
    }
    catch (const std::exception& e)
    {
        return (int) report (Failure (ExitStatus::fileFailed, e.what()));
    }
}
