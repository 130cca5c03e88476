// Throughput of the audio thread's work: processBlock on stereo noise at common rates and blocks.
#include "plugin/Processor.h"

#include <benchmark/benchmark.h>

namespace
{
void processBlock (benchmark::State& state)
{
    const double fs = (double) state.range (0);
    const int block = (int) state.range (1);
    const bool clean = state.range (2) == 0;

    LoudnessProcessor processor;
    auto* lim = processor.apvts.getParameter ("lim");
    lim->setValueNotifyingHost (clean ? 0.0f : 1.0f);
    processor.prepareToPlay (fs, block);

    juce::AudioBuffer<float> input (2, block), buffer (2, block);
    juce::Random random (1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            input.setSample (c, i, (random.nextFloat() * 2.0f - 1.0f) * 0.5f);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        buffer.makeCopyOf (input, true);
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.SetItemsProcessed (state.iterations() * block);
    // Real-time factor: seconds of audio processed per second of CPU.
    state.counters["x_realtime"] = benchmark::Counter ((double) block / fs, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK (processBlock)
    ->ArgNames ({ "rate", "block", "zeroLatency" })
    ->Args ({ 48000, 512, 0 })
    ->Args ({ 48000, 512, 1 })
    ->Args ({ 96000, 512, 0 })
    ->Args ({ 192000, 512, 0 })
    ->Args ({ 48000, 64, 0 })
    ->Args ({ 48000, 4096, 0 });
} // namespace

BENCHMARK_MAIN();
