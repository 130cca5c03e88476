// The main of a test program without JUCE: its tests, and the programs they start, run with a
// HOME of their own, as common/TestMain.cpp gives the programs that link JUCE, so test processes
// running at once under ctest --parallel never share files and the user's own are never touched.
#include "ScratchFolder.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    kz::test::ScopedScratchHome home ("kz-test-home");
    if (! home.isValid())
        return 1;
    return RUN_ALL_TESTS();
}
