// The five parameters as hosts know them. Their IDs are kept in saved states and host projects (and
// the CLAP's parameter IDs are hashes of them), so changing one would orphan every saved instance.
// This is the one test that spells out the table's values; the others take them from the table.
#include "engine/Parameters.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace
{
TEST (ParameterTable, HoldsTheFiveParametersInHostOrder)
{
    struct Expected
    {
        kz::ParameterIndex index;
        std::string_view id, name, unit;
        float lowest, highest, step, skew, defaultValue;
        std::array<std::string_view, 2> texts;
    };
    const Expected expected[] = {
        { kz::kTarget, "target", "Target", "LUFS", -30.0f, -8.0f, 0.1f, 1.0f, -16.0f, {} },
        { kz::kSpeed, "speed", "Speed", "s", 1.0f, 60.0f, 0.1f, 0.5f, 10.0f, {} },
        { kz::kRange, "range", "Range", "dB", 0.0f, 24.0f, 0.1f, 1.0f, 12.0f, {} },
        { kz::kCeiling, "ceil", "Ceiling", "dB", -9.0f, 0.0f, 0.1f, 1.0f, -1.0f, {} },
        { kz::kLimiter, "lim", "Limiter", "", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, { "Clean", "Zero Latency" } },
    };
    ASSERT_EQ (kz::kParameters.size(), std::size (expected));

    for (size_t i = 0; i < std::size (expected); ++i)
    {
        const auto& e = expected[i];
        const auto& p = kz::kParameters[i];
        SCOPED_TRACE (e.id);
        EXPECT_EQ ((size_t) e.index, i);
        EXPECT_EQ (p.id, e.id);
        EXPECT_EQ (p.name, e.name);
        EXPECT_EQ (p.unit, e.unit);
        EXPECT_EQ (p.lowest, e.lowest);
        EXPECT_EQ (p.highest, e.highest);
        EXPECT_EQ (p.step, e.step);
        EXPECT_EQ (p.skew, e.skew);
        EXPECT_EQ (p.defaultValue, e.defaultValue);
        EXPECT_EQ (p.texts, e.texts);
        EXPECT_EQ (p.isChoice(), ! e.texts[0].empty());
        EXPECT_EQ (kz::findParameter (e.id), &p);
    }
    EXPECT_EQ (kz::findParameter ("Target"), nullptr) << "IDs are matched exactly";
    EXPECT_EQ (kz::findParameter (""), nullptr);
}
} // namespace
