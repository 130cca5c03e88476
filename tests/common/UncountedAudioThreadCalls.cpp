// Sanitizer builds take this instead of AudioThreadCalls.cpp, whose counting allocator would
// replace the sanitizers' own, and leave out the tests that rely on the counts (RealtimeTest.cpp,
// TickAllocationsTest.cpp). There the audio thread's calls go uncounted, and the other tests that
// count them still check everything else under the sanitizers.
#include "AudioThreadCalls.h"

kz::test::AudioThreadCalls kz::test::countAudioThreadCalls (const std::function<void()>& work)
{
    work();
    return {};
}
