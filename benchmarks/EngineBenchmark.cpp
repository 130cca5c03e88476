// Throughput of the audio thread's work: processBlock on noise, beside a reference kernel that does
// only the per-sample work any engine of this kind must do. The table at the end gives the
// engine's cost as a ratio to the kernel measured in the same run.
#include "MedianTable.h"
#include "engine/Decibels.h"
#include "engine/Engine.h"
#include "engine/Parameters.h"
#include "engine/SlidingMinimum.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
constexpr int kRepetitions = 5;
constexpr double kMinSeconds = 0.1;

// Channels of audio, each its own vector, with the pointer array the engine takes.
struct Audio
{
    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;

    Audio (int channels, int frames) : samples ((size_t) channels, std::vector<float> ((size_t) frames)), pointers ((size_t) channels)
    {
        for (size_t c = 0; c < samples.size(); ++c)
            pointers[c] = samples[c].data();
    }

    void copyFrom (const Audio& other)
    {
        for (size_t c = 0; c < samples.size(); ++c)
            std::copy (other.samples[c].begin(), other.samples[c].end(), samples[c].begin());
    }
};

// Uniform noise from -0.5 to 0.5, the same every run.
void fillWithNoise (Audio& audio)
{
    std::mt19937 random (1);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    for (auto& channel : audio.samples)
        for (auto& x : channel)
            x = uniform (random);
}

void engine (benchmark::State& state)
{
    const double fs = (double) state.range (0);
    const int block = (int) state.range (1);
    const int channels = (int) state.range (2);
    const bool clean = state.range (3) == 0;

    kz::Engine engine;
    auto settings = kz::settingsAsParametersHoldThem (-16.0f, 10.0f, 12.0f, -1.0f, clean ? kz::LimiterMode::clean : kz::LimiterMode::zeroLatency);
    settings.truePeak = state.range (4) != 0;
    // Six channels are a file's 5.1, weighted as BS.1770 weighs it; fewer the plug-in's buses.
    engine.prepare (fs, settings, channels == 6 ? kz::EngineChannels::withWeights ({ 1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f }) : kz::EngineChannels {});

    Audio input (channels, block), buffer (channels, block);
    fillWithNoise (input);

    for (auto _ : state)
    {
        buffer.copyFrom (input);
        engine.process (buffer.pointers.data(), channels, block, settings, false);
        benchmark::DoNotOptimize (buffer.pointers[0]);
    }
    state.SetItemsProcessed (state.iterations() * block);
}

// The bare per-sample work: per channel two K-weighting biquads on the input and two on the
// output, the one-pole averages, one log10f, one exp10f, one sliding-minimum update and a delay
// line, with the look-ahead of "Clean".
struct Kernel
{
    std::array<kz::KWeighting, kz::kMostChannels> inK, outK;
    kz::SlidingMinimum window;
    std::vector<float> delay[kz::kMostChannels];
    int pos = 0;
    float inMs = 0.0f, outMs = 0.0f, gainDb = 0.0f, limiterGain = 1.0f;
    float aMs = 0.0f, aGain = 0.0f, aRelease = 0.0f, ceiling = 0.0f;

    explicit Kernel (double fs)
    {
        inK.fill (kz::makeKWeighting (fs));
        outK = inK;
        const int L = std::max (8, (int) (fs * 0.005));
        window.assign (L, 1.0f);
        for (auto& line : delay)
            line.assign ((size_t) L, 0.0f);
        aMs = std::exp (-1.0f / (float) (fs * 0.4));
        aGain = std::exp (-1.0f / (float) (fs * 0.5));
        aRelease = std::exp (-1.0f / (float) (fs * 0.08));
        ceiling = kz::exp10Of (-0.05f);
    }

