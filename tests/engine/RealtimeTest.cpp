// Proves that the engine's process neither allocates nor locks: this test program interposes the C
// allocator and the pthread lock calls and counts them on the thread that runs it
// (AudioThreadCalls.h), the way a host's audio thread runs it.
#include "EngineFixture.h"
#include "common/AudioThreadCalls.h"
#include "common/Random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace kz::test;

// Two allocations (the vector and its elements) and one lock. The volatile pointer keeps the
// compiler from leaving out the allocation it could otherwise see is freed at once.
std::vector<int>* volatile allocated = nullptr;

void allocateAndLock()
{
    allocated = new std::vector<int> (100);
    {
        std::mutex m;
        std::lock_guard<std::mutex> lock (m);
    }
    delete allocated;
}

// Guards the tests below and the engine sweep against an interposition that silently stopped working.
TEST (Realtime, TheCountersSeeAllocationsAndLocks)
{
    const auto calls = countAudioThreadCalls (allocateAndLock);
    EXPECT_GE (calls.allocations, 2);
    EXPECT_GE (calls.lockAttempts, 1);

    // The same on a second thread: every thread has its own counters.
    AudioThreadCalls onOtherThread;
    std::thread other ([&] { onOtherThread = countAudioThreadCalls (allocateAndLock); });
    other.join();
    EXPECT_GE (onOtherThread.allocations, 2);
    EXPECT_GE (onOtherThread.lockAttempts, 1);
}

// What other threads do meanwhile is not counted: JUCE runs threads of its own (a timer thread
// among them) that may allocate and lock while the audio thread is counted.
TEST (Realtime, TheCountersIgnoreOtherThreads)
{
    std::atomic<bool> stop { false };
    std::atomic<int> rounds { 0 };
    std::thread busy ([&]
    {
        while (! stop.load())
        {
            allocateAndLock();
            ++rounds;
        }
    });

    while (rounds.load() < 10)
        std::this_thread::yield();
    const auto calls = countAudioThreadCalls ([&]
    {
        const int until = rounds.load() + 100;
        while (rounds.load() < until)
            std::this_thread::yield();
    });
    stop = true;
    busy.join();

    EXPECT_EQ (calls.allocations, 0);
    EXPECT_EQ (calls.lockAttempts, 0);
}

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    // The plug-in's buffers of 1, 2 and 4 channels, and files' layouts: mono counted twice, 5.1
    // and 7.1 (in a buffer of 8, then of 4).
    struct Case
    {
        int channels;
        kz::EngineChannels layout;
    };
    const Case cases[] { { 1, {} },
                         { 2, {} },
                         { 4, {} },
                         { 1, kz::EngineChannels::withWeights ({ 2.0f }) },
                         { 6, kz::EngineChannels::withWeights ({ 1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f }) },
                         { 8, kz::EngineChannels::withWeights ({ 1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f, 1.41f, 1.41f }) },
                         { 4, kz::EngineChannels::withWeights ({ 1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f, 1.41f, 1.41f }) } };
    for (const auto& [channels, layout] : cases)
    {
        EngineRun e;
        e.layout = layout;
        e.prepare (48000.0, 4096);
        AudioBuffer buffer (channels, 4096);
        AudioBuffer noChannels (0, 512);
        Random random (7);
        const int sizes[] = { 1, 2, 7, 64, 480, 512, 4096, 0 };

        for (int round = 0; round < 400; ++round)
        {
            // Parameter changes happen between blocks, as a host's automation would.
            if (round % 37 == 0)
                e.set ("lim", e.get ("lim") < 0.5f ? 1.0f : 0.0f);
            if (round % 11 == 0)
                e.set ("target", -30.0f + 22.0f * random.nextFloat());
            if (round % 13 == 0)
                e.set ("ceil", -9.0f * random.nextFloat());
            if (round % 29 == 0)
                e.settings.truePeak = ! e.settings.truePeak;

            const int n = round < 8 ? sizes[round] : random.nextInt (4097);
            buffer.setSize (channels, n);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, (random.nextFloat() * 2.0f - 1.0f) * (round % 3 == 0 ? 1.5f : 0.05f));

            const auto calls = countAudioThreadCalls ([&]
            {
                e.process (buffer);
                if (round % 50 == 0)
                    e.process (noChannels);
            });
            ASSERT_EQ (calls.allocations, 0) << channels << " of " << layout.count << " channels, block of " << n << " samples, round " << round;
            ASSERT_EQ (calls.lockAttempts, 0) << channels << " of " << layout.count << " channels, block of " << n << " samples, round " << round;
        }
    }
}

TEST (Realtime, DenormalInputIsFlushedToZero)
{
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare();
    AudioBuffer buffer (2, 1024);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1024; ++i)
            buffer.setSample (c, i, 1.0e-40f);
    e.process (buffer);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.0f);
    EXPECT_EQ (e->inputWeighting (0).shelf.s1, 0.0f);
}
} // namespace
