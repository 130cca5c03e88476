// kz-loudness: the KZ Loudness engine for audio files.

#include "cli/AudioFiles.h"
#include "cli/Batch.h"
#include "cli/Plot.h"
#include "cli/Presets.h"
#include "cli/Programme.h"
#include "cli/Progress.h"
#include "cli/Render.h"
#include "cli/Report.h"
#include "cli/SafeOutput.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

namespace
{
// Exit status. "Does not comply" wins over "--exact missed": compliance is what a delivery asks.
constexpr int kFailed = 1, kUsage = 2, kTargetMissed = 3, kDoesNotComply = 4;

// "-" is standard input as IN (the first file of render and measure) and standard output as OUT.
juce::File fileArgument (const std::string& path, bool isOutput = false)
{
    if (path == "-")
        return isOutput ? kz::cli::standardOutput() : kz::cli::standardInput();
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
}

void printError (const std::string& message) { std::fprintf (stderr, "kz-loudness: %s\n", message.c_str()); }

struct RenderOptions
{
    std::vector<std::string> files;
    std::string outDir, report, plot, limiter = "clean", preset, check;
    kz::cli::Settings settings;
    int jobs = (int) std::max (1u, std::thread::hardware_concurrency());
    bool quiet = false;
};

std::string exactMiss (const kz::cli::RenderResult& r)
{
    const auto name = kz::cli::shownName (r.input).toStdString();
    char text[512];
    if (r.tooShortToMeasure())
    {
        std::snprintf (text, sizeof (text), "%s: --exact could not reach %.1f LUFS: the file is too short to measure (%.2f s; a loudness needs at least 0.4 s)",
                       name.c_str(), (double) r.settings.targetLufs, r.seconds());
        return text;
    }
    if (! std::isfinite (r.out.integratedLufs))
    {
        std::snprintf (text, sizeof (text), "%s: --exact could not reach %.1f LUFS: the output is silent (no block above the -70 LUFS gate)",
                       name.c_str(), (double) r.settings.targetLufs);
        return text;
    }
    const double error = r.out.integratedLufs - (double) r.settings.targetLufs;
    std::snprintf (text, sizeof (text),
                   "%s: --exact could not reach %.1f LUFS: the output is %.2f LUFS (%.2f LU %s) after %d pass%s; %s holds it back",
                   name.c_str(), (double) r.settings.targetLufs, r.out.integratedLufs, std::abs (error), error < 0 ? "short" : "over",
                   r.passes, r.passes == 1 ? "" : "es", error < 0 ? "the rider's range or the ceiling" : "the rider's range");
    return text;
}

// Where the tables go: stdout, unless the audio itself goes there.
std::ostream& tableStream (bool audioOnStdout) { return audioOnStdout ? std::cerr : std::cout; }

// Checks that --report and --plot name neither IN, OUT nor each other, before anything is written.
void checkExtraOutputs (const RenderOptions& o, const std::vector<juce::File>& inputs, const std::vector<juce::File>& outputs)
{
    struct Named
    {
        const char* option;
        juce::File file;
    };
    std::vector<Named> extras;
    if (! o.report.empty())
        extras.push_back ({ "--report", fileArgument (o.report, true) });
    if (! o.plot.empty())
        extras.push_back ({ "--plot", fileArgument (o.plot, true) });

    for (size_t i = 0; i < extras.size(); ++i)
    {
        const auto& e = extras[i];
        const auto refuse = [&] (const juce::String& what)
        { throw kz::cli::Failure ((kz::cli::shownName (e.file) + ": " + e.option + " names " + what + "; choose another name").toStdString()); };
        if (kz::cli::isStandardOutput (e.file))
            refuse ("standard output");
        for (const auto& in : inputs)
            if (kz::cli::sameFile (in, e.file) || (in.isDirectory() && e.file.isAChildOf (in) && kz::cli::isAudioFileName (e.file)))
                refuse ("an input file");
        for (const auto& out : outputs)
            if (kz::cli::sameFile (out, e.file))
                refuse ("an output file");
        for (size_t j = 0; j < i; ++j)
            if (kz::cli::sameFile (extras[j].file, e.file))
                refuse (juce::String ("the same file as ") + extras[j].option);
        kz::cli::checkWritable (e.file);
    }
}

// Standard input read whole into a temporary file, for --exact's several passes.
std::unique_ptr<kz::cli::TempFile> spoolStandardInput()
{
    auto spool = std::make_unique<kz::cli::TempFile> (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("stdin.wav"));
    kz::cli::InputAudio input (kz::cli::standardInput());
    kz::cli::OutputAudio copy (spool->file(), spool->file(), input.sampleRate(), input.channels(), 32, input.metadata());
    juce::AudioBuffer<float> buffer (input.channels(), 16384);
    for (;;)
    {
        const int n = input.read (buffer, buffer.getNumSamples());
        copy.write (buffer, 0, n);
        if (n < buffer.getNumSamples())
            break;
    }
    copy.finish();
    return spool;
}

int exitStatus (const std::vector<kz::cli::RenderResult>& results, const kz::cli::Preset* checked, bool failed)
{
    if (failed)
        return kFailed;
    bool missed = false, notComplying = false;
    for (const auto& r : results)
    {
        if (! r.reachedTarget)
        {
            printError (exactMiss (r));
            missed = true;
        }
        if (checked != nullptr && ! kz::cli::checkOf (r, true, *checked).complies())
            notComplying = true;
    }
    return notComplying ? kDoesNotComply : (missed ? kTargetMissed : 0);
}

int renderOne (const RenderOptions& o)
{
    if (o.files.size() != 2)
    {
        printError ("render takes IN OUT, or IN... --out-dir DIR (see --help)");
        return kUsage;
    }
    const auto given = fileArgument (o.files[0]);
    auto in = given;
    const auto out = fileArgument (o.files[1], true);
    const auto* checked = kz::cli::findPreset (o.check);

    // Every output's name and folder is checked before the work starts.
    if (! o.plot.empty() && ! fileArgument (o.plot, true).hasFileExtension ("png"))
        throw kz::cli::Failure ((kz::cli::shownName (fileArgument (o.plot, true)) + ": the plot is a PNG; name it .png").toStdString());
    checkExtraOutputs (o, { in }, { out });
    kz::cli::checkOutputFor (in, out, o.settings.bits);

    // With --exact, standard input is kept in a temporary file; messages still name standard input.
    std::unique_ptr<kz::cli::TempFile> spool;
    try
    {
        if (kz::cli::isStandardInput (in) && o.settings.exact)
        {
            spool = spoolStandardInput();
            in = spool->file();
        }

        kz::cli::Progress progress (given.getFileName(), 0.0, o.quiet);
        if (progress.shown())
            progress.addWork (kz::cli::durationOf (in));
        auto settings = o.settings;
        settings.meterOnThread = o.jobs > 1;
        auto result = kz::cli::renderFile (in, out, settings, progress.callback());
        result.input = given;

        // Audio, report and plot are committed together or not at all.
        std::unique_ptr<kz::cli::TempFile> report, plot;
        if (! o.report.empty())
            report = kz::cli::writeText (fileArgument (o.report), kz::cli::reportJson (result, true, checked).dump (2) + "\n");
        if (! o.plot.empty())
            plot = kz::cli::writePlot (result, fileArgument (o.plot));
        std::vector<kz::cli::TempFile*> together { result.pending.get() };
        for (auto* extra : { report.get(), plot.get() })
            if (extra != nullptr)
                together.push_back (extra);
        kz::cli::commitTogether (together);
        progress.finish();

        if (! o.quiet)
            tableStream (kz::cli::isStandardOutput (out)) << kz::cli::reportTable (result, true, checked) << std::flush;
        return exitStatus ({ result }, checked, false);
    }
    catch (const kz::cli::Failure& e)
    {
        if (spool == nullptr)
            throw;
        throw kz::cli::Failure (juce::String (e.what()).replace (kz::cli::shownName (spool->file()), kz::cli::shownName (given)).toStdString());
    }
    catch (const std::exception& e)
    {
        // A library's own exception still names the file.
        throw kz::cli::Failure ((kz::cli::shownName (given) + ": " + e.what()).toStdString());
    }
}

int renderMany (const RenderOptions& o)
{
    if (! o.plot.empty())
    {
        printError ("--plot draws one file: use it with render IN OUT");
        return kUsage;
    }
    const auto* checked = kz::cli::findPreset (o.check);

    const auto outDir = fileArgument (o.outDir);
    if (! outDir.isDirectory())
        throw kz::cli::Failure ((kz::cli::shownName (outDir) + ": the output folder does not exist").toStdString());
    kz::cli::checkWritable (outDir.getChildFile ("output"));

    std::vector<juce::File> inputs;
    for (const auto& f : o.files)
    {
        if (f == "-")
        {
            printError ("standard input is for render IN OUT, not for --out-dir");
            return kUsage;
        }
        inputs.push_back (fileArgument (f));
    }
    const auto files = kz::cli::batchFiles (inputs, outDir);
    std::vector<juce::File> ins (inputs), outs;
    for (const auto& f : files)
    {
        ins.push_back (f.input);
        outs.push_back (f.output);
    }
    checkExtraOutputs (o, ins, outs);

    // The files' lengths (each opened once more) only when a progress line shows them.
    kz::cli::Progress progress (juce::String (files.size()) + (files.size() == 1 ? " file" : " files"), 0.0, o.quiet);
    if (progress.shown())
        for (const auto& f : files)
            progress.addWork (kz::cli::durationOf (f.input));
    const auto outcome = kz::cli::renderBatch (files, o.settings, o.jobs, progress,
                                             [&] (const std::string& error)
                                             {
                                                 progress.finish();
                                                 printError (error);
                                             });
    progress.finish();

    if (! o.report.empty())
    {
        auto all = nlohmann::json::array();
        for (const auto& r : outcome.rendered)
            all.push_back (kz::cli::reportJson (r, true, checked));
        kz::cli::writeText (fileArgument (o.report), all.dump (2) + "\n")->commit();
    }
    if (! o.quiet && ! outcome.rendered.empty())
        std::cout << kz::cli::batchTable (outcome.rendered, checked) << std::flush;
    return exitStatus (outcome.rendered, checked, ! outcome.errors.empty());
}

int measure (const std::vector<std::string>& files, bool json, const kz::cli::Preset* checked)
{
    auto all = nlohmann::json::array();
    bool failed = false, notComplying = false;
    for (const auto& f : files)
    {
        const auto in = fileArgument (f);
        try
        {
            const auto result = kz::cli::measureFile (in);
            if (json)
                all.push_back (kz::cli::reportJson (result, false, checked));
            else
                std::cout << kz::cli::reportTable (result, false, checked) << std::flush;
            if (checked != nullptr && ! kz::cli::checkOf (result, false, *checked).complies())
                notComplying = true;
        }
        catch (const kz::cli::Failure& e)
        {
            printError (e.what());
            failed = true;
        }
        catch (const std::exception& e)
        {
            printError ((kz::cli::shownName (in) + ": " + e.what()).toStdString());
            failed = true;
        }
    }
    if (json)
        std::cout << all.dump (2) << std::endl;
    return failed ? kFailed : (notComplying ? kDoesNotComply : 0);
}

// One of the plug-in's parameters as an option: a number within the parameter's range.
CLI::Option* addParameterOption (CLI::App& command, const char* name, float& value, kz::ParameterIndex index, const std::string& what,
                                 const std::string& note = {})
{
    const auto& p = kz::kParameters[index];
    char range[64];
    std::snprintf (range, sizeof (range), " (%g to %g", (double) p.lowest, (double) p.highest);
    return command.add_option (name, value, what + range + note + ")")
        ->check (CLI::Number)
        ->check (CLI::Range (p.lowest, p.highest))
        ->capture_default_str();
}

// The parameters move in steps of 0.1: a value between steps is used as the nearest step, and said so.
void snapToSteps (float& value, const char* option, bool quiet)
{
    const float snapped = (float) (std::round ((double) value * 10.0) / 10.0);
    if (std::islessgreater (snapped, value) && ! quiet)
        std::fprintf (stderr, "kz-loudness: %s %g is used as %.1f (the parameter's 0.1 steps)\n", option, (double) value, (double) snapped);
    value = snapped;
}
} // namespace

