#pragma once

#include <algorithm>
#include <sched.h>
#include <thread>

namespace kz::cli
{
// The cores this process may run on: its CPU affinity (taskset, cgroups' cpusets, a container's
// limit), else every core the machine reports. The default for --jobs.
inline int availableCores()
{
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    if (sched_getaffinity (0, sizeof (allowed), &allowed) == 0)
        return std::max (1, CPU_COUNT (&allowed));
    return (int) std::max (1u, std::thread::hardware_concurrency());
}
} // namespace kz::cli
