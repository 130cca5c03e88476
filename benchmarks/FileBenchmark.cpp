// What kz-loudness costs on a whole file, per sample frame of the demo programme (48 kHz stereo,
// about 105 s), all on one thread: the floor (decoding the WAV and writing one, with neither the
// engine nor a meter), `measure`, and `render` with the full report, without and with the
// true-peak ceiling. The table gives each path's cost and how far it sits above the floor.
#include "MedianTable.h"
#include "cli/AudioFiles.h"
#include "cli/Programme.h"
#include "cli/Render.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

constexpr int kRepetitions = 5;

struct Files
{
    fs::path folder, in, out;
    std::int64_t frames = 0;

    Files()
    {
        std::string pattern = (fs::temp_directory_path() / "kz-file-bench-XXXXXX").string();
        folder = ::mkdtemp (pattern.data()) != nullptr ? fs::path (pattern) : fs::temp_directory_path();
        in = folder / "programme.wav";
        out = folder / "out.wav";
        kz::cli::writeDemoProgramme (in);
        frames = kz::cli::InputAudio (in).frames();
    }

    ~Files() { fs::remove_all (folder); }
};

const Files& files()
{
    static const Files f;
    return f;
}

// Decoding IN and writing a 32-bit float WAV of the same audio, block by block as a render does.
void floor (benchmark::State& state)
{
    for (auto _ : state)
    {
        kz::cli::InputAudio input (files().in);
        kz::cli::OutputAudio output (files().out, "out.wav", kz::cli::outputFormatFor (files().out), input.sampleRate(),
                                     input.channels());
        kz::cli::AudioBuffer buffer (input.channels(), 512);
        for (;;)
        {
            const int n = input.read (buffer, 512);
            output.write (buffer, 0, n);
            if (n < 512)
                break;
        }
        output.finish();
    }
    state.SetItemsProcessed (state.iterations() * files().frames);
}

void measure (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (kz::cli::measureFile (files().in).loudness.integratedLufs);
    state.SetItemsProcessed (state.iterations() * files().frames);
}

void render (benchmark::State& state)
{
    kz::cli::Settings settings;
    settings.truePeak = state.range (0) != 0;
    settings.meterOnThread = false; // one thread, so that the time is all of the work
    for (auto _ : state)
    {
        auto result = kz::cli::renderFile (files().in, files().out, settings);
        result.commit();
    }
    state.SetItemsProcessed (state.iterations() * files().frames);
}

void registerAll()
{
    const auto add = [] (const char* name, void (*run) (benchmark::State&))
    { return benchmark::RegisterBenchmark (name, run)->Repetitions (kRepetitions)->ReportAggregatesOnly()->Iterations (1)->Unit (benchmark::kMillisecond); };
    add ("floor", floor);
    add ("measure", measure);
    add ("render", render)->ArgNames ({ "truePeak" })->Arg (0);
    add ("render", render)->ArgNames ({ "truePeak" })->Arg (1);
}

void printTable (const kz::bench::MedianCollector& results)
{
    const double frames = (double) files().frames;
    const auto perFrame = [&] (const std::string& name) { return results.median (name) * 1.0e6 / frames; }; // ms -> ns
    const double floorNs = perFrame ("floor/");
    std::printf ("\nMedian CPU time per sample frame (ns) of %d runs, the demo programme (48 kHz stereo), one thread.\n", kRepetitions);
    std::printf ("%-44s %8s %10s\n", "path", "ns", "÷ floor");
    const auto row = [&] (const char* what, double ns) { std::printf ("%-44s %8.1f %10.2f\n", what, ns, floorNs > 0.0 ? ns / floorNs : 0.0); };
    row ("floor: decode IN, write a float WAV", floorNs);
    row ("measure", perFrame ("measure/"));
    row ("render, full report", perFrame ("render/truePeak:0"));
    row ("render with the true-peak ceiling", perFrame ("render/truePeak:1"));
}
} // namespace

int main (int argc, char** argv)
{
    files(); // the programme is made before anything is timed
    registerAll();
    return kz::bench::runAndTabulate (argc, argv, printTable);
}
