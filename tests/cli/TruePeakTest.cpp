#include "cli/Meter.h"
#include "cli/TruePeak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ebur128.h>
#include <random>
#include <vector>

namespace
{
struct TruePeakCase
{
    int channels;
    double rate; // 4 × below 96 kHz, 2 × below 192 kHz, none above
};

class TruePeakEqualsLibebur128s : public ::testing::TestWithParam<TruePeakCase>
{
};

// Noise growing louder (so that nearly every piece holds a new highest peak), a quarter-rate sine
// at 45° whose peaks fall between samples, and a last sample louder than everything, fed in pieces
// of 1 to 3000 frames: after each piece the true peak equals libebur128's to the last bit.
TEST_P (TruePeakEqualsLibebur128s, AfterEveryPiece)
{
    const auto [channels, rate] = GetParam();
    const int frames = (int) rate * 2;
    std::vector<std::vector<float>> audio ((size_t) channels, std::vector<float> ((size_t) frames));
    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float rising = 0.01f + 0.25f * (float) i / (float) frames;
            const float sine = 0.9f * std::sin (juce::MathConstants<float>::halfPi * (float) i + juce::MathConstants<float>::pi / 4.0f);
            audio[(size_t) c][(size_t) i] = i < frames * 3 / 4 ? rising * noise (random) : sine;
        }
    audio[0][(size_t) frames - 1] = 1.5f;

    auto* reference = ebur128_init ((unsigned int) channels, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE (reference, nullptr);
    kzcli::Ebur128TruePeak truePeak (channels, rate);
    std::uniform_int_distribution<int> pieceLength (1, 3000);
    std::vector<float> interleaved;
    int checked = 0;
    for (int at = 0; at < frames;)
    {
        const int n = std::min (pieceLength (random), frames - at);
        interleaved.resize ((size_t) (n * channels));
        const float* planar[2] {};
        for (int c = 0; c < channels; ++c)
        {
            planar[c] = audio[(size_t) c].data() + at;
            for (int i = 0; i < n; ++i)
                interleaved[(size_t) (i * channels + c)] = planar[c][i];
        }
        ebur128_add_frames_float (reference, interleaved.data(), (size_t) n);
        truePeak.add (planar, n);
        at += n;

        double expected = 0.0, samplePeak = 0.0, v = 0.0;
        for (int c = 0; c < channels; ++c)
        {
            ebur128_true_peak (reference, (unsigned int) c, &v);
            expected = std::max (expected, v);
            ebur128_sample_peak (reference, (unsigned int) c, &v);
            samplePeak = std::max (samplePeak, v);
        }
        ASSERT_EQ (std::max (truePeak.oversampledPeak(), samplePeak), expected) << "after frame " << at;
        ++checked;
    }
    ebur128_destroy (&reference);

    // The meter reports the same figure.
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int c = 0; c < channels; ++c)
        buffer.copyFrom (c, 0, audio[(size_t) c].data(), frames);
    kzcli::Meter meter (channels, rate);
    meter.add (buffer, 0, frames);
    EXPECT_EQ (meter.stats().truePeakDbtp, 20.0 * std::log10 (1.5)) << "the last sample is the true peak at any rate";
}

INSTANTIATE_TEST_SUITE_P (Rates, TruePeakEqualsLibebur128s,
                          ::testing::Values (TruePeakCase { 2, 48000.0 }, TruePeakCase { 1, 44100.0 }, TruePeakCase { 2, 96000.0 },
                                             TruePeakCase { 1, 176400.0 }, TruePeakCase { 2, 192000.0 }));
} // namespace
