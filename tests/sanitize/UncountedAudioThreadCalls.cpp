// Sanitizer builds leave out RealtimeTest.cpp and AudioThreadCalls.cpp: their counting allocator
// would replace the sanitizers' own. There the audio thread's calls go uncounted, and the tests that count them
// still check everything else under the sanitizers.
#include "engine/AudioThreadCalls.h"

kz::test::AudioThreadCalls kz::test::countAudioThreadCalls (const std::function<void()>& work)
{
    work();
    return {};
}
