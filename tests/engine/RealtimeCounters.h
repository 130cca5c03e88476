#pragma once

#include <utility>

namespace kztest
{
// What one thread did while it was being counted.
struct RealtimeCounts
{
    int allocations = 0;  // malloc, calloc, realloc, aligned_alloc, posix_memalign (new and delete[] included)
    int lockAttempts = 0; // pthread mutex lock and trylock, rwlock read and write lock
};

// The engine test program interposes the C allocator and the pthread lock calls
// (RealtimeCounters.cpp). Counting is per thread: only the thread that starts it is counted, so
// JUCE's own threads (its timer thread among them) may allocate and lock meanwhile.
void startCountingOnThisThread();
RealtimeCounts stopCountingOnThisThread();

// Runs fn on the calling thread and returns what that thread allocated and locked while it ran.
template <typename Fn>
RealtimeCounts countOnThisThread (Fn&& fn)
{
    startCountingOnThisThread();
    std::forward<Fn> (fn)();
    return stopCountingOnThisThread();
}
} // namespace kztest
