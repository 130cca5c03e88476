// Tests that run at once under ctest --parallel must never share a scratch folder: one would
// delete it under the other.
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kz::test
{
TEST (ScratchFolder, EachIsNewEmptyAndRemovedAfterwards)
{
    juce::File first, second;
    {
        const ScratchFolder a ("kz-scratch"), b ("kz-scratch");
        ASSERT_TRUE (a.isValid() && b.isValid());
        first = a.folder;
        second = b.folder;
        EXPECT_NE (first, second);
        for (const auto& f : { first, second })
        {
            EXPECT_TRUE (f.isDirectory());
            EXPECT_TRUE (f.isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));
            EXPECT_EQ (f.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
        }
        ASSERT_TRUE (first.getChildFile ("left-behind").create().wasOk());
    }
    EXPECT_FALSE (first.exists());
    EXPECT_FALSE (second.exists());
}

TEST (ScratchFolder, ScratchHomeSetsAndRestoresHome)
{
    const juce::String before = std::getenv ("HOME");
    juce::File home;
    {
        const ScopedScratchHome scratch ("kz-home");
        ASSERT_TRUE (scratch.isValid());
        home = scratch.home();
        EXPECT_EQ (juce::String (std::getenv ("HOME")), home.getFullPathName());
        EXPECT_EQ (juce::File::getSpecialLocation (juce::File::userHomeDirectory), home);
        EXPECT_NE (home.getFullPathName(), before);
        EXPECT_STREQ (std::getenv ("GSETTINGS_BACKEND"), "memory");
    }
    EXPECT_EQ (juce::String (std::getenv ("HOME")), before);
    EXPECT_FALSE (home.exists());
}
} // namespace kz::test
