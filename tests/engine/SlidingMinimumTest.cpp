#include "LimiterProgram.h"
#include "engine/SlidingMinimum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{
bool sameBits (float a, float b) { return std::memcmp (&a, &b, sizeof (float)) == 0; }

// Signals of required gains (0 ... 1, as the limiter computes them) that stress the window's
// bookkeeping: ties, long ascents and descents, lone dips and silence.
struct Signal
{
    const char* name;
    std::function<float (int)> value;
};

const Signal signals[] = {
    { "constant", [] (int) { return 1.0f; } },
    { "noise", [] (int i) { return juce::Random ((juce::int64) i * 7919).nextFloat(); } },
    { "lone dips", [] (int i) { return i % 1013 == 0 ? 0.2f : (i % 389 == 0 ? 0.6f : 1.0f); } },
    { "dips closer than the window", [] (int i) { return i % 97 == 0 || i % 97 == 5 ? 0.5f - 0.001f * (float) (i % 5) : 1.0f; } },
    { "bursts", [] (int i) { return (i / 700) % 2 == 0 ? 0.3f + 0.5f * juce::Random (i).nextFloat() : 1.0f; } },
    { "rising", [] (int i) { return (float) (i % 3000) / 3000.0f; } },
    { "falling", [] (int i) { return 1.0f - (float) (i % 3000) / 3000.0f; } },
    { "few distinct values", [] (int i) { return 0.25f * (float) (juce::Random (i).nextInt (4) + 1); } },
    { "tiny steps", [] (int i) { return 0.5f + std::ldexp ((float) ((i * 37) % 11), -23); } },
};

TEST (SlidingMinimum, EqualsTheScanOfTheWindowBitForBit)
{
    for (const int length : { 1, 2, 3, 8, 220, 240, 960, 1920 })
    {
        for (const auto& signal : signals)
        {
            kz::SlidingMinimum fast, scan;
            fast.assign (length, 1.0f);
            scan.assign (length, 1.0f);
            for (int i = 0; i < 6000; ++i)
            {
                const float v = signal.value (i);
                const float expected = scan.pushScanning (v);
                const float got = fast.push (v);
                ASSERT_TRUE (sameBits (got, expected))
                    << signal.name << ", window " << length << ", sample " << i << ": " << got << " vs " << expected;
            }
        }
    }
}

TEST (SlidingMinimum, ScanFindsTheSmallestOfTheLastValues)
{
    // The reference itself, by hand: a window of 3 starting full of ones.
    kz::SlidingMinimum scan;
    scan.assign (3, 1.0f);
    const float in[] { 0.5f, 0.9f, 0.8f, 0.7f, 0.95f, 0.99f, 1.0f };
    const float expected[] { 0.5f, 0.5f, 0.5f, 0.7f, 0.7f, 0.7f, 0.95f };
    for (size_t i = 0; i < std::size (in); ++i)
        EXPECT_EQ (scan.pushScanning (in[i]), expected[i]) << "push " << i;
}

TEST (SlidingMinimum, AssignStartsAFreshWindow)
{
    kz::SlidingMinimum window;
    window.assign (4, 1.0f);
    window.push (0.1f);
    window.assign (6, 0.8f); // longer, and full of a new value
    EXPECT_EQ (window.size(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (window.push (0.9f), 0.8f) << "the initial values are still in the window at push " << i;
    EXPECT_EQ (window.push (0.9f), 0.9f) << "the last initial value has left";

    window.assign (0, 0.5f);
    EXPECT_EQ (window.size(), 1) << "a window holds at least one value";
    EXPECT_EQ (window.push (0.7f), 0.7f);
}

// The whole engine with the constant-time minimum against the same engine scanning its window:
// every output sample, every published value and every history entry the same, bit for bit.
TEST (SlidingMinimum, EngineOutputEqualsTheScanningEngineBitForBit)
{
    for (const double fs : { 44100.0, 192000.0 })
    {
        for (const int channels : { 1, 2 })
        {
            kz::test::Engine fast, scan;
            scan->ceilingLimiter().minimumByScan = true;
            long long block = 0;
            bool same = true;
            kz::test::LimiterProgram::play ({ &fast, &scan }, fs, channels,
                                          [&] (const std::vector<juce::AudioBuffer<float>>& out)
                                          {
                                              for (int c = 0; c < channels && same; ++c)
                                                  for (int i = 0; i < out[0].getNumSamples() && same; ++i)
                                                      same = sameBits (out[0].getSample (c, i), out[1].getSample (c, i));
                                              same = same && sameBits (fast->readouts().gainDb.load(), scan->readouts().gainDb.load())
                                                  && sameBits (fast->readouts().outLufs.load(), scan->readouts().outLufs.load())
                                                  && fast->latencySamples() == scan->latencySamples()
                                                  && fast->readouts().histPos.load() == scan->readouts().histPos.load();
                                              if (same)
                                                  ++block;
                                          });
            ASSERT_TRUE (same) << fs << " Hz, " << channels << " channels: first difference in block " << block;

            for (const auto ring : { &kz::Readouts::histIn, &kz::Readouts::histOut, &kz::Readouts::histGain, &kz::Readouts::histLimit })
                for (int k = 0; k < kz::Readouts::kHistorySize; ++k)
                    ASSERT_TRUE (sameBits ((fast->readouts().*ring)[(size_t) k].load(), (scan->readouts().*ring)[(size_t) k].load()))
                        << fs << " Hz, " << channels << " channels, history entry " << k;
        }
    }
}
} // namespace
