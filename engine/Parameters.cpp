#include "engine/Parameters.h"

namespace kz
{
namespace
{
// A host's setting travels as a 0 ... 1 control value: the plug-in's parameter turns the plain
// value into one (snapping it to a step first), and back (snapping again), and its tree reads the
// raw value back the same way. Each step below is the float arithmetic JUCE's parameters do, so
// that the value held here is the plug-in's to the last bit.
struct Mapping
{
    const ParameterInfo& p;

    static float clampTo0To1 (float v) noexcept { return v < 0.0f ? 0.0f : (1.0f < v ? 1.0f : v); }
    float clampToRange (float v) const noexcept { return v < p.lowest ? p.lowest : (p.highest < v ? p.highest : v); }

    float snap (float v) const noexcept
    {
        if (p.isChoice())
            return std::nearbyint (clampToRange (v)); // the nearest choice, ties to even
        const float stepped = p.lowest + p.step * std::floor ((v - p.lowest) / p.step + 0.5f);
        if (p.skew != 1.0f)
            return clampToRange (stepped);
        return (stepped <= p.lowest || p.highest <= p.lowest) ? p.lowest : (stepped >= p.highest ? p.highest : stepped);
    }

    float toControl (float v) const noexcept
    {
        if (p.isChoice())
            return clampTo0To1 (clampTo0To1 (v / p.highest));
        const float x = (v - p.lowest) / (p.highest - p.lowest);
        if (p.skew != 1.0f)
            return clampTo0To1 (std::isnan (x) ? x : std::sqrt (std::max (0.0f, x)));
        return clampTo0To1 (x);
    }

    float fromControl (float c) const noexcept
    {
        c = clampTo0To1 (c);
        if (p.isChoice())
            return std::clamp (c * p.highest, 0.0f, p.highest);
        if (p.skew != 1.0f)
            return snap (p.lowest + (p.highest - p.lowest) * c * c);
        return p.lowest + (p.highest - p.lowest) * c;
    }

    // The plug-in's parameter: control value from plain (snapped first) and plain from control.
    float parameterToControl (float plain) const noexcept { return toControl (snap (plain)); }
    float parameterFromControl (float c) const noexcept { return snap (fromControl (clampTo0To1 (c))); }
};
} // namespace

float ParameterInfo::heldValue (float plain) const noexcept
{
    const Mapping m { *this };
    const float stored = m.parameterFromControl (m.parameterToControl (plain)); // the host sets it
    return m.parameterFromControl (m.parameterToControl (stored));              // the tree reads it back
}

const ParameterInfo* findParameter (std::string_view id) noexcept
{
    for (const auto& p : kParameters)
        if (p.id == id)
            return &p;
    return nullptr;
}

EngineSettings settingsAsParametersHoldThem (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb,
                                             LimiterMode limiter)
{
    SettingsReader reader;
    return reader.read (kParameters[kTarget].heldValue (targetLufs), kParameters[kSpeed].heldValue (speedSeconds),
                        kParameters[kRange].heldValue (rangeDb), kParameters[kCeiling].heldValue (ceilingDb),
                        kParameters[kLimiter].heldValue (limiter == LimiterMode::clean ? 0.0f : 1.0f));
}

EngineSettings SettingsReader::read (float targetLufs, float speedSeconds, float rangeDb, float ceilingDb, float limiterMode) noexcept
{
    EngineSettings s;
    s.targetLufs = usable (targetLufs, kTarget);
    s.speedSeconds = usable (speedSeconds, kSpeed);
    s.rangeDb = usable (rangeDb, kRange);
    s.ceilingDb = usable (ceilingDb, kCeiling);
    s.limiter = usable (limiterMode, kLimiter) < 0.5f ? LimiterMode::clean : LimiterMode::zeroLatency;
    return s;
}
} // namespace kz
