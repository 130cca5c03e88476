// Tests that run at once under ctest --parallel must never share a scratch folder: one would
// delete it under the other.
#include "ScratchFolder.h"

#include <JuceHeader.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kz::test
{
// Two scope-bound helpers are checked here: one makes a folder directly under the system's temp
// directory, the other points HOME at a scratch folder while it lives. Paths are copied out of an
// inner scope so the clean-up can be checked once the destructors have run.
TEST (ScratchFolder, EachIsNewEmptyAndRemovedAfterwards)
{
    namespace fs = std::filesystem;
    fs::path first, second;
    {
        // Both live at once with the same prefix, so the prefix alone cannot tell them apart.
        const ScratchFolder a ("kz-scratch"), b ("kz-scratch");
        ASSERT_TRUE (a.isValid() && b.isValid());
        first = a.folder;
        second = b.folder;
        EXPECT_NE (first, second);
        for (const auto& f : { first, second })
        {
            EXPECT_TRUE (fs::is_directory (f));
            EXPECT_EQ (f.parent_path(), fs::temp_directory_path());
            EXPECT_TRUE (fs::is_empty (f));
        }
        // With a file in one and a subfolder in the other, removal has to be recursive.
        ASSERT_TRUE (std::ofstream (first / "left-behind").good());
        ASSERT_TRUE (fs::create_directory (second / "inside"));
    }
    EXPECT_FALSE (fs::exists (first));
    EXPECT_FALSE (fs::exists (second));
}

TEST (ScratchFolder, ScratchHomeSetsAndRestoresHome)
{
    // Copied into a String, because changing the environment may invalidate getenv's pointer.
    const juce::String before = std::getenv ("HOME");
    juce::File home;
    {
        const ScopedScratchHome scratch ("kz-home");
        ASSERT_TRUE (scratch.isValid());
        home = juce::File (scratch.home().string());
        EXPECT_EQ (juce::String (std::getenv ("HOME")), home.getFullPathName());
        EXPECT_EQ (juce::File::getSpecialLocation (juce::File::userHomeDirectory), home);
        EXPECT_NE (home.getFullPathName(), before);
        // GSettings' memory backend keeps settings in the process, off the disk.
        EXPECT_STREQ (std::getenv ("GSETTINGS_BACKEND"), "memory");
    }
    EXPECT_EQ (juce::String (std::getenv ("HOME")), before);
    EXPECT_FALSE (home.exists());
}
} // namespace kz::test
