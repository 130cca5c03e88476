#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <cstdlib>

// The plug-ins run in this process and read HOME: a fresh, empty home keeps the user's installed
// plug-ins out of the LV2 search and leaves no saved window size (the editor opens at 100 %).
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    char homeTemplate[] = "/tmp/kz-host-home-XXXXXX";
    const char* home = mkdtemp (homeTemplate);
    if (home == nullptr || setenv ("HOME", home, 1) != 0)
        return 1;

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        juce::DeletedAtShutdown::deleteAll();
    }

    juce::File (home).deleteRecursively();
    return result;
}
