// The resampler between the rates audio comes in and the model's 16 kHz (and the test material's
// 8 kHz prompts up to programme rates): in-band tones come out at the right value at the right time,
// tones above the output's band are removed, and every input time gets its output.
#include "speech/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

std::vector<float> resample (const std::vector<float>& input, int from, int to)
{
    kz::speech::Resampler resampler (from, to);
    std::vector<float> out, made ((size_t) resampler.maxOutputsPerInput());
    const auto push = [&] (float x)
    {
        const int n = resampler.push (x, made.data());
        out.insert (out.end(), made.begin(), made.begin() + n);
    };
    for (const auto x : input)
        push (x);
    for (int i = 0; i < resampler.flushLength(); ++i)
        push (0.0f);
    return out;
}

std::vector<float> tone (double frequency, int rate, double seconds)
{
    std::vector<float> x ((size_t) (seconds * rate));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.5 * std::sin (2.0 * kPi * frequency * (double) i / rate));
    return x;
}

struct Rates
{
    int from, to;
};

class ResamplerRates : public testing::TestWithParam<Rates>
{
};

// A tone at a fifth of the lower rate comes out as the same tone sampled at the output's times:
// not delayed, not changed in level, within -66 dB.
TEST_P (ResamplerRates, InBandToneArrivesOnTime)
{
    const auto [from, to] = GetParam();
    const double frequency = 0.2 * std::min (from, to);
    const auto out = resample (tone (frequency, from, 0.5), from, to);
    const auto skip = (size_t) (0.02 * to); // the filter's start
    double largest = 0.0;
    for (size_t m = skip; m + skip < (size_t) (0.5 * to); ++m)
        largest = std::max (largest, std::abs (out[m] - 0.5 * std::sin (2.0 * kPi * frequency * (double) m / to)));
    EXPECT_LT (largest, 0.5e-3) << from << " -> " << to;
}

// Every output up to the input's end arrives: as many as output sample times fall in the input.
TEST_P (ResamplerRates, EveryOutputTimeIsMade)
{
    const auto [from, to] = GetParam();
    for (const int inputs : { 1, 999, from / 3 + 7 })
    {
        const auto out = resample (std::vector<float> ((size_t) inputs, 0.25f), from, to);
        const auto expected = ((long long) inputs * to + from - 1) / from; // times m / to < inputs / from
        EXPECT_NEAR ((double) out.size(), (double) expected, 1.0) << inputs << " inputs, " << from << " -> " << to;
    }
}

INSTANTIATE_TEST_SUITE_P (Resampler, ResamplerRates,
                          testing::Values (Rates { 48000, 16000 }, Rates { 44100, 16000 }, Rates { 96000, 16000 },
                                           Rates { 192000, 16000 }, Rates { 22050, 16000 }, Rates { 11025, 16000 },
                                           Rates { 8000, 16000 }, Rates { 16000, 16000 }, Rates { 8000, 44100 },
                                           Rates { 44100, 48000 },
                                           // a rate whose ratio to 16 kHz needs more phases than are kept
                                           Rates { 44056, 16000 }),
                          [] (const testing::TestParamInfo<Rates>& p)
                          { return std::to_string (p.param.from) + "to" + std::to_string (p.param.to); });

// Going down to 16 kHz, a tone above the model's band (8 kHz) would fold back into it as a false
// tone; it is removed to under -70 dB.
TEST (Resampler, RemovesWhatWouldFoldIntoTheBand)
{
    for (const int from : { 44100, 48000, 96000 })
        for (const double frequency : { 9000.0, 12000.0, 20000.0 })
        {
            const auto out = resample (tone (frequency, from, 0.5), from, 16000);
            double sum = 0.0;
            for (size_t m = 400; m + 400 < out.size(); ++m)
                sum += (double) out[m] * out[m];
            const double rms = std::sqrt (sum / (double) (out.size() - 800));
            EXPECT_LT (20.0 * std::log10 (rms / (0.5 / std::sqrt (2.0)) + 1e-30), -70.0) << frequency << " Hz at " << from;
        }
}
} // namespace