    void process (float* const* data, int channels, int numSamples) noexcept
    {
        const int L = window.size();
        for (int i = 0; i < numSamples; ++i)
        {
            float power = 0.0f;
            for (int c = 0; c < channels; ++c)
            {
                const float z = inK[(size_t) c].process (data[c][i]);
                power += z * z;
            }
            inMs = aMs * inMs + (1.0f - aMs) * power;
            const float loudness = 10.0f * log10f (inMs + 1e-12f) - 0.691f;
            gainDb = aGain * gainDb + (1.0f - aGain) * std::min (12.0f, -16.0f - loudness);
            const float gain = kz::exp10Of (gainDb * 0.05f);

            float peak = 0.0f;
            for (int c = 0; c < channels; ++c)
                peak = std::max (peak, std::abs (data[c][i] * gain));
            const float needed = peak > ceiling ? ceiling / peak : 1.0f;
            const float windowMin = window.push (needed);
            limiterGain = std::min (aRelease * limiterGain + (1.0f - aRelease) * windowMin, windowMin);

            float outPower = 0.0f;
            for (int c = 0; c < channels; ++c)
            {
                auto& line = delay[c];
                const float delayed = line[(size_t) pos];
                line[(size_t) pos] = data[c][i] * gain;
                const float o = limiterGain * delayed;
                data[c][i] = o;
                const float z = outK[(size_t) c].process (o);
                outPower += z * z;
            }
            outMs = aMs * outMs + (1.0f - aMs) * outPower;
            if (++pos == L)
                pos = 0;
        }
    }
};

void kernel (benchmark::State& state)
{
    const double fs = (double) state.range (0);
    const int block = (int) state.range (1);
    const int channels = (int) state.range (2);

    Kernel k (fs);
    Audio input (channels, block), buffer (channels, block);
    fillWithNoise (input);

    for (auto _ : state)
    {
        buffer.copyFrom (input);
        k.process (buffer.pointers.data(), channels, block);
        benchmark::DoNotOptimize (buffer.pointers[0]);
        benchmark::DoNotOptimize (k.outMs);
    }
    state.SetItemsProcessed (state.iterations() * block);
}

const int kRates[] { 44100, 48000, 96000, 192000, 384000 };
const int kBlocks[] { 64, 512 };
const int kChannels[] { 1, 2, 6 };

// Each configuration's kernel and engine runs are registered next to each other, so that they
// run close together in time and a busy machine shifts them alike.
void registerAll()
{
    for (const int rate : kRates)
        for (const int block : kBlocks)
            for (const int channels : kChannels)
            {
                benchmark::RegisterBenchmark ("kernel", kernel)
                    ->ArgNames ({ "rate", "block", "channels" })
                    ->Args ({ rate, block, channels })
                    ->Repetitions (kRepetitions)
                    ->ReportAggregatesOnly()
                    ->MinTime (kMinSeconds);
                // "Clean", "Zero Latency", and "Clean" with the true-peak ceiling.
                for (const auto& [zeroLatency, truePeak] : { std::pair { 0, 0 }, { 1, 0 }, { 0, 1 } })
                    benchmark::RegisterBenchmark ("engine", engine)
                        ->ArgNames ({ "rate", "block", "channels", "zeroLatency", "truePeak" })
                        ->Args ({ rate, block, channels, zeroLatency, truePeak })
                        ->Repetitions (kRepetitions)
                        ->ReportAggregatesOnly()
                        ->MinTime (kMinSeconds);
            }
}

void printTable (const kz::bench::MedianCollector& results)
{
    std::printf ("\nMedian CPU time per sample frame (ns) of %d runs; ratios from the same run.\n", kRepetitions);
    std::printf ("%8s %6s %4s | %8s %8s %8s %8s | %13s %13s %11s %12s\n", "rate", "block", "ch", "Clean", "ZeroLat", "CleanTP",
                 "kernel", "Clean/kernel", "ZeroLat/kern", "Clean/ZeroL", "CleanTP/Cln");
    for (const int rate : kRates)
        for (const int block : kBlocks)
            for (const int channels : kChannels)
            {
                const auto args = "rate:" + std::to_string (rate) + "/block:" + std::to_string (block) + "/channels:"
                                + std::to_string (channels);
                const double perFrame = 1.0 / block;
                const double k = results.median ("kernel/" + args) * perFrame;
                const double clean = results.median ("engine/" + args + "/zeroLatency:0/truePeak:0") * perFrame;
                const double zero = results.median ("engine/" + args + "/zeroLatency:1/truePeak:0") * perFrame;
                const double truePeak = results.median ("engine/" + args + "/zeroLatency:0/truePeak:1") * perFrame;
                if (k <= 0.0 || clean <= 0.0 || zero <= 0.0 || truePeak <= 0.0)
                    continue;
                std::printf ("%8d %6d %4d | %8.1f %8.1f %8.1f %8.1f | %13.2f %13.2f %11.2f %12.2f\n", rate, block, channels, clean,
                             zero, truePeak, k, clean / k, zero / k, clean / zero, truePeak / clean);
            }
}
} // namespace

int main (int argc, char** argv)
{
    registerAll();
    return kz::bench::runAndTabulate (argc, argv, printTable);
}
