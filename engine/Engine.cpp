#include "engine/Engine.h"

#include "engine/Decibels.h"
#include "engine/DenormalGuard.h"

#include <algorithm>

namespace kz
{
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
    clean = settings.limiter == LimiterMode::clean;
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

    const DenormalGuard flushDenormals;

    const int nch = std::clamp (numChannels, 0, 2);

    // Entering "Clean": what the lines held when it was last active is long past and must not be
    // played now.
    const bool cleanNow = settings.limiter == LimiterMode::clean;
    if (cleanNow && ! clean)
        limiter.restart();
    clean = cleanNow;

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
