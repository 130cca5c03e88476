#pragma once

#include "engine/KWeighting.h"
#include "engine/Parameters.h"

#include <algorithm>
#include <cmath>

namespace kz
{
// The automatic gain that moves the loudness towards the target: integrates the K-weighted input
// power with a time constant that grows from 0.4 s to "speed" as audio is heard, waits for 0.3 s
// of signal before correcting, freezes in silence (momentary loudness at or below -50 LUFS), holds
// for 4 s after a drop of 12 dB or more, and smooths its correction (within +-range dB) with a
// 0.5 s time constant.
//
// The averages and the gain smoothing run in double precision: at high rates and long time
// constants their one-pole coefficient lies within a few float steps of 1, where a
// single-precision average stalls short of its input.
class GainRider
{
public:
    void reset() noexcept
    {
        rideMs = rideGainDb = 0.0;
        measuredSeconds = 0.0;
        armed = false;
    }

    // Block coefficients from the block's settings.
    void beginBlock (double sampleRate, float targetLufs, float speedSeconds, float rangeDb) noexcept
    {
        const double rideSeconds = measuredSeconds < 0.4 ? 0.4 : std::min ((double) speedSeconds, measuredSeconds);
        aRide = std::exp (-1.0 / (sampleRate * rideSeconds));
        aGain = std::exp (-1.0 / (sampleRate * 0.5));
        holdLimit = (int) (sampleRate * 4.0);
        target = targetLufs;
        range = rangeDb;
        fed = 0;
    }

    // One sample: the K-weighted input power and the input's momentary mean square after it.
    // Returns the smoothed gain in dB.
    double next (float power, double inMomentaryMs) noexcept
    {
        float wantedGainDb = 0.0f;
        if (isSilent (inMomentaryMs))
        {
            holdSamples = 0;
            if (armed)
                wantedGainDb = towardsTarget();
        }
        else if (! armed)
        {
            holdSamples = 0;
            rideMs = inMomentaryMs; // the integrator restarts from the momentary value
            armed = measuredSeconds > 0.3;
            update (power);
            if (armed)
                wantedGainDb = towardsTarget();
        }
        else if (isAboveHoldLevel (inMomentaryMs))
        {
            holdSamples = 0;
            update (power);
            wantedGainDb = towardsTarget();
        }
        else if (holdSamples++ < holdLimit)
        {
            wantedGainDb = towardsTarget();
        }
        else
        {
            update (power);
            wantedGainDb = towardsTarget();
        }
        rideGainDb = aGain * rideGainDb + (1.0 - aGain) * wantedGainDb;
        return rideGainDb;
    }

    // After the block: the audio that fed the integrator counts as heard.
    void endBlock (double sampleRate) noexcept { measuredSeconds += fed / sampleRate; }

    double gainDb() const noexcept { return rideGainDb; }
    double meanSquare() const noexcept { return rideMs; }
    double secondsHeard() const noexcept { return measuredSeconds; }
    bool isArmed() const noexcept { return armed; }

private:
    // The decisions compare loudnesses. Far from a decision's threshold the mean squares decide it
    // without a logarithm; only within 0.1 % of it (0.004 dB, hundreds of times the rounding of
    // the single-precision loudness) is the loudness computed, so every decision is the one the
    // loudness values themselves give. NaN takes the exact path.
    static constexpr double kDecisionMargin = 1.0e-3;

    // Mean square (plus 1e-12) at the silence threshold of -50 LUFS.
    static inline const float kSilenceBelow = (float) (std::pow (10.0, (-50.0 + 0.691) / 10.0) * (1.0 - kDecisionMargin));
    static inline const float kSilenceAbove = (float) (std::pow (10.0, (-50.0 + 0.691) / 10.0) * (1.0 + kDecisionMargin));

    // Ratio of mean squares 12 dB apart: the drop that makes the rider hold.
    static inline const float kDropBelow = (float) (std::pow (10.0, -1.2) * (1.0 - kDecisionMargin));
    static inline const float kDropAbove = (float) (std::pow (10.0, -1.2) * (1.0 + kDecisionMargin));

    // loudnessOf (meanSquare) <= -50
    static bool isSilent (double meanSquare) noexcept
    {
        const float s = (float) meanSquare + 1e-12f;
        if (s < kSilenceBelow)
            return true;
        if (s > kSilenceAbove)
            return false;
        return loudnessOf (meanSquare) <= -50.0f;
    }

    // loudnessOf (meanSquare) > loudnessOf (rideMs) - 12: no drop that makes the rider hold.
    bool isAboveHoldLevel (double meanSquare) const noexcept
    {
        const float s = (float) meanSquare + 1e-12f, ride = (float) rideMs + 1e-12f;
        if (s > ride * kDropAbove)
            return true;
        if (s < ride * kDropBelow)
            return false;
        return loudnessOf (meanSquare) > loudnessOf (rideMs) - 12.0f;
    }

    float towardsTarget() const noexcept
    {
        const float e = target - loudnessOf (rideMs);
        return e < -range ? -range : std::min (range, e);
    }

    void update (double power) noexcept
    {
        rideMs = aRide * rideMs + (1.0 - aRide) * power;
        ++fed;
    }

    double rideMs = 0.0, rideGainDb = 0.0, measuredSeconds = 0.0;
    bool armed = false;
    int holdSamples = 0;

    double aRide = 0.0, aGain = 0.0;
    int holdLimit = 0, fed = 0;
    float target = kParameters[kTarget].defaultValue, range = kParameters[kRange].defaultValue;
};
} // namespace kz
