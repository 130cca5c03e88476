#pragma once

#include "ScratchFolder.h"
#include "kit/ScaledEditor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kz::test
{
// Points HOME at a fresh empty folder of its own for one test, so the window-size file starts
// missing, the user's own file is never read or written, and tests running at once never meet.
class ScratchHome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scratch = std::make_unique<ScopedScratchHome> ("kz-home");
        ASSERT_TRUE (scratch->isValid());
        ASSERT_TRUE (kz::uiScaleFile().isAChildOf (juce::File (scratch->home().string())));
    }

    void TearDown() override { scratch.reset(); }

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

    std::unique_ptr<ScopedScratchHome> scratch;
};
} // namespace kz::test
