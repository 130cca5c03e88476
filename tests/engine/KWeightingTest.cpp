// The K-weighting filters: coefficients, pass-band gain and stability at every rate.
#include "common/Signals.h"
#include "engine/KWeighting.h"

#include <gtest/gtest.h>

#include <complex>

namespace
{
struct CoefficientCase
{
    double fs;
    float shelf[5]; // b0 b1 b2 a1 a2
    bool checkHighPass;
    float highPass[5];
};

class KWeightingCoefficients : public testing::TestWithParam<CoefficientCase>
{
};

TEST_P (KWeightingCoefficients, MatchTheReferenceValues)
{
    const auto& c = GetParam();
    const auto k = kz::makeKWeighting (c.fs);
    const float shelf[] = { k.shelf.b0, k.shelf.b1, k.shelf.b2, k.shelf.a1, k.shelf.a2 };
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR (shelf[i], c.shelf[i], 2e-7) << "shelf coefficient " << i;
    if (c.checkHighPass)
    {
        const float hp[] = { k.highPass.b0, k.highPass.b1, k.highPass.b2, k.highPass.a1, k.highPass.a2 };
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR (hp[i], c.highPass[i], 2e-7) << "high-pass coefficient " << i;
    }
    EXPECT_EQ (k.shelf.s1, 0.0f);
    EXPECT_EQ (k.highPass.s2, 0.0f);
}

INSTANTIATE_TEST_SUITE_P (
    Rates, KWeightingCoefficients,
    testing::Values (
        CoefficientCase { 48000.0,
                          { 1.53512486f, -2.69169619f, 1.19839281f, -1.69065929f, 0.73248077f },
                          true,
                          { 0.99502993f, -1.99005985f, 0.99502993f, -1.99004745f, 0.99007225f } },
        CoefficientCase { 44100.0, { 1.53084123f, -2.65098000f, 1.16907908f, -1.66365511f, 0.71259543f }, false, {} }),
    [] (const auto& testCase) { return "At" + std::to_string ((int) testCase.param.fs) + "Hz"; });

TEST (KWeighting, HighPassHasUnityGainInThePassBand)
{
    // The high-pass numerator is normalised so that its pass band (here at fs / 4) is not lifted.
    const auto k = kz::makeKWeighting (48000.0);
    const std::complex<double> z = std::polar (1.0, -kz::test::kTwoPi / 4.0);
    const auto& h = k.highPass;
    const auto gain = std::abs (((double) h.b0 + (double) h.b1 * z + (double) h.b2 * z * z)
                                / (1.0 + (double) h.a1 * z + (double) h.a2 * z * z));
    EXPECT_NEAR (gain, 1.0, 1e-4);
}

TEST (KWeighting, StableAtEveryRateFromOneKilohertz)
{
    // The shelf's design frequency (about 1.68 kHz) passes Nyquist under about 3.4 kHz; there it
    // is held below Nyquist so that both sections keep their poles inside the unit circle.
    for (const double fs : { 1000.0, 2000.0, 3000.0, 3363.0, 3364.0, 3500.0, 3737.0, 3738.0, 4000.0, 8000.0, 22050.0,
                             44100.0, 192000.0, 384000.0 })
    {
        const auto k = kz::makeKWeighting (fs);
        for (const auto* q : { &k.shelf, &k.highPass })
        {
            EXPECT_LT (std::abs (q->a2), 1.0f) << fs;
            EXPECT_LT (std::abs (q->a1), 1.0f + q->a2) << fs;
            for (const float v : { q->b0, q->b1, q->b2 })
                EXPECT_TRUE (std::isfinite (v)) << fs;
        }
        // The shelf still lifts high frequencies: its gain at Nyquist is above its gain at DC.
        const auto& h = k.shelf;
        EXPECT_GT (std::abs ((h.b0 - h.b1 + h.b2) / (1.0f - h.a1 + h.a2)), std::abs ((h.b0 + h.b1 + h.b2) / (1.0f + h.a1 + h.a2))) << fs;
    }
}

TEST (KWeighting, CoefficientsAtCommonRatesAreTheDesignsExactly)
{
    // Holding the shelf below Nyquist at low rates leaves every rate from 3.74 kHz up untouched,
    // to the last bit.
    struct Case
    {
        double fs;
        float shelf[5];
    };
    const Case cases[] = { { 44100.0, { 1.5308412f, -2.65098f, 1.1690791f, -1.6636552f, 0.7125954f } },
                           { 96000.0, { 1.5597142f, -2.9267416f, 1.3782612f, -1.8446095f, 0.8558433f } },
                           { 384000.0, { 1.5785317f, -3.1082757f, 1.5304868f, -1.9610875f, 0.9618304f } } };
    for (const auto& c : cases)
    {
        const auto k = kz::makeKWeighting (c.fs);
        const float shelf[] = { k.shelf.b0, k.shelf.b1, k.shelf.b2, k.shelf.a1, k.shelf.a2 };
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ (shelf[i], c.shelf[i]) << c.fs << " coefficient " << i;
    }
}
} // namespace
