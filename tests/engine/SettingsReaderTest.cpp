// Each block's settings keep the last finite value a parameter had and clamp to its range: JUCE's
// ranges and the format wrappers pass a host's NaN and out-of-range values on unchecked.
#include "engine/Parameters.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ReadCase
{
    const char* what;
    float raw[5];            // target, speed, range, ceil, lim as read
    kz::EngineSettings then; // the settings given
};

TEST (SettingsReader, KeepsTheLastFiniteValueAndClampsToTheRange)
{
    // Read in order by one reader: each row starts from what the rows before left.
    const ReadCase cases[] = {
        { "not finite at first: the defaults", { kNaN, kInf, -kInf, kNaN, kNaN }, { -16.0f, 10.0f, 12.0f, -1.0f, kz::LimiterMode::clean } },
        { "finite values pass", { -20.0f, 3.0f, 6.0f, -2.0f, 1.0f }, { -20.0f, 3.0f, 6.0f, -2.0f, kz::LimiterMode::zeroLatency } },
        { "NaN keeps the last", { kNaN, kNaN, kNaN, kNaN, kNaN }, { -20.0f, 3.0f, 6.0f, -2.0f, kz::LimiterMode::zeroLatency } },
        { "infinities keep the last", { kInf, -kInf, kInf, -kInf, kInf }, { -20.0f, 3.0f, 6.0f, -2.0f, kz::LimiterMode::zeroLatency } },
        { "beyond the range: the nearer end", { 5.0f, 0.0f, 1.0e9f, -50.0f, -3.0f }, { -8.0f, 1.0f, 24.0f, -9.0f, kz::LimiterMode::clean } },
        { "below the range: the nearer end", { -1.0e30f, 1.0e30f, -1.0f, 7.0f, 9.0f }, { -30.0f, 60.0f, 0.0f, 0.0f, kz::LimiterMode::zeroLatency } },
    };
    kz::SettingsReader reader;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto s = reader.read (c.raw[0], c.raw[1], c.raw[2], c.raw[3], c.raw[4]);
        EXPECT_EQ (s.targetLufs, c.then.targetLufs);
        EXPECT_EQ (s.speedSeconds, c.then.speedSeconds);
        EXPECT_EQ (s.rangeDb, c.then.rangeDb);
        EXPECT_EQ (s.ceilingDb, c.then.ceilingDb);
        EXPECT_EQ (s.limiter, c.then.limiter);
    }
}
} // namespace
