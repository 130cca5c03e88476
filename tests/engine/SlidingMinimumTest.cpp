#include "common/Random.h"
#include "engine/SlidingMinimum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

namespace
{
using kz::test::Random;

// The reference: the minimum found by scanning the whole window at every push.
class ScanningMinimum
{
public:
    void assign (int length, float value)
    {
        values.assign ((size_t) std::max (1, length), value);
        pos = 0;
    }

    void fill (float value)
    {
        std::fill (values.begin(), values.end(), value);
        pos = 0;
    }

    float push (float v)
    {
        values[pos] = v;
        pos = (pos + 1) % values.size();
        return *std::min_element (values.begin(), values.end());
    }

private:
    std::vector<float> values;
    size_t pos = 0;
};

bool sameBits (float a, float b) { return std::memcmp (&a, &b, sizeof (float)) == 0; }

// Signals of required gains (0 ... 1, as the limiter computes them) that stress the window's
// bookkeeping: ties, long ascents and descents, lone dips and silence.
struct Signal
{
    const char* name;
    std::function<float (int)> value;
};

const Signal signals[] = {
    { "constant", [] (int) { return 1.0f; } },
    { "noise", [] (int i) { return Random ((long long) i * 7919).nextFloat(); } },
    { "lone dips", [] (int i) { return i % 1013 == 0 ? 0.2f : (i % 389 == 0 ? 0.6f : 1.0f); } },
    { "dips closer than the window", [] (int i) { return i % 97 == 0 || i % 97 == 5 ? 0.5f - 0.001f * (float) (i % 5) : 1.0f; } },
    { "bursts", [] (int i) { return (i / 700) % 2 == 0 ? 0.3f + 0.5f * Random (i).nextFloat() : 1.0f; } },
    { "rising", [] (int i) { return (float) (i % 3000) / 3000.0f; } },
    { "falling", [] (int i) { return 1.0f - (float) (i % 3000) / 3000.0f; } },
    { "few distinct values", [] (int i) { return 0.25f * (float) (Random (i).nextInt (4) + 1); } },
    { "tiny steps", [] (int i) { return 0.5f + std::ldexp ((float) ((i * 37) % 11), -23); } },
};

TEST (SlidingMinimum, EqualsTheScanOfTheWindowBitForBit)
{
    for (const int length : { 1, 2, 3, 8, 220, 240, 960, 1920 })
    {
        for (const auto& signal : signals)
        {
            kz::SlidingMinimum fast;
            ScanningMinimum scan;
            fast.assign (length, 1.0f);
            scan.assign (length, 1.0f);
            for (int i = 0; i < 6000; ++i)
            {
                // The limiter empties its window when "Clean" starts again.
                if (i == 2500 || i == 2501 || i == 4000)
                {
                    fast.fill (1.0f);
                    scan.fill (1.0f);
                }
                const float v = signal.value (i);
                const float expected = scan.push (v);
                const float got = fast.push (v);
                ASSERT_TRUE (sameBits (got, expected))
                    << signal.name << ", window " << length << ", sample " << i << ": " << got << " vs " << expected;
            }
        }
    }
}

TEST (SlidingMinimum, ScanFindsTheSmallestOfTheLastValues)
{
    // The reference itself, by hand: a window of 3 starting full of ones.
    ScanningMinimum scan;
    scan.assign (3, 1.0f);
    const float in[] { 0.5f, 0.9f, 0.8f, 0.7f, 0.95f, 0.99f, 1.0f };
    const float expected[] { 0.5f, 0.5f, 0.5f, 0.7f, 0.7f, 0.7f, 0.95f };
    for (size_t i = 0; i < std::size (in); ++i)
        EXPECT_EQ (scan.push (in[i]), expected[i]) << "push " << i;
}

TEST (SlidingMinimum, AssignStartsAFreshWindow)
{
    kz::SlidingMinimum window;
    window.assign (4, 1.0f);
    window.push (0.1f);
    window.assign (6, 0.8f); // longer, and full of a new value
    EXPECT_EQ (window.size(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (window.push (0.9f), 0.8f) << "the initial values are still in the window at push " << i;
    EXPECT_EQ (window.push (0.9f), 0.9f) << "the last initial value has left";

    window.assign (0, 0.5f);
    EXPECT_EQ (window.size(), 1) << "a window holds at least one value";
    EXPECT_EQ (window.push (0.7f), 0.7f);
}

} // namespace
