// The offline leveller from end to end, until kz-loudness renders with it: reads IN once for its
// loudness, its 100 ms blocks' powers and speech flags (as measure --dialogue does), plans the gain
// for the whole file (level/LevelPlan), renders it in one engine pass under the ceiling's limiter
// and writes OUT (32-bit float WAV, under a temporary name until complete). Prints the plan and
// the loudness of IN and OUT.
//
//   kz_level_render IN OUT [--target LUFS] [--ceiling dB] [--true-peak] [--music-offset LU]
//                   [--max-correction dB] [--max-rate dB/s] [--music-range LU] [--dialogue-anchor]
//                   [--gains FILE] [--plan FILE.json] [--quiet]
//
// --gains FILE skips the analysis and the plan: each line "start end gain" (seconds, seconds, dB)
// holds a gain over a span, with steps at the spans' edges (held before the first, after the last):
// the bound an exact gain per turn gives, for the leveller's benchmark.
#include "cli/AudioFiles.h"
#include "cli/Dialogue.h"
#include "cli/Failure.h"
#include "cli/Meter.h"
#include "cli/Paths.h"
#include "cli/Render.h"
#include "cli/SafeOutput.h"
#include "engine/Engine.h"
#include "level/LevelPlan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace
{
namespace fs = std::filesystem;
using namespace kz;

struct Options
{
    fs::path in, out, gains, plan;
    level::LevelSettings level;
    bool truePeak = false, quiet = false;
};

[[noreturn]] void usage (const std::string& problem)
{
    std::fprintf (stderr,
                  "kz_level_render: %s\nusage: kz_level_render IN OUT [--target LUFS] [--ceiling dB] [--true-peak] "
                  "[--music-offset LU] [--max-correction dB] [--max-rate dB/s] [--music-range LU] [--dialogue-anchor] "
                  "[--gains FILE] [--plan FILE.json] [--quiet]\n",
                  problem.c_str());
    std::exit (2);
}

Options parse (int argc, char** argv)
{
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const auto number = [&]
        {
            if (i + 1 >= argc)
                usage (a + " needs a value");
            char* end = nullptr;
            const double v = std::strtod (argv[++i], &end);
            if (end == argv[i] || *end != '\0' || ! std::isfinite (v))
                usage (a + " needs a number");
            return v;
        };
        if (a == "--target")
            o.level.targetLufs = number();
        else if (a == "--ceiling")
            o.level.ceilingDb = number();
        else if (a == "--true-peak")
            o.truePeak = true;
        else if (a == "--music-offset")
            o.level.musicOffsetLu = number();
        else if (a == "--max-correction")
            o.level.maxCorrectionDb = number();
        else if (a == "--max-rate")
            o.level.maxRateDbPerSecond = number();
        else if (a == "--music-range")
            o.level.musicRangeReductionLu = number();
        else if (a == "--dialogue-anchor")
            o.level.anchorOnSpeech = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--gains" && i + 1 < argc)
            o.gains = argv[++i];
        else if (a == "--plan" && i + 1 < argc)
            o.plan = argv[++i];
        else if (! a.empty() && a[0] == '-')
            usage ("unknown option " + a);
        else
            positional.push_back (a);
    }
    if (positional.size() != 2)
        usage ("IN and OUT are needed");
    o.in = positional[0];
    o.out = fs::absolute (positional[1]);
    if (o.level.maxRateDbPerSecond <= 0.0 || o.level.maxCorrectionDb < 0.0)
        usage ("--max-rate must be over 0 and --max-correction 0 or more");
    return o;
}

// What the analysis of IN gives: its loudness and what the plan needs.
struct Analysed
{
    cli::LoudnessStats stats;
    level::LevelAnalysis analysis;
};

Analysed analyse (cli::InputAudio& input)
{
    Analysed a;
    cli::Meter meter (input.layout(), input.sampleRate());
    cli::DialogueDetector detector (input.layout(), input.sampleRate());
    detector.takePowersFrom (meter);
    const int blockFrames = speech::SpeechDetector::blockFramesAt (input.sampleRate());
    const int channels = input.channels();
    std::vector<float> frames;
    int inBlock = 0;
    float peak = 0.0f;
    for (;;)
    {
        const int n = input.readInterleaved (frames, 16384);
        meter.addInterleaved (frames.data(), n);
        detector.addInterleaved (frames.data(), n);
        for (int i = 0; i < n; ++i)
        {
            for (int c = 0; c < channels; ++c)
                peak = std::max (peak, std::abs (frames[(size_t) (i * channels + c)]));
            if (++inBlock == blockFrames)
            {
                a.analysis.blockPeaks.push_back (peak);
                peak = 0.0f;
                inBlock = 0;
            }
        }
        if (n < 16384)
            break;
    }
    detector.finish();
    a.stats = meter.stats();
    a.analysis.sampleRate = input.sampleRate();
    a.analysis.blockFrames = blockFrames;
    a.analysis.frames = input.frames();
    a.analysis.blockPowers = detector.keptBlockPowers();
    a.analysis.speech = detector.speechFlags();
    return a;
}