int main (int argc, char** argv)
{
    kz::cli::installSignalCleanup();

    CLI::App app ("Keeps audio files at a chosen loudness under a peak ceiling, with the KZ Loudness engine.\n"
                  "Exit status: 0 success, 1 a file failed, 2 bad command line, 3 --exact missed the target\n"
                  "(the closest output is written), 4 a file does not comply with --check's preset.",
                  "kz-loudness");
    app.set_version_flag ("--version", "kz-loudness " KZ_VERSION);
    app.require_subcommand (1);

    const auto presetNames = kz::cli::presetNames();
    std::vector<std::string> presetList;
    for (const auto& p : kz::cli::presets())
        presetList.push_back (p.name);

    RenderOptions o;
    auto& s = o.settings;
    auto* render = app.add_subcommand ("render", "Render IN to OUT, or each IN into --out-dir, through the engine.\n"
                                                 "IN: WAV/RF64 (any PCM or float, 64-bit float included), AIFF, FLAC, Ogg Vorbis, Opus\n"
                                                 "or MP3, mono or stereo; \"-\" reads a WAV from standard input.\n"
                                                 "OUT's extension picks the format: .wav 32-bit float (RF64 beyond 4 GB),\n"
                                                 ".aif/.aiff and .flac 24-bit, .ogg Vorbis (VBR, about 140 kb/s on stereo music),\n"
                                                 ".opus (VBR, about 150 kb/s; 8, 12, 16, 24 or 48 kHz only), .mp3 (LAME VBR,\n"
                                                 "its best quality, about 170 kb/s); lossy OUT is measured as written, decoded again;\n"
                                                 "\"-\" writes a WAV to standard output. Tags and a WAV's broadcast info carry over.\n"
                                                 "OUT has IN's length, rate, channels and timing (the look-ahead is compensated).\n"
                                                 "A folder as IN with --out-dir renders its audio files into the same relative paths.");
    render->add_option ("IN", o.files, "IN OUT, or IN... (files or folders) with --out-dir")->required();
    render->add_option ("--out-dir", o.outDir, "render each IN into this existing folder, under IN's file name");
    auto* preset = render->add_option ("--preset", o.preset, "delivery preset: sets --target, --ceiling at its true-peak maximum, --true-peak and --exact (explicit options win; --no-exact for one pass): " + presetNames)
                       ->check (CLI::IsMember (presetList));
    auto* target = addParameterOption (*render, "--target", s.targetLufs, kz::kTarget, "loudness the rider steers to, LUFS");
    addParameterOption (*render, "--speed", s.speedSeconds, kz::kSpeed, "longest time constant of the rider, seconds");
    addParameterOption (*render, "--range", s.rangeDb, kz::kRange, "largest correction either way, dB", "; 0 turns the rider off");
    auto* ceiling = addParameterOption (*render, "--ceiling", s.ceilingDb, kz::kCeiling,
                                        "highest output sample peak (true peak with --true-peak), dBFS");
    render->add_option ("--limiter", o.limiter, "clean (5 ms look-ahead) or zero-latency")
                        ->check (CLI::IsMember ({ "clean", "zero-latency" }))
                        ->capture_default_str();
    render->add_flag ("--true-peak", s.truePeak,
                      "the ceiling holds true (inter-sample) peaks too, as libebur128 measures them; needs --limiter clean");
    auto* exact = render->add_flag ("--exact,!--no-exact", s.exact, "search (measuring integrated loudness only) for the rider target that brings the output within 0.1 LU of --target, at most 4 passes, each kept in a scratch file beside OUT, then write the closest into OUT");
    render->add_option ("--bits", s.bits, "bits of WAV, AIFF and FLAC output: 16 (TPDF dither), 24 or 32 (float; not FLAC)")
        ->check (CLI::IsMember ({ 16, 24, 32 }));
    render->add_option ("--check", o.check, "state whether OUT complies with this preset's loudness and true peak: " + presetNames)
        ->check (CLI::IsMember (presetList));
    render->add_option ("--report", o.report, "write the report as JSON to this file");
    render->add_option ("--plot", o.plot, "draw the file's history as the plug-in's graph into this PNG");
    render->add_option ("--block", s.blockFrames, "frames per engine block, as a host's buffer size (1 to 16384)")
        ->check (CLI::TypeValidator<int>())
        ->check (CLI::Range (1, kz::cli::Settings::kMaxBlockFrames))
        ->capture_default_str();
    render->add_option ("--jobs", o.jobs, "threads at work (default: one per core): files rendered at once with --out-dir; "
                                          "the output's meter runs on a thread beside the engine only when there are fewer files than jobs")
        ->check (CLI::TypeValidator<int>())
        ->check (CLI::Range (1, 64));
    render->add_flag ("--quiet,-q", o.quiet, "print nothing but errors");

    std::vector<std::string> measureFiles;
    bool json = false;
    std::string measureCheck;
    auto* measureCommand = app.add_subcommand ("measure", "Report the loudness and peaks of files as they are.");
    measureCommand->add_option ("IN", measureFiles, "audio files (as render reads them; \"-\" for a WAV on standard input)")->required();
    measureCommand->add_flag ("--json", json, "print the reports as a JSON array");
    measureCommand->add_option ("--check", measureCheck, "state whether each file complies with this preset: " + presetNames)
        ->check (CLI::IsMember (presetList));

    auto* presetsCommand = app.add_subcommand ("presets", "List the delivery presets with their loudness, tolerance and true-peak maximum.");

    // Writes the demonstration programme that `make demo` renders.
    std::string programmeFile;
    auto* programme = app.add_subcommand ("demo-programme", "")->group ("");
    programme->add_option ("OUT", programmeFile)->required();

    try
    {
        app.parse (argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        if (e.get_exit_code() == 0)
            return app.exit (e);
        printError (std::string (e.what()) + " (see kz-loudness --help)");
        return kUsage;
    }

    if (const auto* p = kz::cli::findPreset (o.preset))
    {
        if (target->count() == 0)
            s.targetLufs = (float) p->targetLufs;
        if (ceiling->count() == 0)
            s.ceilingDb = (float) p->maxTruePeakDbtp;
        // A delivery is checked to within its tolerance (0.5 LU for EBU R 128), closer than the
        // rider alone lands on a wide programme.
        if (exact->count() == 0)
            s.exact = true;
        // An explicit zero-latency limiter wins over the preset's true peak, as other options do.
        if (o.limiter != "zero-latency")
            s.truePeak = true;
        else if (! s.truePeak && ! o.quiet)
            std::cerr << "kz-loudness: note: --limiter zero-latency holds sample peaks only; "
                         "inter-sample peaks may go over the preset's true-peak maximum\n";
    }
    juce::ignoreUnused (preset);
    s.limiter = o.limiter == "zero-latency" ? kz::LimiterMode::zeroLatency : kz::LimiterMode::clean;
    if (s.truePeak && s.limiter == kz::LimiterMode::zeroLatency)
    {
        printError ("--true-peak needs --limiter clean: zero latency has no look-ahead to find inter-sample peaks in");
        return kUsage;
    }
    snapToSteps (s.targetLufs, "--target", o.quiet);
    snapToSteps (s.speedSeconds, "--speed", o.quiet);
    snapToSteps (s.rangeDb, "--range", o.quiet);
    snapToSteps (s.ceilingDb, "--ceiling", o.quiet);

    const juce::ScopedJuceInitialiser_GUI juce;

    try
    {
        if (programme->parsed())
        {
            kz::cli::writeDemoProgramme (fileArgument (programmeFile));
            return 0;
        }
        if (presetsCommand->parsed())
        {
            std::cout << kz::cli::presetTable() << std::flush;
            return 0;
        }
        if (measureCommand->parsed())
            return measure (measureFiles, json, kz::cli::findPreset (measureCheck));
        return o.outDir.empty() ? renderOne (o) : renderMany (o);
    }
    catch (const std::exception& e)
    {
        printError (e.what());
        return kFailed;
    }
}
