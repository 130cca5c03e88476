#pragma once

#include "EngineFixture.h"

#include <cstdint>
#include <vector>

namespace kz::test
{
// A programme that drives the limiter and the rider through everything they react to: silence,
// steady noise that arms the rider, isolated full-scale peaks (some closer together than the
// look-ahead), loud and quiet bursts, a long drop that outlasts the rider's hold, ceiling changes
// between blocks, and "Clean" -> "Zero Latency" -> "Clean" switches. Blocks have pseudo-random
// sizes from 1 to 700 samples. Every engine given to play() receives exactly the same blocks, and
// afterBlock sees them all after each block.
struct LimiterProgram
{
    struct Segment
    {
        double seconds;
        float ceilingDb;
        bool clean;
        float (*signal) (int channel, long long i, double fs);
    };

    // Noise in -1 ... 1 from the sample index alone, so that every engine gets the same input.
    static float noise (int channel, long long i)
    {
        auto h = (uint64_t) (i * 2 + channel) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        return (float) (h >> 40) / (float) (1 << 23) - 1.0f;
    }

    static float silent (int, long long, double) { return 0.0f; }
    static float steady (int c, long long i, double) { return 0.3f * noise (c, i); }
    static float peaks (int c, long long i, double fs)
    {
        const auto period = (long long) (0.02 * fs);
        const auto k = i % period;
        return k == 0 || k == period / 7 ? (c == 0 ? 1.0f : -0.9f) : 0.1f * noise (c, i);
    }
    static float bursts (int c, long long i, double fs)
    {
        const bool loud = (i / (long long) (0.07 * fs)) % 2 == 0;
        return (loud ? 1.5f : 0.05f) * noise (c, i);
    }
    static float quiet (int c, long long i, double) { return 0.02f * noise (c, i); }

    static std::vector<Segment> segments()
    {
        return { { 0.2, -1.0f, true, silent },   { 1.0, -1.0f, true, steady },  { 0.5, -1.0f, true, peaks },
                 { 0.4, -6.0f, true, bursts },   { 0.4, -0.1f, true, bursts },  { 0.3, -3.0f, false, bursts },
                 { 0.3, -3.0f, false, peaks },   { 0.6, -2.0f, true, peaks },   { 0.3, -1.0f, true, silent },
                 { 1.5, -1.0f, true, bursts },   { 4.6, -1.0f, true, quiet },   { 0.2, -9.0f, false, peaks },
                 { 0.4, -9.0f, true, steady } };
    }

    template <typename AfterBlock>
    static void play (const std::vector<Engine*>& engines, double fs, int channels, AfterBlock&& afterBlock)
    {
        for (auto* e : engines)
            e->prepare (fs, 700);

        juce::AudioBuffer<float> input (channels, 700);
        uint32_t blockSeed = 12345;
        for (const auto& segment : segments())
        {
            for (auto* e : engines)
            {
                e->set ("ceil", segment.ceilingDb);
                e->set ("lim", segment.clean ? 0.0f : 1.0f);
            }

            const auto total = (long long) (segment.seconds * fs);
            for (long long done = 0; done < total;)
            {
                blockSeed = blockSeed * 1664525u + 1013904223u;
                const int n = (int) std::min<long long> (1 + (blockSeed >> 8) % 700, total - done);
                input.setSize (channels, n, false, false, true);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < n; ++i)
                        input.setSample (c, i, segment.signal (c, engines.front()->samplesDone + i, fs));

                std::vector<juce::AudioBuffer<float>> outputs;
                for (auto* e : engines)
                {
                    outputs.emplace_back (input);
                    e->process (outputs.back());
                    e->samplesDone += n;
                }
                afterBlock (outputs);
                done += n;
            }
        }
    }
};
} // namespace kz::test
