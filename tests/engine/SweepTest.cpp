// Every sample rate, block size and channel count, with the mode, the parameters and host bypass
// changing at every block and the engine prepared again mid-stream: the output stays finite, every
// sample that entered processed leaves at or under the ceiling in force as it leaves, one that
// entered bypassed leaves exactly as it entered, the latency follows the mode and the rate, and
// the audio thread neither allocates nor locks.
#include "EngineFixture.h"
#include "common/AudioThreadCalls.h"
#include "common/Random.h"

#include <gtest/gtest.h>

#include <deque>

using namespace kz::test;

namespace
{
class Sweep : public testing::TestWithParam<double>
{
};

// Noise at a level that changes from block to block, from far below to far above full scale, with
// now and then a sample that no real signal has.
void fillBlock (AudioBuffer& buffer, Random& random)
{
    const float level = std::pow (10.0f, random.nextFloat() * 5.0f - 4.0f); // -80 ... +20 dBFS
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, level * (random.nextFloat() * 2.0f - 1.0f));

    if (buffer.getNumSamples() > 0 && random.nextInt (4) == 0)
    {
        const float faults[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 1.0e30f, -3.0e9f };
        buffer.setSample (random.nextInt (buffer.getNumChannels()), random.nextInt (buffer.getNumSamples()),
                          faults[random.nextInt (5)]);
    }
}

TEST_P (Sweep, OutputFiniteUnderTheCeilingLatencyRightNothingAllocatedOrLocked)
{
    const double fs = GetParam();
    const int lookahead = std::max (8, (int) (fs * 0.005));
    const int sizes[] = { 0, 1, 2, 17, 512, 4096, 8192, -1 }; // -1: random, up to 8192

    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels == 1 ? "mono" : "stereo");
        EngineRun e;
        Random random (channels * 1000 + (int) fs);
        AudioBuffer buffer (channels, 8192);
        // What the engine's look-ahead holds, modelled on its own: each sample as it entered (faults
        // silenced) and whether it entered processed. "Clean" lets out the sample that entered the
        // look-ahead before, "Zero Latency" the one entering now; entering "Clean" (or preparing)
        // starts with an empty line, silence that counts as processed.
        struct Entered
        {
            std::vector<float> samples;
            bool processed = true;
        };
        std::deque<Entered> line;
        const auto emptyLine = [&] { line.assign ((size_t) lookahead, Entered { std::vector<float> ((size_t) channels, 0.0f), true }); };
        bool wasClean = false;

        for (int block = 0; block < 64; ++block)
        {
            if (block % 20 == 0)
            {
                e.prepare (fs, 8192);
                emptyLine();
                wasClean = e.get ("lim") < 0.5f;
            }

            // A host's automation between blocks: everything changes every block.
            e.set ("lim", (float) random.nextInt (2));
            e.set ("ceil", -9.0f * random.nextFloat());
            e.set ("target", -30.0f + 22.0f * random.nextFloat());
            e.set ("speed", 1.0f + 59.0f * random.nextFloat());
            e.set ("range", 24.0f * random.nextFloat());
            const bool clean = e.get ("lim") < 0.5f;
            const float ceiling = (float) gainOfDecibels (e.get ("ceil")) * 1.000001f;
            const bool bypass = random.nextInt (6) == 0;

            const int size = sizes[block % 8] >= 0 ? sizes[block % 8] : random.nextInt (8193);
            buffer.setSize (channels, size);
            fillBlock (buffer, random);
            if (clean && ! wasClean)
                emptyLine();
            wasClean = clean;
            std::vector<Entered> entering ((size_t) size, Entered { std::vector<float> ((size_t) channels), ! bypass });
            for (int i = 0; i < size; ++i)
                for (int c = 0; c < channels; ++c)
                    entering[(size_t) i].samples[(size_t) c] = kz::Engine::usableInput (buffer.getSample (c, i));

            const auto calls = countAudioThreadCalls ([&]
                                                      {
                                                          if (bypass)
                                                              e.processBypassed (buffer);
                                                          else
                                                              e.process (buffer);
                                                      });
            ASSERT_EQ (calls.allocations, 0) << "block " << block << " of " << size;
            ASSERT_EQ (calls.lockAttempts, 0) << "block " << block << " of " << size;
            ASSERT_EQ (e->latencySamples(), clean ? lookahead : 0) << "block " << block;

            for (int i = 0; i < size; ++i)
            {
                // The sample leaving now: the one entering, or the one at the front of the line.
                Entered leaving = entering[(size_t) i];
                if (clean)
                {
                    line.push_back (entering[(size_t) i]);
                    leaving = line.front();
                    line.pop_front();
                }
                for (int c = 0; c < channels; ++c)
                {
                    const float v = buffer.getSample (c, i);
                    ASSERT_TRUE (std::isfinite (v)) << "block " << block << " channel " << c << " sample " << i;
                    if (leaving.processed)
                        ASSERT_LE (std::abs (v), ceiling) << "block " << block << " channel " << c << " sample " << i;
                    else
                        ASSERT_EQ (v, leaving.samples[(size_t) c]) << "block " << block << " channel " << c << " sample " << i
                                                                   << ": entered bypassed, it leaves as it entered";
                }
            }
            ASSERT_TRUE (std::isfinite (e->readouts().gainDb.load()));
            ASSERT_TRUE (std::isfinite (e->readouts().outLufs.load()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, Sweep,
                          testing::Values (1000.0, 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0,
                                           192000.0, 384000.0),
                          [] (const auto& testCase) { return "At" + std::to_string ((int) testCase.param) + "Hz"; });
} // namespace
