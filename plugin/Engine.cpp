#include "plugin/Engine.h"

#include <JuceHeader.h>

#include <algorithm>

namespace kz
{
namespace
{
float exp10Of (float x) noexcept
{
#if defined(__APPLE__)
    return __exp10f (x);
#else
    return exp10f (x);
#endif
}

float decibelsToGain (float dB) noexcept { return dB > -100.0f ? exp10Of (dB * 0.05f) : 0.0f; }

// The shelf's design frequency (about 1.68 kHz) lies above Nyquist at rates under about 3.4 kHz,
// where the bilinear design turns unstable. It is held at 0.45 of the sample rate there; above
// about 3.74 kHz the design is untouched.
constexpr double kHighestShelfAngle = 0.45 * 3.14159265358979323846;
} // namespace

KWeighting makeKWeighting (double fs)
{
    KWeighting k;

    {
        const double K = std::tan (std::min (5284.078578647628 / fs, kHighestShelfAngle)); // pi * 1681.974450955533 Hz
        const double Q = 0.7071752369554196;
        const double Vh = 1.5848647011308556;
        const double Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        k.shelf.b0 = (float) ((Vh + Vb * K / Q + K * K) / a0);
        k.shelf.b1 = (float) (2.0 * (K * K - Vh) / a0);
        k.shelf.b2 = (float) ((Vh - Vb * K / Q + K * K) / a0);
        k.shelf.a1 = (float) (2.0 * (K * K - 1.0) / a0);
        k.shelf.a2 = (float) ((1.0 - K / Q + K * K) / a0);
    }
    {
        const double K = std::tan (119.8061151453059 / fs); // pi * 38.13547087602444 Hz
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        k.highPass.b0 = (float) (1.0 / a0);
        k.highPass.b1 = (float) (-2.0 / a0);
        k.highPass.b2 = (float) (1.0 / a0);
        k.highPass.a1 = (float) (2.0 * (K * K - 1.0) / a0);
        k.highPass.a2 = (float) ((1.0 - K / Q + K * K) / a0);
    }
    return k;
}

void Engine::prepare (double sampleRate, const EngineSettings& settings)
{
    rate = sampleRate;

    const auto weighting = makeKWeighting (rate);
    for (auto& chain : inK)
        chain = weighting;
    for (auto& chain : outK)
        chain = weighting;

    inMomentaryMs = outShortMs = outMomentaryMs = 0.0;
    ride.reset();
    limiterGainMin = 1.0f;
    histSamples = 0;

    for (int i = 0; i < Readouts::kHistorySize; ++i)
    {
        published.histIn[(size_t) i].store (-100.0f, std::memory_order_relaxed);
        published.histOut[(size_t) i].store (-100.0f, std::memory_order_relaxed);
        published.histGain[(size_t) i].store (0.0f, std::memory_order_relaxed);
        published.histLimit[(size_t) i].store (0.0f, std::memory_order_relaxed);
    }

    limiter.prepare (rate);
    clean = settings.clean;
    prepared = true;
}

void Engine::writeHistoryEntry (int& position, float gainShownDb) noexcept
{
    const auto at = (size_t) position;
    published.histIn[at].store (loudnessOf (inMomentaryMs), std::memory_order_relaxed);
    published.histOut[at].store (loudnessOf (outMomentaryMs), std::memory_order_relaxed);
    published.histGain[at].store (gainShownDb, std::memory_order_relaxed);
    const float reductionDb = limiterGainMin <= 0.0f ? 60.0f : -std::max (20.0f * std::log10 (limiterGainMin), -60.0f);
    published.histLimit[at].store (reductionDb, std::memory_order_relaxed);
    limiterGainMin = 1.0f;
    position = (position + 1) % Readouts::kHistorySize;
    published.histPos.store (position, std::memory_order_relaxed);
    histSamples = 0;
}

void Engine::process (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings, bool bypassed) noexcept
{
    if (! prepared)
        return;

    juce::ScopedNoDenormals noDenormals;

    const int nch = std::clamp (numChannels, 0, 2);

    // Entering "Clean": what the lines held when it was last active is long past and must not be
    // played now.
    if (settings.clean && ! clean)
        limiter.restart();
    clean = settings.clean;

    const double aMomentary = std::exp (-1.0 / (rate * 0.4));
    const double aShort = std::exp (-1.0 / (rate * 3.0));
    const float aRelease = std::exp (-1.0f / (float) (rate * 0.08));
    const float ceilingGain = decibelsToGain (settings.ceilingDb);
    const int tickSamples = (int) (rate * 0.05);
    ride.beginBlock (rate, settings.targetLufs, settings.speedSeconds, settings.rangeDb);

    int histPosition = published.histPos.load (std::memory_order_relaxed);

    for (int i = 0; i < numSamples; ++i)
    {
        // Input measurement.
        float x[2] = { 0.0f, 0.0f };
        float power = 0.0f;
        for (int c = 0; c < nch; ++c)
        {
            x[c] = usableInput (channels[c][i]);
            const float z = inK[(size_t) c].process (x[c]);
            power = c == 0 ? z * z : power + z * z;
        }
        inMomentaryMs = aMomentary * inMomentaryMs + (1.0 - aMomentary) * power;

        // The rider rests while bypassed, holding its integrator and gain for when it is released.
        float s[2] = { x[0], x[1] };
        if (! bypassed)
        {
            const float rideGain = decibelsToGain ((float) ride.next (power, inMomentaryMs));
            s[0] = x[0] * rideGain;
            s[1] = x[1] * rideGain;
        }

        const float appliedGain = limiter.process (s, nch, ! bypassed, clean, ceilingGain, aRelease, settings.truePeak);

        // Output and its measurement.
        float outPower = 0.0f;
        for (int c = 0; c < nch; ++c)
        {
            channels[c][i] = s[c];
            const float z = outK[(size_t) c].process (s[c]);
            outPower = c == 0 ? z * z : outPower + z * z;
        }
        outShortMs = aShort * outShortMs + (1.0 - aShort) * outPower;
        outMomentaryMs = aMomentary * outMomentaryMs + (1.0 - aMomentary) * outPower;

        // History clock: one entry every 50 ms of audio.
        limiterGainMin = std::min (appliedGain, limiterGainMin);
        if (++histSamples >= tickSamples)
            writeHistoryEntry (histPosition, bypassed ? 0.0f : (float) ride.gainDb());
    }

    if (! bypassed)
        ride.endBlock (rate);

    for (int c = nch; c < numChannels; ++c)
        std::fill (channels[c], channels[c] + numSamples, 0.0f);

    published.gainDb.store (bypassed ? 0.0f : (float) ride.gainDb());
    published.outLufs.store (loudnessOf (outShortMs));
}
} // namespace kz
