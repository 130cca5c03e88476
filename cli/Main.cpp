// kz-loudness: the KZ Loudness engine for audio files.

#include "cli/AudioFiles.h"
#include "cli/Batch.h"
#include "cli/Plot.h"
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
constexpr int kFailed = 1, kUsage = 2, kTargetMissed = 3;

juce::String numberText (double v) { return juce::String (v, std::abs (v - std::round (v)) < 1.0e-9 ? 0 : 1); }

// An option value that must be a number from low to high (an integer when whole is set).
CLI::Validator within (double low, double high, const std::string& unit, bool whole = false)
{
    const auto range = (numberText (low) + " to " + numberText (high) + (unit.empty() ? "" : " " + unit)).toStdString();
    return CLI::Validator (
        [=] (std::string& text) -> std::string
        {
            const juce::String s (text);
            const bool number = whole ? s.containsOnly ("-+0123456789") && s.containsAnyOf ("0123456789")
                                      : s.containsOnly ("-+.0123456789eE") && s.containsAnyOf ("0123456789");
            if (! number)
                return "\"" + text + "\" is not " + (whole ? "a whole number" : "a number");
            const double v = s.getDoubleValue();
            if (! (v >= low && v <= high))
                return text + " is outside " + range;
            return {};
        },
        "(" + range + ")");
}

juce::File fileArgument (const std::string& path) { return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str())); }

void printError (const std::string& message) { std::fprintf (stderr, "kz-loudness: %s\n", message.c_str()); }

struct RenderOptions
{
    std::vector<std::string> files;
    std::string outDir, report, plot, limiter = "clean";
    kzcli::Settings settings;
    int jobs = (int) std::max (1u, std::thread::hardware_concurrency());
    bool quiet = false;
};

std::string exactMiss (const kzcli::RenderResult& r)
{
    const double error = r.out.integratedLufs - (double) r.settings.targetLufs;
    char text[512];
    std::snprintf (text, sizeof (text),
                   "%s: --exact could not reach %.1f LUFS: the output is %.2f LUFS (%.2f LU %s) after %d pass%s; %s holds it back",
                   kzcli::shownName (r.input).toRawUTF8(), (double) r.settings.targetLufs, r.out.integratedLufs, std::abs (error),
                   error < 0 ? "short" : "over", r.passes, r.passes == 1 ? "" : "es",
                   error < 0 ? "the rider's range or the ceiling" : "the rider's range");
    return text;
}

int renderOne (const RenderOptions& o)
{
    if (o.files.size() != 2)
    {
        printError ("render takes IN OUT, or IN... --out-dir DIR (see --help)");
        return kUsage;
    }
    const auto in = fileArgument (o.files[0]), out = fileArgument (o.files[1]);

    // Every output's folder is checked before the work starts.
    if (! o.report.empty())
        kzcli::checkWritable (fileArgument (o.report));
    if (! o.plot.empty())
    {
        if (! fileArgument (o.plot).hasFileExtension ("png"))
            throw kzcli::Failure ((kzcli::shownName (fileArgument (o.plot)) + ": the plot is a PNG; name it .png").toStdString());
        kzcli::checkWritable (fileArgument (o.plot));
    }

    kzcli::Progress progress (in.getFileName(), kzcli::durationOf (in), o.quiet);
    auto result = kzcli::renderFile (in, out, o.settings, progress.callback());

    std::unique_ptr<kzcli::TempFile> report, plot;
    if (! o.report.empty())
        report = kzcli::writeText (fileArgument (o.report), kzcli::reportJson (result, true).dump (2) + "\n");
    if (! o.plot.empty())
        plot = kzcli::writePlot (result, fileArgument (o.plot));

    result.commit();
    for (auto* extra : { report.get(), plot.get() })
        if (extra != nullptr)
            extra->commit();
    progress.finish();

    if (! o.quiet)
        std::cout << kzcli::reportTable (result, true) << std::flush;
    if (! result.reachedTarget)
    {
        printError (exactMiss (result));
        return kTargetMissed;
    }
    return 0;
}

int renderMany (const RenderOptions& o)
{
    if (! o.plot.empty())
    {
        printError ("--plot draws one file: use it with render IN OUT");
        return kUsage;
    }

    const auto outDir = fileArgument (o.outDir);
    if (! outDir.isDirectory())
        throw kzcli::Failure ((kzcli::shownName (outDir) + ": the output folder does not exist").toStdString());
    kzcli::checkWritable (outDir.getChildFile ("output"));
    if (! o.report.empty())
        kzcli::checkWritable (fileArgument (o.report));

    std::vector<juce::File> inputs;
    double seconds = 0.0;
    for (const auto& f : o.files)
    {
        inputs.push_back (fileArgument (f));
        seconds += o.quiet ? 0.0 : kzcli::durationOf (inputs.back());
    }

    kzcli::Progress progress (juce::String (inputs.size()) + (inputs.size() == 1 ? " file" : " files"), seconds, o.quiet);
    const auto outcome = kzcli::renderBatch (inputs, outDir, o.settings, o.jobs, progress,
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
            all.push_back (kzcli::reportJson (r, true));
        kzcli::writeText (fileArgument (o.report), all.dump (2) + "\n")->commit();
    }
    if (! o.quiet && ! outcome.rendered.empty())
        std::cout << kzcli::batchTable (outcome.rendered) << std::flush;

    bool missed = false;
    for (const auto& r : outcome.rendered)
        if (! r.reachedTarget)
        {
            printError (exactMiss (r));
            missed = true;
        }
    return ! outcome.errors.empty() ? kFailed : (missed ? kTargetMissed : 0);
}

