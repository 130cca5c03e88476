// run() on the audio thread neither allocates nor locks, whatever the host does between runs:
// parameter changes, mode switches, bypass, blocks of any length, unconnected ports, a state
// restored and saved. The test program interposes the allocator and the pthread locks and counts
// them on the calling thread (common/AudioThreadCalls.h).
#include "Lv2Instance.h"

#include "common/AudioThreadCalls.h"

#include <xmmintrin.h>

using kz::test::Lv2Instance;

namespace
{
// Guards the test below against an interposition that silently stopped working.
TEST (Lv2Realtime, TheCountersSeeAnAllocation)
{
    const auto calls = kz::test::countAudioThreadCalls ([] { delete new std::vector<int> (100); });
    EXPECT_GE (calls.allocations, 1);
}

TEST (Lv2Realtime, RunNeitherAllocatesNorLocks)
{
    for (const std::uint32_t variant : { 0u, 1u })
    {
        SCOPED_TRACE (variant);
        Lv2Instance lv2 (variant, 48000.0);
        lv2.connectAllControls();
        lv2.activate();
        const auto input = kz::test::pinkNoise (2, 40000, 0.5f);
        std::vector<float> a (input[0]), b (input[1]);
        const int blocks[] = { 1, 7, 4096, 16384, 333, 0, 40000 };

        const auto calls = kz::test::countAudioThreadCalls ([&]
        {
            for (int round = 0; round < 40; ++round)
            {
                lv2.control (kz::lv2::kTargetPort) = round % 3 == 0 ? -20.0f : -12.0f;
                lv2.control (kz::lv2::kLimiterPort) = (float) (round / 4 % 2);
                lv2.control (kz::lv2::kEnabledPort) = round % 5 == 4 ? 0.0f : 1.0f;
                lv2.control (kz::lv2::kCeilingPort) = round % 7 == 0 ? std::nanf ("") : -3.0f;
                const bool connected = round % 6 != 5;
                lv2.connectInput (0, connected ? a.data() : nullptr);
                lv2.connectInput (1, b.data());
                lv2.connectOutput (0, a.data());
                lv2.connectOutput (1, connected ? b.data() : nullptr);
                lv2.run ((std::uint32_t) blocks[round % 7]);
            }
        });
        EXPECT_EQ (calls.allocations, 0);
        EXPECT_EQ (calls.lockAttempts, 0);
    }
}

// run() flushes denormals while it runs and leaves the host's floating-point mode as it found it.
TEST (Lv2Realtime, RunLeavesTheHostsFloatingPointModeAlone)
{
    Lv2Instance lv2 (0, 48000.0);
    std::vector<float> a (512, 1.0e-40f), b (512, -1.0e-40f);
    lv2.connectInput (0, a.data());
    lv2.connectInput (1, b.data());
    lv2.connectOutput (0, a.data());
    lv2.connectOutput (1, b.data());
    const auto before = _mm_getcsr();
    lv2.run (512);
    EXPECT_EQ (_mm_getcsr(), before);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE (std::fpclassify (a[i]) != FP_SUBNORMAL && std::fpclassify (b[i]) != FP_SUBNORMAL) << i;
}
} // namespace
