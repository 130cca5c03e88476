// Saved state: the parameters are ports, which hosts keep themselves; what the plug-in keeps is a
// state of KZ Loudness 1.0 (whose LV2 had no parameter ports), read from the string it saved.
#include "Lv2Instance.h"

#include <cmath>
#include <limits>
#include <memory>

using kz::test::Lv2Instance;
using kz::test::StateStore;

namespace
{
constexpr double kRate = 48000.0;

// The state of the fixture: Target -23, Speed 5, Range 15, Ceiling -2, Limiter "Zero Latency".
const float kVersion1Values[] = { -23.0f, 5.0f, 15.0f, -2.0f, 1.0f };

std::string version1String() { return kz::test::stateStringOfVersion1 (KZ_LV2_TEST_DATA "/kz-loudness-1.0-state.ttl"); }

StateStore version1State (Lv2Instance& lv2)
{
    StateStore store;
    store.putString (lv2.map ("https://kestrelzone.audio/plugins/kz-loudness:StateString"), lv2.map (LV2_ATOM__String),
                     version1String());
    return store;
}

LV2_State_Status restore (Lv2Instance& lv2, StateStore& store)
{
    return lv2.state()->restore (static_cast<LV2_Handle> (&lv2.plugin()), StateStore::retrieve, &store, 0, nullptr);
}

LV2_State_Status save (Lv2Instance& lv2, StateStore& store)
{
    return lv2.state()->save (static_cast<LV2_Handle> (&lv2.plugin()), StateStore::store, &store, 0, nullptr);
}

void expectCarried (Lv2Instance& lv2, const float* values)
{
    for (size_t p = 0; p < kz::kParameters.size(); ++p)
        if (values == nullptr)
            EXPECT_TRUE (std::isnan (lv2.plugin().carriedValue ((kz::ParameterIndex) p))) << kz::kParameters[p].id;
        else
            EXPECT_EQ (lv2.plugin().carriedValue ((kz::ParameterIndex) p), values[p]) << kz::kParameters[p].id;
}
} // namespace

// Nothing of a fresh instance's own is saved: its settings are the host's port values.
TEST (Lv2State, AFreshInstanceSavesNothingOfItsOwn)
{
    Lv2Instance lv2 (0, kRate);
    StateStore store;
    EXPECT_EQ (save (lv2, store), LV2_STATE_SUCCESS);
    EXPECT_TRUE (store.properties.empty());
}

// The five settings of a 1.0 state take effect although the host's ports sit at their defaults:
// the latency is that of "Zero Latency", the ceiling -2 dB, the target -23 LUFS.
TEST (Lv2State, AVersion1StateRestoresItsFiveSettings)
{
    for (const std::uint32_t variant : { 0u, 1u })
    {
        SCOPED_TRACE (variant);
        Lv2Instance lv2 (variant, kRate);
        lv2.connectAllControls(); // at the defaults
        auto store = version1State (lv2);
        ASSERT_EQ (restore (lv2, store), LV2_STATE_SUCCESS);
        expectCarried (lv2, kVersion1Values);

        lv2.activate();
        const int channels = kz::lv2::kVariants[variant].channels;
        lv2.process (kz::test::pinkNoise (channels, (size_t) (40 * kRate), 0.1f), { 1024 });
        EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), 0.0f);
        EXPECT_NEAR (lv2.control (kz::lv2::kLoudnessPort), -23.0f, 1.0f);

        // Noise 20 dB hotter: the limiter holds it at the -2 dB ceiling.
        const auto output = lv2.process (kz::test::pinkNoise (channels, (size_t) (2 * kRate), 1.0f, 7), { 1024 });
        float peak = 0.0f;
        for (const auto& channel : output)
            for (const float x : channel)
                peak = std::max (peak, std::abs (x));
        EXPECT_LE (peak, 0.7943282f * 1.000001f); // -2 dB
        EXPECT_GT (peak, 0.7f);
    }
}

// A carried setting gives way, for good, once the host moves that port; the others stay.
TEST (Lv2State, ACarriedSettingHoldsUntilTheHostMovesItsPort)
{
    Lv2Instance lv2 (0, kRate);
    lv2.connectAllControls();
    auto store = version1State (lv2);
    ASSERT_EQ (restore (lv2, store), LV2_STATE_SUCCESS);
    lv2.activate();
    lv2.run (256);
    EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), 0.0f);

    lv2.control (kz::lv2::kTargetPort) = -18.0f;
    lv2.run (256);
    EXPECT_TRUE (std::isnan (lv2.plugin().carriedValue (kz::kTarget)));
    EXPECT_EQ (lv2.plugin().carriedValue (kz::kLimiter), 1.0f);

    // Back to where it was: the port still wins.
    lv2.control (kz::lv2::kTargetPort) = -16.0f;
    lv2.run (256);
    EXPECT_TRUE (std::isnan (lv2.plugin().carriedValue (kz::kTarget)));

    // The limiter port moved to "Clean" explicitly... it already is "Clean": the host moves it
    // away and back, and the latency of "Clean" returns.
    lv2.control (kz::lv2::kLimiterPort) = 1.0f;
    lv2.run (256);
    lv2.control (kz::lv2::kLimiterPort) = 0.0f;
    lv2.run (256);
    EXPECT_EQ (lv2.control (kz::lv2::kLatencyPort), 240.0f);
}

