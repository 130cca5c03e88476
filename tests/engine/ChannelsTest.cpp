// Buffers of any channel count: channels 0 and 1 are processed, further ones cleared, and a
// buffer without channels still runs the clocks.
#include "EngineFixture.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
TEST (Channels, ExtraChannelsAreClearedAndOnlyTheFirstTwoProcessed)
{
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare();
    AudioBuffer buffer (4, 256);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.25f);
    e.process (buffer);
    for (int i = 0; i < 256; ++i)
    {
        EXPECT_EQ (buffer.getSample (0, i), 0.25f);
        EXPECT_EQ (buffer.getSample (1, i), 0.25f);
        EXPECT_EQ (buffer.getSample (2, i), 0.0f);
        EXPECT_EQ (buffer.getSample (3, i), 0.0f);
    }
}

TEST (Channels, BuffersWithoutChannelsStillAdvanceTheClocks)
{
    EngineRun e;
    e.prepare (48000.0);
    AudioBuffer empty (0, 2400);
    e.process (empty);
    EXPECT_EQ (e->readouts().histPos.load(), 1);
    EXPECT_EQ (e->ceilingLimiter().position(), 0); // 2400 steps round a 240-sample ring
    EXPECT_FLOAT_EQ (e->readouts().histIn[0].load(), -120.691f);

    AudioBuffer none (2, 0);
    const int before = e->samplesSinceTick();
    e.process (none);
    EXPECT_EQ (e->samplesSinceTick(), before);
}
} // namespace