// --gains: spans of held gains, steps at their edges.
kz::GainCurve gainsFrom (const fs::path& file, double rate)
{
    std::ifstream in (file);
    if (! in)
        usage ("cannot read " + file.string());
    std::vector<kz::GainCurve::Point> points;
    double start = 0.0, end = 0.0, dB = 0.0;
    while (in >> start >> end >> dB)
    {
        points.push_back ({ (std::int64_t) std::llround (start * rate), (float) dB });
        points.push_back ({ (std::int64_t) std::llround (end * rate), (float) dB });
    }
    std::sort (points.begin(), points.end(), [] (const auto& x, const auto& y) { return x.frame < y.frame; });
    return kz::GainCurve (points);
}

// One engine pass with the curve in place of the rider, aligned as a host's delay compensation
// aligns it; OUT is measured as it is written.
cli::LoudnessStats renderWith (cli::InputAudio& input, const kz::GainCurve& curve, const Options& o, cli::TempFile& temp)
{
    cli::Settings settings;
    settings.targetLufs = (float) o.level.targetLufs;
    settings.ceilingDb = (float) o.level.ceilingDb;
    settings.truePeak = o.truePeak;
    const auto engineSettings = cli::engineSettingsFor (settings, settings.targetLufs);

    kz::Engine engine;
    engine.prepare (input.sampleRate(), engineSettings, input.layout().engineChannels());
    const int latency = engine.latencySamples();
    const auto format = cli::outputFormatFor (o.out, 32);
    cli::OutputAudio output (temp.file(), cli::shownName (o.out), format, input.sampleRate(), input.channels(), input.metadata());
    cli::Meter meter (input.layout(), input.sampleRate());

    constexpr int block = 512;
    cli::AudioBuffer buffer (input.channels(), block);
    std::vector<float> gains (block);
    kz::GainCurve::Reader reader (curve);
    input.rewind();
    const std::int64_t total = input.frames();
    std::int64_t fed = 0, written = 0;
    while (written < total)
    {
        input.read (buffer, block);
        reader.fill (gains.data(), block);
        engine.processPlanned (buffer.channelPointers(), buffer.channels(), block, engineSettings, gains.data());
        const int start = (int) std::clamp<std::int64_t> (latency - fed, 0, block);
        const int count = (int) std::min<std::int64_t> (block - start, total - written);
        if (count > 0)
        {
            output.write (buffer, start, count);
            meter.add (buffer, start, count);
            written += count;
        }
        fed += block;
    }
    output.finish();
    return meter.stats();
}

nlohmann::json planJson (const level::LevelPlan& plan)
{
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& s : plan.segments)
        segments.push_back ({ { "start", s.startSeconds },
                              { "end", s.endSeconds },
                              { "kind", level::segmentKindName (s.kind) },
                              { "gain_db", s.gainDb },
                              { "start_gain_db", s.startGainDb },
                              { "end_gain_db", s.endGainDb },
                              { "input_lufs", std::isfinite (s.inputLufs) ? nlohmann::json (s.inputLufs) : nlohmann::json() } });
    return { { "segments", segments }, { "notes", plan.notes }, { "expected_lufs", plan.expectedLufs }, { "shift_db", plan.shiftDb } };
}
} // namespace

int main (int argc, char** argv)
{
    const auto o = parse (argc, argv);
    cli::installSignalCleanup();
    try
    {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        cli::InputAudio input (o.in);
        cli::checkOutputFor (o.in, o.out, 32);

        level::LevelPlan plan;
        cli::LoudnessStats in;
        double analysisSeconds = 0.0;
        if (! o.gains.empty())
            plan.curve = gainsFrom (o.gains, input.sampleRate());
        else
        {
            auto analysed = analyse (input);
            in = analysed.stats;
            plan = level::planLevels (analysed.analysis, o.level);
            analysisSeconds = std::chrono::duration<double> (Clock::now() - started).count();
        }

        cli::TempFile temp (o.out);
        const auto out = renderWith (input, plan.curve, o, temp);
        temp.commit();
        if (! o.plan.empty())
        {
            std::ofstream json (o.plan);
            json << planJson (plan).dump (1) << "\n";
        }
        const double seconds = std::chrono::duration<double> (Clock::now() - started).count();
        if (! o.quiet)
        {
            for (const auto& s : plan.segments)
                std::printf ("%8.2f %8.2f  %-6s %+6.1f dB  (%+.1f to %+.1f)  in %6.1f LUFS\n", s.startSeconds, s.endSeconds,
                             level::segmentKindName (s.kind), s.gainDb, s.startGainDb, s.endGainDb, s.inputLufs);
            for (const auto& n : plan.notes)
                std::printf ("note: %s\n", n.c_str());
            std::printf ("segments %zu; in %.2f LUFS; expected %.2f; out %.2f LUFS, LRA %.1f, true peak %.2f dBTP; "
                         "analysis %.2f s, all %.2f s\n",
                         plan.segments.size(), in.integratedLufs, plan.expectedLufs, out.integratedLufs, out.rangeLu, out.truePeakDbtp,
                         analysisSeconds, seconds);
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "kz_level_render: %s\n", e.what());
        return 1;
    }
}
