// The audio thread processes without pause while the message thread does everything a user and a
// host do at the same time: the open window's timers run and it is painted, every parameter is
// automated (so the limiter switches modes), and the state is saved and restored. Built with
// ThreadSanitizer (make sanitize), every access that the two threads do not synchronise is a report.
#include "plugin/Assembled.h"
#include "ScratchHome.h"
#include "common/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using kz::LoudnessProcessor;

namespace
{
// Runs the plug-in's audio side on its own thread, in blocks of changing size with loud noise.
// Like a host playing automation, it also switches the limiter mode itself between blocks.
class AudioThread
{
public:
    explicit AudioThread (LoudnessProcessor& p) : processor (p), thread ([this] { run(); }) {}

    ~AudioThread()
    {
        running.store (false);
        thread.join();
    }

    int blocksDone() const { return blocks.load(); }
    bool outputWasFinite() const { return finite.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> storage (2, 4096);
        juce::MidiBuffer midi;
        kz::test::Random random (7);
        const int sizes[] { 0, 1, 17, 64, 512, 4096 };
        auto* mode = processor.apvts.getParameter ("lim");

        for (int block = 0; running.load(); ++block)
        {
            if (block % 7 == 3)
                mode->setValueNotifyingHost (mode->getValue() > 0.5f ? 0.0f : 1.0f);

            const int n = sizes[block % 6];
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    storage.setSample (c, i, 2.0f * random.nextFloat() - 1.0f);

            juce::AudioBuffer<float> buffer (storage.getArrayOfWritePointers(), 2, n);
            processor.processBlock (buffer, midi);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    if (! std::isfinite (buffer.getSample (c, i)))
                        finite.store (false);

            blocks.fetch_add (1);
        }
    }

    LoudnessProcessor& processor;
    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };
    std::thread thread;
};

// One round of the message thread's work every millisecond, inside JUCE's own dispatch loop so
// that the window's timers and the parameter attachments' updates run as they do in a host.
class MessageThreadWork : public juce::Timer
{
public:
    MessageThreadWork (LoudnessProcessor& p, kz::test::Assembled& w) : processor (p), window (w) {}

    int rounds = 0;

private:
    void timerCallback() override
    {
        // Every other round only paints, so that some reads are not ordered after the audio
        // thread's writes by the locks that parameter changes take inside JUCE.
        if (rounds % 2 == 0)
        {
            for (auto* parameter : processor.getParameters())
            {
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (random.nextFloat());
                parameter->endChangeGesture();
            }
        }

        window.editor->timerCallback();
        {
            juce::Graphics g (image);
            window.outer->paintEntireComponent (g, false);
        }

        if (rounds % 5 == 0)
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            processor.setStateInformation (state.getData(), (int) state.getSize());
        }

        // At least two seconds and enough rounds to switch the mode many times, however slow the
        // build.
        if (++rounds >= 40 && juce::Time::getMillisecondCounterHiRes() - start > 2000.0)
        {
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }
    }

    LoudnessProcessor& processor;
    kz::test::Assembled& window;
    kz::test::Random random { 11 };
    juce::Image image { juce::Image::ARGB, window.outer->getWidth(), window.outer->getHeight(), true };
    const double start = juce::Time::getMillisecondCounterHiRes();
};

class Concurrency : public kz::test::ScratchHome
{
};

TEST_F (Concurrency, AudioRunsWhileTheWindowPaintsAutomationPlaysAndStateIsRestored)
{
    LoudnessProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, 4096);
    processor.prepareToPlay (48000.0, 4096);

    kz::test::Assembled window (processor);
    ASSERT_TRUE (window.complete());

    MessageThreadWork work (processor, window);
    {
        AudioThread audio (processor);
        work.startTimer (1);
        juce::MessageManager::getInstance()->runDispatchLoop();

        EXPECT_GT (audio.blocksDone(), 100);
        EXPECT_TRUE (audio.outputWasFinite());
    }
    EXPECT_GE (work.rounds, 40);
}
} // namespace
