// Where a kz-loudness render's CPU goes: the report's libebur128 meters, per sample frame, in each
// of the ways a render uses them, beside the engine (Clean, and Clean with the true-peak ceiling)
// measured in the same run. A render runs the engine once, the input's meter without its true peak
// and the output's meter with it; each --exact search pass runs the engine and the
// integrated-only meter.
#include "MedianTable.h"
#include "cli/AudioBuffer.h"
#include "cli/Meter.h"
#include "cli/Random.h"
#include "engine/Engine.h"
#include "engine/Parameters.h"

#include <algorithm>
#include <cstdio>

namespace
{
constexpr int kRepetitions = 5;
constexpr double kMinSeconds = 0.2;
constexpr double kRate = 48000.0;
constexpr int kChannels = 2;
constexpr int kBlock = 512; // as a render feeds its meters, in the engine's blocks
constexpr int kFrames = 938 * kBlock; // about ten seconds, in whole blocks

kz::cli::AudioBuffer noise (int frames)
{
    kz::cli::AudioBuffer buffer (kChannels, frames);
    kz::cli::Random random (1);
    for (int c = 0; c < kChannels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.channel (c)[i] = (random.nextFloat() * 2.0f - 1.0f) * 0.5f;
    return buffer;
}

const kz::cli::AudioBuffer& tenSecondsOfNoise()
{
    static const auto buffer = noise (kFrames);
    return buffer;
}

// Feeds about ten seconds of noise in blocks per iteration; the meter runs on, as over a long file.
void meter (benchmark::State& state)
{
    const auto what = (kz::cli::Measures) state.range (0);
    kz::cli::Meter meter (kChannels, kRate, what);
    const auto& audio = tenSecondsOfNoise();
    for (auto _ : state)
        for (int at = 0; at < audio.frames(); at += kBlock)
            meter.add (audio, at, kBlock);
    state.SetItemsProcessed (state.iterations() * audio.frames());
}

void engine (benchmark::State& state)
{
    kz::Engine engine;
    auto settings = kz::settingsAsParametersHoldThem (-16.0f, 10.0f, 12.0f, -1.0f, kz::LimiterMode::clean);
    settings.truePeak = state.range (0) != 0;
    engine.prepare (kRate, settings);
    const auto& audio = tenSecondsOfNoise();
    kz::cli::AudioBuffer buffer (kChannels, kBlock);
    for (auto _ : state)
        for (int at = 0; at < audio.frames(); at += kBlock)
        {
            for (int c = 0; c < kChannels; ++c)
                std::copy_n (audio.channel (c) + at, kBlock, buffer.channel (c));
            engine.process (buffer.channelPointers(), kChannels, kBlock, settings, false);
            benchmark::DoNotOptimize (buffer.channel (0));
        }
    state.SetItemsProcessed (state.iterations() * audio.frames());
}

void registerAll()
{
    for (const auto what : { kz::cli::Measures::integratedOnly, kz::cli::Measures::everything })
        benchmark::RegisterBenchmark ("meter", meter)
            ->ArgNames ({ "measures" })
            ->Args ({ (int) what })
            ->Repetitions (kRepetitions)
            ->ReportAggregatesOnly()
            ->MinTime (kMinSeconds)
            ->Unit (benchmark::kMillisecond);
    for (const int truePeak : { 0, 1 })
        benchmark::RegisterBenchmark ("engine", engine)
            ->ArgNames ({ "truePeak" })
            ->Args ({ truePeak })
            ->Repetitions (kRepetitions)
            ->ReportAggregatesOnly()
            ->MinTime (kMinSeconds)
            ->Unit (benchmark::kMillisecond);
}

void printTable (const kz::bench::MedianCollector& results)
{
    const double framesPerRun = kFrames;
    const auto perFrame = [&] (const std::string& name) { return results.median (name) * 1.0e6 / framesPerRun; }; // ms -> ns
    const double integrated = perFrame ("meter/measures:0");
    const double everything = perFrame ("meter/measures:1");
    const double clean = perFrame ("engine/truePeak:0");
    const double cleanTruePeak = perFrame ("engine/truePeak:1");

    std::printf ("\nMedian CPU time per sample frame (ns) of %d runs, 48 kHz stereo, blocks of %d; one run.\n", kRepetitions, kBlock);
    std::printf ("%-52s %8.1f\n", "engine, Clean", clean);
    std::printf ("%-52s %8.1f\n", "engine, Clean with the true-peak ceiling", cleanTruePeak);
    std::printf ("%-52s %8.1f\n", "meter, integrated loudness only (a search pass)", integrated);
    std::printf ("%-52s %8.1f\n", "meter, the full report (input's and output's)", everything);
    if (clean > 0.0)
        std::printf ("%-52s %8.1f (%.0f %% of it measuring)\n", "a render: engine and both meters", clean + 2.0 * everything,
                     100.0 * 2.0 * everything / (clean + 2.0 * everything));
}
} // namespace

int main (int argc, char** argv)
{
    registerAll();
    return kz::bench::runAndTabulate (argc, argv, printTable);
}
