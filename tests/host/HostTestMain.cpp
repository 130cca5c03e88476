#include "ScratchFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

// The plug-ins run in this process and read HOME: a fresh, empty home keeps the user's installed
// plug-ins out of the LV2 search and leaves no saved window size (the editor opens at 100 %).
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    kz::test::ScopedScratchHome home ("kz-host-home");
    if (! home.isValid())
        return 1;

    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
