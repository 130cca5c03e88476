// The plug-in on a host's audio thread: this test program interposes the C allocator and the
// pthread lock calls and counts them on the thread that runs processBlock (AudioThreadCalls.h).
#include "PluginFixture.h"
#include "common/AudioThreadCalls.h"

#include <gtest/gtest.h>

#include <vector>

// JUCE's own message dispatch on Linux (what its plug-in message thread runs): one message, if any.
// JUCE 8 moved it into juce::detail.
namespace juce
{
#if JUCE_MAJOR_VERSION >= 8
namespace detail
{
#endif
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
#if JUCE_MAJOR_VERSION >= 8
} // namespace detail
using detail::dispatchNextMessageOnSystemQueue;
#endif
} // namespace juce

namespace
{
using namespace kz::test;

// A host's wrapper listens to the plug-in (JUCE's VST3 wrapper locks and posts a message when it
// hears of a latency change). With such a listener attached, switching the limiter's mode while
// playing neither locks nor allocates on the audio thread; the host hears of the new latency from
// the message thread, soon after.
struct LatencyListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (details.latencyChanged)
        {
            latencies.push_back (p->getLatencySamples());
            onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        }
    }
    std::vector<int> latencies;
    bool onMessageThread = true;
};

// Switches the limiter to "Zero Latency", "Clean" and "Zero Latency" again, playing three blocks of
// a tone in each, and hands each block's audio-thread calls to check (mode, block, latency expected).
template <typename Check>
void playModeSwitches (Plugin& p, Check&& check)
{
    juce::AudioBuffer<float> buffer (2, 512);
    for (const float mode : { 1.0f, 0.0f, 1.0f })
    {
        p.set ("lim", mode);
        const int expected = mode > 0.5f ? 0 : 240;
        for (int block = 0; block < 3; ++block)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, 0.5f * std::sin (0.01f * (float) i));
            check (countAudioThreadCalls ([&] { p->processBlock (buffer, p.midi); }), mode, block, expected);
        }
    }
}

TEST (Realtime, ModeSwitchWithAListenerAttachedNeitherLocksNorAllocates)
{
    Plugin p;
    LatencyListener listener;
    p->addListener (&listener);
    p.prepare (48000.0, 512);
    ASSERT_EQ (listener.latencies, std::vector<int> { 240 }); // reported at once by prepareToPlay

    playModeSwitches (p, [&] (const AudioThreadCalls& calls, float mode, int block, int expected)
    {
        EXPECT_EQ (calls.allocations, 0) << "mode " << mode;
        EXPECT_EQ (calls.lockAttempts, 0) << "mode " << mode;
        if (block < 2)
            return;
        EXPECT_EQ (p->publishedLatency.load(), expected);

        // The message thread passes it on within a few timer periods.
        for (int i = 0; i < 1000 && p->getLatencySamples() != expected; ++i)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        EXPECT_EQ (p->getLatencySamples(), expected);
        EXPECT_EQ (listener.latencies.back(), expected);
    });
    EXPECT_EQ (listener.latencies, (std::vector<int> { 240, 0, 240, 0 }));
    EXPECT_TRUE (listener.onMessageThread);
    p->removeListener (&listener);
}

// In an LV2 host the audio thread reports the new latency itself, in the very block that switched
// modes (JUCE's LV2 wrapper writes its latency port from getLatencySamples() after each block).
// That takes one lock, the processor's listener lock (the one addListener takes), once per
// listener, and allocates nothing; blocks that switch nothing take no lock, and no timer on the
// message thread reports it again.
TEST (Realtime, InAnLv2HostTheSwitchingBlockReportsTheLatencyUnderTheListenerLockOnly)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
    Plugin p;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ (p->wrapperType, juce::AudioProcessor::wrapperType_LV2);

    // Records latencies only: the test's own listener neither allocates nor locks on the audio thread.
    struct : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override
        {
            if (details.latencyChanged)
                latencies.push_back (processor->getLatencySamples());
        }
        std::vector<int> latencies;
    } listener;
    listener.latencies.reserve (16);
    const auto adding = countAudioThreadCalls ([&] { p->addListener (&listener); });
    ASSERT_EQ (adding.distinctLocks, 1);
    const void* listenerLock = adding.locks[0];
    p.prepare (48000.0, 512);
    ASSERT_EQ (listener.latencies, std::vector<int> { 240 });

    playModeSwitches (p, [&] (const AudioThreadCalls& calls, float mode, int block, int expected)
    {
        EXPECT_EQ (calls.allocations, 0) << "mode " << mode << ", block " << block;
        if (block == 0)
        {
            EXPECT_EQ (calls.lockAttempts, 1) << "mode " << mode;
            EXPECT_EQ (calls.distinctLocks, 1) << "mode " << mode;
            EXPECT_EQ (calls.locks[0], listenerLock) << "mode " << mode;
        }
        else
        {
            EXPECT_EQ (calls.lockAttempts, 0) << "mode " << mode << ", block " << block;
        }
        EXPECT_EQ (p->getLatencySamples(), expected) << "mode " << mode << ", block " << block;
    });
    EXPECT_EQ (listener.latencies, (std::vector<int> { 240, 0, 240, 0 }));

    // Nothing else reports it: the message thread has no latency timer here.
    for (int i = 0; i < 30; ++i)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    EXPECT_EQ (listener.latencies, (std::vector<int> { 240, 0, 240, 0 }));
    p->removeListener (&listener);
}
} // namespace
