#pragma once

#include <array>
#include <functional>

namespace kz::test
{
// What a piece of the audio thread's code asked of the system while it ran.
struct AudioThreadCalls
{
    int allocations = 0;  // malloc, calloc, realloc, aligned_alloc, posix_memalign (so also new)
    int lockAttempts = 0; // pthread mutex lock and trylock, rwlock read and write lock

    // The locks attempted, each once, in the order first attempted (up to the array's size).
    std::array<const void*, 8> locks {};
    int distinctLocks = 0;
};

// Runs work on the calling thread and counts the allocations and lock attempts it makes there. The
// counting allocator and pthread lock functions are interposed once for the whole test program
// (AudioThreadCalls.cpp). Only the calling thread is counted: JUCE's own threads (its timer thread
// among them) may allocate and lock meanwhile.
AudioThreadCalls countAudioThreadCalls (const std::function<void()>& work);
} // namespace kz::test
