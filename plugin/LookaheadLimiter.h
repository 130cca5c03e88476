#pragma once

#include "plugin/SlidingMinimum.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kz
{
// The linked sample-peak ceiling limiter, in two modes sharing one gain envelope (instant attack,
// 80 ms release):
// - "Clean" delays the audio by L samples (the look-ahead), finds the smallest gain the window of
//   the last L samples needs, and ramps towards it linearly over L samples (the moving average
//   of the window minima), so the gain is down when a peak leaves the line;
// - "Zero Latency" drops the gain at once to what the current sample needs.
//
// Each sample carries its state through the line: a processed sample (rider gain applied) leaves
// limited, a bypassed one leaves as it entered and asks nothing of the gain. So a bypass toggle
// never lets a processed sample out unlimited nor limits a raw one, at exactly the latency.
class LookaheadLimiter
{
public:
    // L = max (8, trunc (fs * 0.005)) samples of look-ahead.
    static int lookaheadFor (double sampleRate) noexcept { return std::max (8, (int) (sampleRate * 0.005)); }

    // Sizes the rings (allocates) and starts afresh: empty lines, gain 1.
    void prepare (double sampleRate)
    {
        L = lookaheadFor (sampleRate);
        delay[0].resize ((size_t) L);
        delay[1].resize ((size_t) L);
        enteredProcessed.resize ((size_t) L);
        minRing.resize ((size_t) L);
        needRing.assign (L, 1.0f);
        restart();
        pos = 0;
        gain = 1.0f;
    }

    // Empties the delay lines and the windows, as prepare leaves them; the position in the rings
    // runs on. Never allocates.
    void restart() noexcept
    {
        for (auto& line : delay)
            std::fill (line.begin(), line.end(), 0.0f);
        std::fill (enteredProcessed.begin(), enteredProcessed.end(), (unsigned char) 1);
        needRing.fill (1.0f);
        std::fill (minRing.begin(), minRing.end(), 1.0f);
        minSum = L;
    }

    int lookaheadSamples() const noexcept { return L; }
    float currentGain() const noexcept { return gain; }

    // Finds the look-ahead minimum by scanning the whole window instead: the reference the
    // constant-time minimum is tested against. Set it before prepare, for a whole run.
    bool minimumByScan = false;

    // The peak of one sample of the channels present: the one place the limiter looks at levels.
    static float peakOf (const float* samples, int numChannels) noexcept
    {
        float peak = 0.0f;
        if (numChannels > 0)
            peak = std::abs (samples[0]);
        if (numChannels > 1)
            peak = std::max (peak, std::abs (samples[1]));
        return peak;
    }

    // One sample of numChannels (0 ... 2) channels: `samples` enter (rider-gained when processed,
    // raw when bypassed) and are replaced by the samples that leave, limited when they entered
    // processed. Returns the gain applied to what leaves (1 for a raw sample).
    float process (float* samples, int numChannels, bool processed, bool clean, float ceilingGain, float aRelease) noexcept
    {
        float needed = 1.0f;
        if (processed)
        {
            const float peak = peakOf (samples, numChannels);
            needed = peak > ceilingGain ? ceilingGain / peak : 1.0f;
        }

        if (! clean)
        {
            gain = std::min (aRelease * gain + (1.0f - aRelease) * needed, needed);
            return applyTo (samples, numChannels, processed);
        }

        const auto at = (size_t) pos;
        const float windowMin = std::min (1.0f, minimumByScan ? needRing.pushScanning (needed) : needRing.push (needed));
        minSum = minSum + windowMin - minRing[at];
        minRing[at] = windowMin;
        // The moving average of the window minima ramps the gain in over L samples.
        const float ramp = (float) std::min (minSum / L, 1.0);
        gain = std::min (aRelease * gain + (1.0f - aRelease) * ramp, ramp);

        for (int c = 0; c < numChannels; ++c)
            std::swap (samples[c], delay[(size_t) c][at]);
        const bool leavingProcessed = enteredProcessed[at] != 0;
        enteredProcessed[at] = processed ? 1 : 0;
        if (++pos == L)
            pos = 0;

        // The sample leaving the line is no longer in the window: bring it to the ceiling exactly.
        if (leavingProcessed && numChannels > 0)
        {
            const float outPeak = peakOf (samples, numChannels) * gain;
            if (outPeak > ceilingGain)
                gain = (ceilingGain / outPeak) * gain;
        }
        return applyTo (samples, numChannels, leavingProcessed);
    }

    // The position in the rings, for tests of its bookkeeping.
    int position() const noexcept { return pos; }

private:
    float applyTo (float* samples, int numChannels, bool limited) const noexcept
    {
        if (! limited)
            return 1.0f;
        for (int c = 0; c < numChannels; ++c)
            samples[c] = gain * samples[c];
        return gain;
    }

    std::vector<float> delay[2];
    std::vector<unsigned char> enteredProcessed; // 1 where the sample in the line entered processed
    SlidingMinimum needRing;                     // the gains the last L samples need
    std::vector<float> minRing;                  // the window minima of the last L samples
    double minSum = 0.0;                         // running sum of minRing
    int L = 240;
    int pos = 0;
    float gain = 1.0f;
};
} // namespace kz
