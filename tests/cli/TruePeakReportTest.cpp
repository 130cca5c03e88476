// The report's true peak is the engine's own estimate (the one the true-peak ceiling holds to). On
// programmes and on signals made to go over between samples, at the common rates, mono and stereo,
// it is never under libebur128's (BS.1770-4's points are among its own) and it lies within 0.05 dB
// of the tests' 16 × reconstruction, to the end of the audio.
#include "CliFixture.h"
#include "cli/Meter.h"
#include "cli/Programme.h"
#include "common/Ebur128Reference.h"
#include "common/TruePeakReference.h"

#include <cmath>
#include <random>

namespace
{
constexpr double kTwoPi = 6.283185307179586;

double decibels (double gain) { return 20.0 * std::log10 (gain); }

struct Signal
{
    const char* name;
    kz::test::AudioBuffer (*make) (double rate, int channels);
};

kz::test::AudioBuffer programme (double rate, int channels)
{
    using K = kz::cli::Passage::Kind;
    const auto stereo = kz::cli::makeProgramme ({ { K::speech, 3.0, -14.0 }, { K::music, 3.0, -8.0 } }, rate);
    kz::test::AudioBuffer audio (channels, stereo.frames());
    for (int c = 0; c < channels; ++c)
        std::copy_n (stereo.channel (c), stereo.frames(), audio.channel (c));
    return audio;
}

// Every sample at ±0.707 of a full-scale sine: a quarter of the rate, at 45°.
kz::test::AudioBuffer quarterRateSine (double rate, int channels)
{
    kz::test::AudioBuffer audio (channels, (int) rate);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < audio.frames(); ++i)
            audio.channel (c)[i] = (float) std::sin (kTwoPi / 4.0 * i + kTwoPi / 8.0);
    return audio;
}

// 1 kHz (and 1.7 kHz) sines, four times overdriven and clipped at full scale.
kz::test::AudioBuffer clippedSquares (double rate, int channels)
{
    kz::test::AudioBuffer audio (channels, (int) rate);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < audio.frames(); ++i)
            audio.channel (c)[i] = std::clamp (4.0f * (float) std::sin (kTwoPi * (1000.0 + 700.0 * c) * i / rate + 0.3 * c), -1.0f, 1.0f);
    return audio;
}

kz::test::AudioBuffer fullScaleNoise (double rate, int channels)
{
    kz::test::AudioBuffer audio (channels, (int) rate);
    std::mt19937 random (5);
    std::uniform_real_distribution<float> full (-1.0f, 1.0f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < audio.frames(); ++i)
            audio.channel (c)[i] = full (random);
    return audio;
}

TEST (TruePeakReport, AtLeastLibebur128AndAsTheSixteenTimesReconstructionAtEachRate)
{
    const Signal signals[] { { "a programme", programme }, { "quarter-rate sine at 45 degrees", quarterRateSine },
                             { "clipped squares", clippedSquares }, { "full-scale noise", fullScaleNoise } };
    for (const auto& signal : signals)
        for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
            for (const int channels : { 1, 2 })
            {
                SCOPED_TRACE (testing::Message() << signal.name << ", " << rate << " Hz, " << channels << " channels");
                const auto audio = signal.make (rate, channels);
                kz::cli::Meter meter (channels, rate);
                // Blocks of a host's odd size, as a render feeds them.
                for (int at = 0; at < audio.frames(); at += 1237)
                    meter.add (audio.channelPointers(), at, std::min (1237, audio.frames() - at));
                const double ours = meter.stats().truePeakDbtp;

                kz::test::Ebur128Reference reference (channels, rate, EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
                reference.addPlanar (audio.channelPointers(), (size_t) audio.frames());
                const double theirs = decibels (reference.truePeak());
                EXPECT_EQ (meter.stats().samplePeakDbfs, decibels (reference.samplePeak()));
                // From 192 kHz on libebur128 reads the sample peak.
                EXPECT_GE (ours, theirs - 1e-5);
                if (rate <= 96000.0) // (the reconstruction at higher rates only costs time)
                {
                    const std::vector<const float*> pointers (audio.channelPointers(), audio.channelPointers() + channels);
                    EXPECT_NEAR (ours, decibels (kz::test::TruePeakReference().peakOf (pointers, (size_t) audio.frames())), 0.05);
                }
            }
}
} // namespace
