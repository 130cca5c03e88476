#pragma once

#include <functional>

namespace kztest
{
// What a piece of the audio thread's code asked of the system while it ran.
struct AudioThreadCalls
{
    int allocations = 0;
    int lockAttempts = 0;
};

// Runs work and counts its allocations and lock attempts. The counting allocator and pthread lock
// functions are interposed once for the whole test program, in RealtimeTest.cpp.
AudioThreadCalls countAudioThreadCalls (const std::function<void()>& work);
} // namespace kztest
