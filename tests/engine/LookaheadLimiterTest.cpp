// The look-ahead limiter on its own: each sample leaves the line in the state it entered in.
#include "engine/LookaheadLimiter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Samples of 2.0 against a ceiling of 1.0 enter in runs of processed and bypassed; L = 8 (any rate
// below 1800 Hz). A processed sample leaves L samples later at the ceiling, a bypassed one as it
// entered, and the gain a bypassed sample leaves with is 1.
TEST (LookaheadLimiter, EverySampleLeavesInTheStateItEnteredIn)
{
    kz::LookaheadLimiter limiter;
    limiter.prepare (1000.0);
    const int L = limiter.lookaheadSamples();
    ASSERT_EQ (L, 8);
    const float aRelease = std::exp (-1.0f / 80.0f);

    std::vector<bool> processed;
    for (int i = 0; i < 200; ++i)
    {
        processed.push_back ((i / 5) % 3 != 1); // runs of 5 samples; a third of them bypassed
        float s[2] = { 2.0f, -2.0f };
        const float applied = limiter.process (s, 2, processed.back(), true, 1.0f, aRelease);
        if (i < L)
        {
            EXPECT_EQ (s[0], 0.0f); // the line starts empty
            continue;
        }
        if (processed[(size_t) (i - L)])
        {
            EXPECT_FLOAT_EQ (s[0], 1.0f) << "sample " << i;
            EXPECT_FLOAT_EQ (s[1], -1.0f) << "sample " << i;
            EXPECT_FLOAT_EQ (applied, 0.5f);
        }
        else
        {
            EXPECT_EQ (s[0], 2.0f) << "sample " << i;
            EXPECT_EQ (s[1], -2.0f) << "sample " << i;
            EXPECT_EQ (applied, 1.0f);
        }
    }
}

// Without look-ahead the state of a sample applies at once; a bypassed sample asks nothing of the
// gain, which recovers meanwhile.
TEST (LookaheadLimiter, ZeroLatencyLimitsProcessedSamplesAtOnce)
{
    kz::LookaheadLimiter limiter;
    limiter.prepare (48000.0);
    const float aRelease = std::exp (-1.0f / (48000.0f * 0.08f));
    float s[1] = { 4.0f };
    limiter.process (s, 1, true, false, 0.5f, aRelease);
    EXPECT_FLOAT_EQ (s[0], 0.5f);
    s[0] = 4.0f;
    limiter.process (s, 1, false, false, 0.5f, aRelease);
    EXPECT_EQ (s[0], 4.0f);
    EXPECT_GT (limiter.currentGain(), 0.125f);
}
} // namespace
