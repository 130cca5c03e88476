#pragma once

#include "kit/ScaledEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kztest
{
// Points HOME at a fresh empty folder for one test, so the window-size file starts missing and
// the user's own file is never read or written. JUCE looks HOME up on every call.
class ScratchHome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv ("HOME"))
            savedHome = old;

        home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kz-home", "", false);
        ASSERT_TRUE (home.createDirectory().wasOk());
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        ASSERT_TRUE (kz::uiScaleFile().isAChildOf (home));
    }

    void TearDown() override
    {
        if (savedHome.isNotEmpty())
            setenv ("HOME", savedHome.toRawUTF8(), 1);
        else
            unsetenv ("HOME");

        home.deleteRecursively();
    }

    // Puts raw bytes in the window-size file, creating its folder.
    static void writeScaleFile (const std::string& bytes)
    {
        const auto file = kz::uiScaleFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        if (bytes.empty()) // replaceWithData would delete the file
            ASSERT_TRUE (file.deleteFile() && file.create().wasOk());
        else
            ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    }

    juce::File home;
    juce::String savedHome;
};
} // namespace kztest
