// Checks the engine's loudness against libebur128, an independent BS.1770 implementation, on steady
// tones across the spectrum and at several sample rates.
#include "EngineFixture.h"
#include "common/Ebur128Reference.h"

#include <gtest/gtest.h>

using namespace kz::test;

namespace
{
struct ReferenceCase
{
    double fs;
    double hz;
    int channels;
};

class AgreesWithLibebur128 : public testing::TestWithParam<ReferenceCase>
{
};

TEST_P (AgreesWithLibebur128, OnASteadyTone)
{
    const auto& c = GetParam();
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("ceil", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare (c.fs, 1024);

    Ebur128Reference reference (c.channels, c.fs, EBUR128_MODE_M);
    ASSERT_TRUE (reference.isValid());
    const auto tone = sine (0.25, c.hz, c.fs);
    // The input is passed through untouched (rider off, no limiting), so the reference can read the
    // very samples the engine measured.
    e.run (6.0, c.channels, tone, 1024,
           [&] (const AudioBuffer& b, long long)
           { reference.addPlanar (b.getArrayOfReadPointers(), (size_t) b.getNumSamples()); });
    const double referenceLufs = reference.momentaryLufs();

    // The engine's high-pass has unity pass-band gain; the reference filter's is about 0.04 dB higher.
    EXPECT_NEAR (kz::loudnessOf (e->inputMomentaryMs()), referenceLufs, 0.08);
    EXPECT_NEAR (kz::loudnessOf (e->outputMomentaryMs()), referenceLufs, 0.08);
}

INSTANTIATE_TEST_SUITE_P (Tones, AgreesWithLibebur128,
                          testing::Values (ReferenceCase { 48000.0, 1000.0, 2 }, ReferenceCase { 48000.0, 30.0, 2 },
                                           ReferenceCase { 48000.0, 100.0, 1 }, ReferenceCase { 48000.0, 6000.0, 2 },
                                           ReferenceCase { 44100.0, 60.0, 2 }, ReferenceCase { 44100.0, 12000.0, 1 },
                                           ReferenceCase { 96000.0, 40.0, 2 }, ReferenceCase { 96000.0, 15000.0, 2 }),
                          [] (const auto& testCase)
                          {
                              const auto& c = testCase.param;
                              return std::to_string ((int) c.hz) + "HzAt" + std::to_string ((int) c.fs)
                                     + (c.channels == 1 ? "Mono" : "Stereo");
                          });
} // namespace