int measure (const std::vector<std::string>& files, bool json)
{
    auto all = nlohmann::json::array();
    bool failed = false;
    for (const auto& f : files)
    {
        try
        {
            const auto result = kzcli::measureFile (fileArgument (f));
            if (json)
                all.push_back (kzcli::reportJson (result, false));
            else
                std::cout << kzcli::reportTable (result, false) << std::flush;
        }
        catch (const kzcli::Failure& e)
        {
            printError (e.what());
            failed = true;
        }
    }
    if (json)
        std::cout << all.dump (2) << std::endl;
    return failed ? kFailed : 0;
}
} // namespace

int main (int argc, char** argv)
{
    kzcli::installSignalCleanup();

    CLI::App app ("Keeps audio files at a chosen loudness under a peak ceiling, with the KZ Loudness engine.\n"
                  "Exit status: 0 success, 1 a file failed, 2 bad command line, 3 --exact missed the target\n"
                  "(the closest output is written).",
                  "kz-loudness");
    app.set_version_flag ("--version", "kz-loudness " KZ_VERSION);
    app.require_subcommand (1);

    RenderOptions o;
    auto& s = o.settings;
    auto* render = app.add_subcommand ("render", "Render IN to OUT, or each IN into --out-dir, through the engine.\n"
                                                 "OUT's extension picks the format: .wav (32-bit float), .flac or .aif/.aiff (24-bit).\n"
                                                 "OUT has IN's length, rate, channels and timing (the look-ahead is compensated).");
    render->add_option ("IN", o.files, "IN OUT, or IN... with --out-dir (WAV, AIFF or FLAC; mono or stereo)")->required();
    render->add_option ("--out-dir", o.outDir, "render each IN into this existing folder, under IN's file name");
    render->add_option ("--target", s.targetLufs, "loudness the rider steers to, LUFS")->check (within (-30, -8, "LUFS"))->capture_default_str();
    render->add_option ("--speed", s.speedSeconds, "longest time constant of the rider, seconds")->check (within (1, 60, "s"))->capture_default_str();
    render->add_option ("--range", s.rangeDb, "largest correction either way, dB (0 turns the rider off)")->check (within (0, 24, "dB"))->capture_default_str();
    render->add_option ("--ceiling", s.ceilingDb, "highest output sample peak, dBFS")->check (within (-9, 0, "dB"))->capture_default_str();
    render->add_option ("--limiter", o.limiter, "clean (5 ms look-ahead) or zero-latency")->check (CLI::IsMember ({ "clean", "zero-latency" }))->capture_default_str();
    render->add_flag ("--exact", s.exact, "render again with a corrected target until the output is within 0.1 LU of --target (at most 4 passes)");
    render->add_option ("--report", o.report, "write the report as JSON to this file");
    render->add_option ("--plot", o.plot, "draw the file's history as the plug-in's graph into this PNG");
    render->add_option ("--block", s.blockFrames, "frames per engine block, as a host's buffer size")
        ->check (within (1, kzcli::Settings::kMaxBlockFrames, "frames", true))
        ->capture_default_str();
    render->add_option ("--jobs", o.jobs, "files rendered at once with --out-dir (default: one per core)")->check (within (1, 64, "", true));
    render->add_flag ("--quiet,-q", o.quiet, "print nothing but errors");

    std::vector<std::string> measureFiles;
    bool json = false;
    auto* measureCommand = app.add_subcommand ("measure", "Report the loudness and peaks of files as they are.");
    measureCommand->add_option ("IN", measureFiles, "WAV, AIFF or FLAC files")->required();
    measureCommand->add_flag ("--json", json, "print the reports as a JSON array");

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

    s.zeroLatency = o.limiter == "zero-latency";
    const juce::ScopedJuceInitialiser_GUI juce;

    try
    {
        if (programme->parsed())
        {
            kzcli::writeDemoProgramme (fileArgument (programmeFile));
            return 0;
        }
        if (measureCommand->parsed())
            return measure (measureFiles, json);
        return o.outDir.empty() ? renderOne (o) : renderMany (o);
    }
    catch (const std::exception& e)
    {
        printError (e.what());
        return kFailed;
    }
}
