// What dialogue-gated measuring costs, per sample frame, beside a plain measure: the speech
// detector alone (mixing to mono, resampling to 16 kHz, the model), the dialogue-gated meter (the
// detector, K-weighting and gating), and kz-loudness's libebur128 meter as `measure` runs it (with
// the true peak) and without the true peak, in the same run. Also the model alone, per window, with
// the kernel this processor runs and with the plain one.
#include "MedianTable.h"
#include "cli/AudioBuffer.h"
#include "cli/Meter.h"
#include "cli/Random.h"
#include "speech/DialogueLoudness.h"
#include "speech/SileroVad.h"

#include <cstdio>
#include <string>

namespace
{
constexpr int kRepetitions = 5;
constexpr double kMinSeconds = 0.2;
constexpr int kChannels = 2;
constexpr int kBlock = 512;
constexpr int kFrames = 938 * kBlock; // about ten seconds at 48 kHz

// Noise shaped a little like programme material: the model's cost does not depend on the content.
const kz::cli::AudioBuffer& tenSecondsOfNoise()
{
    static const auto buffer = []
    {
        kz::cli::AudioBuffer b (kChannels, kFrames);
        kz::cli::Random random (1);
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < kFrames; ++i)
                b.channel (c)[i] = (random.nextFloat() * 2.0f - 1.0f) * 0.25f;
        return b;
    }();
    return buffer;
}

void detector (benchmark::State& state)
{
    const auto rate = (double) state.range (0);
    kz::speech::SpeechDetector d (kChannels, rate);
    const auto& audio = tenSecondsOfNoise();
    std::int64_t speech = 0;
    for (auto _ : state)
        for (int at = 0; at < audio.frames(); at += kBlock)
            d.process (audio.channelPointers(), at, kBlock, [&] (std::int64_t, bool s) { speech += s ? 1 : 0; });
    benchmark::DoNotOptimize (speech);
    state.SetItemsProcessed (state.iterations() * audio.frames());
}

void dialogueMeter (benchmark::State& state)
{
    const auto rate = (double) state.range (0);
    kz::speech::DialogueLoudness meter (kChannels, rate);
    const auto& audio = tenSecondsOfNoise();
    for (auto _ : state)
        for (int at = 0; at < audio.frames(); at += kBlock)
            meter.process (audio.channelPointers(), at, kBlock);
    state.SetItemsProcessed (state.iterations() * audio.frames());
}

void plainMeter (benchmark::State& state)
{
    kz::cli::Meter meter (kChannels, (double) state.range (0), kz::cli::Measures::everything);
    const auto& audio = tenSecondsOfNoise();
    for (auto _ : state)
        for (int at = 0; at < audio.frames(); at += kBlock)
            meter.add (audio, at, kBlock);
    state.SetItemsProcessed (state.iterations() * audio.frames());
}

void model (benchmark::State& state)
{
    kz::speech::SileroVad vad (kz::speech::SileroWeights::embedded(),
                               state.range (0) != 0 ? kz::speech::plainRowsTimesColumns() : kz::speech::rowsTimesColumns());
    const auto& audio = tenSecondsOfNoise();
    float sum = 0.0f;
    for (auto _ : state)
        for (int at = 0; at + 512 <= audio.frames(); at += 512)
            sum += vad.process (audio.channel (0) + at);
    benchmark::DoNotOptimize (sum);
    state.SetItemsProcessed (state.iterations() * (audio.frames() / 512));
}

template <typename... Args>
void add (const char* name, void (*function) (benchmark::State&), std::vector<std::string> argNames, std::vector<std::int64_t> args)
{
    benchmark::RegisterBenchmark (name, function)
        ->ArgNames (argNames)
        ->Args (args)
        ->Repetitions (kRepetitions)
        ->ReportAggregatesOnly()
        ->MinTime (kMinSeconds)
        ->Unit (benchmark::kMillisecond);
}

void registerAll()
{
    for (const std::int64_t rate : { 44100, 48000 })
    {
        add ("detector", detector, { "rate" }, { rate });
        add ("dialogue", dialogueMeter, { "rate" }, { rate });
        add ("measure", plainMeter, { "rate" }, { rate });
    }
    add ("model", model, { "plain" }, { 0 });
    add ("model", model, { "plain" }, { 1 });
}

void printTable (const kz::bench::MedianCollector& results)
{
    const auto perFrame = [&] (const std::string& name) { return results.median (name) * 1.0e6 / kFrames; }; // ms -> ns
    std::printf ("\nMedian CPU time per stereo frame (ns) of %d runs, blocks of %d; one run.\n", kRepetitions, kBlock);
    std::printf ("| rate | detector | dialogue meter | measure | measure + dialogue ÷ measure |\n|---|---|---|---|---|\n");
    for (const int rate : { 44100, 48000 })
    {
        const auto r = std::to_string (rate);
        const double dialogue = perFrame ("dialogue/rate:" + r), measure = perFrame ("measure/rate:" + r);
        std::printf ("| %d | %.1f | %.1f | %.1f | %.2f |\n", rate, perFrame ("detector/rate:" + r), dialogue, measure,
                     measure > 0.0 ? (measure + dialogue) / measure : 0.0);
    }
    std::printf ("the model alone: %.1f µs per 32 ms window; with the plain kernel (processors without AVX2): %.1f µs\n",
                 results.median ("model/plain:0") * 1.0e3 / (kFrames / 512), results.median ("model/plain:1") * 1.0e3 / (kFrames / 512));
}
} // namespace

int main (int argc, char** argv)
{
    registerAll();
    return kz::bench::runAndTabulate (argc, argv, printTable);
}
