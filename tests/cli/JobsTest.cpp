#include "cli/Jobs.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace
{
// The default for --jobs follows the CPU affinity the process was started with (taskset, a
// container's cpuset), not the machine's core count.
TEST (Jobs, TheDefaultCountsOnlyTheCoresThisProcessMayUse)
{
    cpu_set_t before;
    ASSERT_EQ (sched_getaffinity (0, sizeof (before), &before), 0);
    std::size_t first = CPU_SETSIZE;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && first == CPU_SETSIZE; ++cpu)
        if (CPU_ISSET (cpu, &before))
            first = cpu;
    ASSERT_LT (first, (std::size_t) CPU_SETSIZE);

    EXPECT_EQ (kz::cli::availableCores(), CPU_COUNT (&before));

    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (first, &one);
    ASSERT_EQ (sched_setaffinity (0, sizeof (one), &one), 0);
    const int withOne = kz::cli::availableCores();
    ASSERT_EQ (sched_setaffinity (0, sizeof (before), &before), 0);
    EXPECT_EQ (withOne, 1);
}
} // namespace