// What is still carried is saved, so a session saved again after opening a 1.0 one keeps its
// settings; a restore replaces what was carried.
TEST (Lv2State, CarriedSettingsAreSavedAndRestoredIntoANewInstance)
{
    Lv2Instance first (0, kRate);
    first.connectAllControls();
    auto old = version1State (first);
    ASSERT_EQ (restore (first, old), LV2_STATE_SUCCESS);
    first.run (64);
    first.control (kz::lv2::kSpeedPort) = 20.0f; // the user moves Speed
    first.run (64);

    StateStore saved;
    ASSERT_EQ (save (first, saved), LV2_STATE_SUCCESS);
    EXPECT_EQ (saved.properties.size(), 4u);

    Lv2Instance second (0, kRate);
    second.connectAllControls();
    // The host's map may number URIs differently: the state is translated as hosts translate it.
    StateStore translated;
    for (const auto& [key, property] : saved.properties)
    {
        std::string uri;
        for (const auto& [u, id] : first.map.ids)
            if (id == key)
                uri = u;
        auto& p = translated.properties[second.map (uri)];
        p.data = property.data;
        p.type = property.type == first.map (LV2_ATOM__Float) ? second.map (LV2_ATOM__Float) : 0;
    }
    ASSERT_EQ (restore (second, translated), LV2_STATE_SUCCESS);
    const float expected[] = { -23.0f, std::nanf (""), 15.0f, -2.0f, 1.0f };
    for (size_t p = 0; p < 5; ++p)
        if (std::isnan (expected[p]))
            EXPECT_TRUE (std::isnan (second.plugin().carriedValue ((kz::ParameterIndex) p)));
        else
            EXPECT_EQ (second.plugin().carriedValue ((kz::ParameterIndex) p), expected[p]);

    // An empty state (one saved with nothing carried) clears what was carried.
    StateStore empty;
    ASSERT_EQ (restore (second, empty), LV2_STATE_SUCCESS);
    expectCarried (second, nullptr);
}

// Carried values out of range are brought into it; those that are no number, or of another type
// or size, are not taken.
TEST (Lv2State, CarriedValuesAreCleaned)
{
    Lv2Instance lv2 (0, kRate);
    StateStore store;
    const auto put = [&] (const char* id, float v, const char* type)
    {
        auto& p = store.properties[lv2.map (std::string ("https://kestrelzone.audio/plugins/kz-loudness:") + id)];
        p.data.assign (reinterpret_cast<const char*> (&v), reinterpret_cast<const char*> (&v) + sizeof (v));
        p.type = lv2.map (type);
    };
    put ("target", -100.0f, LV2_ATOM__Float);
    put ("speed", std::nanf (""), LV2_ATOM__Float);
    put ("range", 30.0f, LV2_ATOM__Float);
    put ("ceil", -3.0f, LV2_ATOM__Int);
    put ("lim", std::numeric_limits<float>::infinity(), LV2_ATOM__Float);
    ASSERT_EQ (restore (lv2, store), LV2_STATE_SUCCESS);
    EXPECT_EQ (lv2.plugin().carriedValue (kz::kTarget), -30.0f);
    EXPECT_TRUE (std::isnan (lv2.plugin().carriedValue (kz::kSpeed)));
    EXPECT_EQ (lv2.plugin().carriedValue (kz::kRange), 24.0f);
    EXPECT_TRUE (std::isnan (lv2.plugin().carriedValue (kz::kCeiling)));
    EXPECT_TRUE (std::isnan (lv2.plugin().carriedValue (kz::kLimiter)));
}

// A 1.0 state string that is damaged, foreign or of the wrong type carries nothing; one with a
// character changed anywhere carries nothing or settings within their ranges.
TEST (Lv2State, ADamagedVersion1StateCarriesNothingUnusable)
{
    const auto good = version1String();
    ASSERT_FALSE (good.empty());
    const auto carry = [] (const std::string& text, const char* type)
    {
        auto lv2 = std::make_unique<Lv2Instance> (0, kRate);
        StateStore store;
        store.putString (lv2->map ("https://kestrelzone.audio/plugins/kz-loudness:StateString"), lv2->map (type), text);
        EXPECT_EQ (restore (*lv2, store), LV2_STATE_SUCCESS);
        return lv2;
    };

    const std::pair<const char*, std::string> damaged[] = {
        { "cut short", good.substr (0, good.size() / 2) },
        { "no byte count", good.substr (good.find ('.')) },
        { "huge byte count", "99999999999" + good.substr (good.find ('.')) },
        { "empty", "" },
        { "not base64", "hello" },
    };
    for (const auto& [what, text] : damaged)
    {
        SCOPED_TRACE (what);
        expectCarried (*carry (text, LV2_ATOM__String), nullptr);
    }
    {
        SCOPED_TRACE ("the right string as a path");
        expectCarried (*carry (good, LV2_ATOM__Path), nullptr);
    }

    for (size_t i = 0; i < good.size(); ++i)
    {
        SCOPED_TRACE (i);
        auto text = good;
        text[i] = text[i] == 'A' ? 'B' : 'A';
        const auto lv2 = carry (text, LV2_ATOM__String);
        for (size_t p = 0; p < kz::kParameters.size(); ++p)
        {
            const float v = lv2->plugin().carriedValue ((kz::ParameterIndex) p);
            EXPECT_TRUE (std::isnan (v) || (v >= kz::kParameters[p].lowest && v <= kz::kParameters[p].highest)) << v;
        }
    }
}

// Without the host's URID map there are no keys: restore says so and changes nothing, save
// saves nothing, and the plug-in runs as ever.
TEST (Lv2State, WithoutAMapStateIsRefusedHarmlessly)
{
    Lv2Instance lv2 (0, kRate, false);
    StateStore store;
    EXPECT_EQ (restore (lv2, store), LV2_STATE_ERR_NO_FEATURE);
    EXPECT_EQ (save (lv2, store), LV2_STATE_SUCCESS);
    EXPECT_TRUE (store.properties.empty());
    expectCarried (lv2, nullptr);
    lv2.run (512);
}
