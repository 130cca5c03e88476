#include <JuceHeader.h>

#include "ScratchFolder.h"
#include <gtest/gtest.h>

// Starts JUCE's message manager so components, images and timers work without a display. The
// program runs with a HOME of its own, so test programs running at once never share files.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    kztest::ScopedScratchHome home ("kz-test-home");
    if (! home.isValid())
        return 1;

    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
