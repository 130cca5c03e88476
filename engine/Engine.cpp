#include "engine/Engine.h"

#include "engine/Decibels.h"
#include "engine/DenormalGuard.h"

#include <algorithm>
#include <limits>

namespace kz
{
void Engine::prepare (double sampleRate, const EngineSettings& settings, const EngineChannels& channels)
{
    channels.check();
    layout = channels;
    weighted = ! channels.isUnweighted();
    rate = sampleRate;

    const auto weighting = makeKWeighting (rate);
    for (auto& chain : inK)
        chain = weighting;
    for (auto& chain : outK)
        chain = weighting;

    inMomentaryMs = outShortMs = outMomentaryMs = 0.0;
    ride.reset();
    limiterGainMin = 1.0f;
    plannedGainDb = 0.0f;
    histSamples = 0;

    for (int i = 0; i < Readouts::kHistorySize; ++i)
    {
        published.histIn[(size_t) i].store (-100.0f, std::memory_order_relaxed);
        published.histOut[(size_t) i].store (-100.0f, std::memory_order_relaxed);
        published.histGain[(size_t) i].store (0.0f, std::memory_order_relaxed);
        published.histLimit[(size_t) i].store (0.0f, std::memory_order_relaxed);
    }

    limiter.prepare (rate, layout.count);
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

template <int Channels>
void Engine::processSamples (float* const* channels, int numSamples, const BlockConstants& k, bool cleanMode, bool truePeak,
                             bool bypassed, const float* planned) noexcept
{
    if (planned != nullptr)
    {
        if (! cleanMode)
            run<Channels, false, false, false, true> (channels, numSamples, k, planned);
        else if (truePeak)
            run<Channels, true, true, false, true> (channels, numSamples, k, planned);
        else
            run<Channels, true, false, false, true> (channels, numSamples, k, planned);
    }
    else if (! cleanMode)
        bypassed ? run<Channels, false, false, true> (channels, numSamples, k) : run<Channels, false, false, false> (channels, numSamples, k);
    else if (truePeak)
        bypassed ? run<Channels, true, true, true> (channels, numSamples, k) : run<Channels, true, true, false> (channels, numSamples, k);
    else
        bypassed ? run<Channels, true, false, true> (channels, numSamples, k) : run<Channels, true, false, false> (channels, numSamples, k);
}

namespace
{
// A planned gain as the loop applies it: one that is not finite or not above 0 is silence.
float usableGain (float g) noexcept { return g > 0.0f && g <= std::numeric_limits<float>::max() ? g : 0.0f; }

float plannedDb (float g) noexcept { return g > 0.0f ? std::max (20.0f * std::log10 (g), -100.0f) : -100.0f; }
} // namespace

template <int Channels, bool Clean, bool TruePeak, bool Bypassed, bool Planned>
void Engine::run (float* const* channels, int numSamples, const BlockConstants& k, [[maybe_unused]] const float* planned) noexcept
{
    static_assert (! (Planned && Bypassed));
    // Any count and weights go through frames of kMostChannels, of which count are present.
    constexpr bool anyCount = Channels == LookaheadLimiter::kAnyChannels;
    constexpr size_t frameSize = anyCount ? (size_t) kMostChannels : 2;
    const int count = anyCount ? blockChannels : Channels;
    const auto& weights = layout.weights;

    int histPosition = published.histPos.load (std::memory_order_relaxed);

    // The state the loop carries from sample to sample, in locals for the block: the compiler can
    // keep them in registers, since no store to the audio could touch them. Stored back after.
    double inMs = inMomentaryMs, outShort = outShortMs, outMomentary = outMomentaryMs;
    GainRider rider = ride;
    KWeightingPair inPair (inK[0], inK[1]), outPair (outK[0], outK[1]); // the loop of two channels only

    for (int i = 0; i < numSamples; ++i)
    {
        // Input measurement.
        float x[frameSize] = { 0.0f, 0.0f };
        float power = 0.0f;
        if constexpr (anyCount)
        {
            // BS.1770: the channels' K-weighted powers, each times its weight.
            for (int c = 0; c < count; ++c)
            {
                x[c] = usableInput (channels[c][i]);
                const float z = inK[(size_t) c].process (x[c]);
                power = power + weights[(size_t) c] * (z * z);
            }
        }
        // One or two channels of weight 1: their powers summed as they are.
        if constexpr (Channels == 1)
        {
            x[0] = usableInput (channels[0][i]);
            const float z = inK[0].process (x[0]);
            power = z * z;
        }
        if constexpr (Channels == 2)
        {
            x[0] = usableInput (channels[0][i]);
            x[1] = usableInput (channels[1][i]);
            power = inPair.power (x[0], x[1]);
        }
        inMs = k.aMomentary * inMs + (1.0 - k.aMomentary) * power;

        // The rider rests while bypassed, holding its integrator and gain for when it is released.
        float s[frameSize] = { x[0], x[1] };
        if constexpr (anyCount)
            std::copy (x + 2, x + frameSize, s + 2);
        if constexpr (! Bypassed)
        {
            float rideGain = 1.0f;
            if constexpr (Planned)
                rideGain = usableGain (planned[i]);
            else
                rideGain = decibelsToGain ((float) rider.next (power, inMs));
            s[0] = x[0] * rideGain;
            s[1] = x[1] * rideGain;
            if constexpr (anyCount)
                for (int c = 2; c < count; ++c)
                    s[c] = x[c] * rideGain;
        }

        const float appliedGain = limiter.processFrame<Channels, Clean, TruePeak> (s, ! Bypassed, k.ceilingGain, k.aRelease, count);

        // Output and its measurement.
        float outPower = 0.0f;
        if constexpr (anyCount)
        {
            for (int c = 0; c < count; ++c)
            {
                channels[c][i] = s[c];
                const float z = outK[(size_t) c].process (s[c]);
                outPower = outPower + weights[(size_t) c] * (z * z);
            }
        }
        if constexpr (Channels == 1)
        {
            channels[0][i] = s[0];
            const float z = outK[0].process (s[0]);
            outPower = z * z;
        }
        if constexpr (Channels == 2)
        {
            channels[0][i] = s[0];
            channels[1][i] = s[1];
            outPower = outPair.power (s[0], s[1]);
        }
        outShort = k.aShort * outShort + (1.0 - k.aShort) * outPower;
        outMomentary = k.aMomentary * outMomentary + (1.0 - k.aMomentary) * outPower;

        // History clock: one entry every tick.
        limiterGainMin = std::min (appliedGain, limiterGainMin);
        if (++histSamples >= k.tickSamples)
        {
            inMomentaryMs = inMs;
            outMomentaryMs = outMomentary;
            if constexpr (Planned)
                writeHistoryEntry (histPosition, plannedDb (usableGain (planned[i])));
            else
                writeHistoryEntry (histPosition, Bypassed ? 0.0f : (float) rider.gainDb());
        }
    }

    inMomentaryMs = inMs;
    outShortMs = outShort;
    outMomentaryMs = outMomentary;
    ride = rider;
    if constexpr (Planned)
        if (numSamples > 0)
            plannedGainDb = plannedDb (usableGain (planned[numSamples - 1]));
    if constexpr (Channels == 2)
    {
        inPair.storeInto (inK[0], inK[1]);
        outPair.storeInto (outK[0], outK[1]);
    }
}

void Engine::process (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings, bool bypassed) noexcept
{
    processBlock (channels, numChannels, numSamples, settings, bypassed, nullptr);
}

void Engine::processPlanned (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings,
                             const float* gains) noexcept
{
    if (gains == nullptr)
        return;
    processBlock (channels, numChannels, numSamples, settings, false, gains);
}

void Engine::processBlock (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings, bool bypassed,
                           const float* planned) noexcept
{
    if (! prepared)
        return;

    const DenormalGuard flushDenormals;

    const int nch = std::clamp (numChannels, 0, layout.count);

    // Entering "Clean": what the lines held when it was last active is long past and must not be
    // played now.
    const bool cleanNow = settings.limiter == LimiterMode::clean;
    if (cleanNow && ! clean)
        limiter.restart();
    clean = cleanNow;

    BlockConstants k;
    k.aMomentary = std::exp (-1.0 / (rate * 0.4));
    k.aShort = std::exp (-1.0 / (rate * 3.0));
    k.aRelease = std::exp (-1.0f / (float) (rate * 0.08));
    k.ceilingGain = decibelsToGain (settings.ceilingDb);
    k.tickSamples = Readouts::tickSamplesAt (rate);
    // The rider rests while a planned gain takes its place.
    if (planned == nullptr)
        ride.beginBlock (rate, settings.targetLufs, settings.speedSeconds, settings.rangeDb);

    // The per-sample loop is made for the block's channel count, mode and bypass, so that none of
    // them is decided again for each sample; channels with weights, or more than two, take the
    // loop for any count.
    const bool truePeak = clean && settings.truePeak;
    if (weighted)
    {
        blockChannels = nch;
        processSamples<LookaheadLimiter::kAnyChannels> (channels, numSamples, k, clean, truePeak, bypassed, planned);
    }
    else if (nch == 2)
        processSamples<2> (channels, numSamples, k, clean, truePeak, bypassed, planned);
    else if (nch == 1)
        processSamples<1> (channels, numSamples, k, clean, truePeak, bypassed, planned);
    else
        processSamples<0> (channels, numSamples, k, clean, truePeak, bypassed, planned);

    if (! bypassed && planned == nullptr)
        ride.endBlock (rate);

    for (int c = nch; c < numChannels; ++c)
        std::fill (channels[c], channels[c] + numSamples, 0.0f);

    published.gainDb.store (planned != nullptr ? plannedGainDb : bypassed ? 0.0f : (float) ride.gainDb());
    published.outLufs.store (loudnessOf (outShortMs));
}
} // namespace kz
