#include <JuceHeader.h>

#include "ScratchFolder.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace
{
// In Debug builds (make sanitize) JUCE logs a failed assertion through the current logger: stop
// the program there, so the run fails with the assertion's stack.
struct StopOnAssertion : juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        std::cerr << message << std::endl;
        if (message.startsWith ("JUCE Assertion failure"))
            std::abort();
    }
};
} // namespace

// Starts JUCE's message manager so components, images and timers work without a display. The
// program runs with a HOME of its own, so test programs running at once never share files.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    kz::test::ScopedScratchHome home ("kz-test-home");
    if (! home.isValid())
        return 1;

    // Never deleted: JUCE's leak detectors report through it while the program exits.
    juce::Logger::setCurrentLogger (new StopOnAssertion());

    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
