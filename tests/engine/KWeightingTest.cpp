// The K-weighting filters: coefficients, pass-band gain and stability at every rate. At 48 kHz the
// coefficients are BS.1770-4's published table (the high-pass scaled to unit pass-band gain); at
// the other rates the filters' response is libebur128's, whose design is its own.
#include "common/Ebur128Reference.h"
#include "common/Signals.h"
#include "engine/KWeighting.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

namespace
{
// At 48 kHz, BS.1770-4's published table (its high-pass numerator 1, -2, 1 here scaled by 1 / a0 to
// unit pass-band gain); at 44.1 kHz the design's own values, whose response
// ResponseAtEachRateIsLibebur128s holds to libebur128's.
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
    // to the last bit: the values the design gave before that hold was made (their response is
    // libebur128's, see ResponseAtEachRateIsLibebur128s).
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

// The response of the engine's two sections at f (their gains multiplied), in dB.
double responseDb (const kz::KWeighting& k, double f, double fs)
{
    const std::complex<double> z = std::polar (1.0, -kz::test::kTwoPi * f / fs);
    const auto section = [&] (const kz::Biquad& h)
    { return ((double) h.b0 + (double) h.b1 * z + (double) h.b2 * z * z) / (1.0 + (double) h.a1 * z + (double) h.a2 * z * z); };
    return 20.0 * std::log10 (std::abs (section (k.shelf) * section (k.highPass)));
}

// libebur128's K-weighting gain at f, in dB: the momentary loudness of a steady sine there, against
// the loudness its power would have unweighted.
double libebur128ResponseDb (double f, double fs)
{
    kz::test::Ebur128Reference meter (1, fs, EBUR128_MODE_M);
    const double amplitude = 0.25;
    std::vector<float> sine ((size_t) fs);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = (float) (amplitude * std::sin (kz::test::kTwoPi * f * (double) i / fs));
    meter.addInterleaved (sine.data(), sine.size());
    return meter.momentaryLufs() + 0.691 - 10.0 * std::log10 (amplitude * amplitude / 2.0);
}

// At 44.1, 96 and 384 kHz (and 48 kHz, where the table holds), from 500 Hz to 0.45 of the rate: the
// engine's response is libebur128's within 0.005 dB, once libebur128's high-pass, which BS.1770
// leaves unscaled, is taken down by its gain of 1 + K/Q + K² (K and Q that filter's pre-warped
// frequency and its Q, from the standard's constants). Under 500 Hz, where the high-pass's poles
// lie so near 1 at high rates that single-precision coefficients move them, within 0.3 dB.
TEST (KWeighting, ResponseAtEachRateIsLibebur128s)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0, 384000.0 })
    {
        const auto k = kz::makeKWeighting (fs);
        const double K = std::tan (3.14159265358979323846 * 38.13547087602444 / fs), Q = 0.5003270373238773;
        const double unscaledDb = 20.0 * std::log10 (1.0 + K / Q + K * K);
        for (const double f : { 20.0, 40.0, 100.0, 500.0, 1000.0, 1500.0, 2000.0, 4000.0, 8000.0, 12000.0, 16000.0, 19000.0, 40000.0, 150000.0 })
        {
            if (f > 0.45 * fs)
                continue;
            SCOPED_TRACE (testing::Message() << f << " Hz at " << fs << " Hz");
            EXPECT_NEAR (responseDb (k, f, fs), libebur128ResponseDb (f, fs) - unscaledDb, f >= 500.0 ? 0.005 : 0.3);
        }
    }
}
} // namespace

