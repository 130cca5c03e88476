#pragma once

#include "engine/EngineChannels.h"
#include "engine/SlidingMinimum.h"
#include "engine/TruePeakDetector.h"

#include <algorithm>
#include <array>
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
//
// With true peak on ("Clean" only), the ceiling holds the inter-sample peaks too: the true-peak
// estimate (TruePeakDetector) of the neighbourhood of each processed sample, from the sample before
// it to the one after, asks its gain of the window as the sample's own peak does, the detector's
// delay later (well inside the look-ahead), and the sample leaving the line is brought
// under the ceiling with that estimate. So that the gain is down by then, it ramps over the
// look-ahead less that delay. It moves smoothly across the samples an inter-sample peak is made of,
// so the neighbourhood leaves with nearly the gain its sample has.
//
// It is linked over every channel it is given: one gain, from the largest peak of them all.
class LookaheadLimiter
{
public:
    // The Channels of processFrame for a count given at run time (up to the count prepared for)
    // instead of one fixed in the loop.
    static constexpr int kAnyChannels = -1;

    // L = max (8, trunc (fs * 0.005)) samples of look-ahead.
    static constexpr int kShortestLookahead = 8;
    static int lookaheadFor (double sampleRate) noexcept { return std::max (kShortestLookahead, (int) (sampleRate * 0.005)); }

    // Sizes the rings for up to numChannels channels, at least 2 (allocates) and starts afresh:
    // empty lines, gain 1.
    void prepare (double sampleRate, int numChannels = 2)
    {
        L = lookaheadFor (sampleRate);
        lines = std::clamp (numChannels, 2, kMostChannels);
        for (size_t c = 0; c < delay.size(); ++c)
            delay[c].resize (c < (size_t) lines ? (size_t) L : 0);
        enteredProcessed.resize ((size_t) L);
        minRing.resize ((size_t) L);
        needRing.assign (L, 1.0f);
        truePeakRing.resize ((size_t) L);
        detector.prepare (lines, sampleRate); // its delay (35 samples, fewer at low rates) stays 12 under L
        ceilingAsked = -1.0f;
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
        detecting = false; // the detector and its ring start afresh with the next estimate
    }

    int lookaheadSamples() const noexcept { return L; }
    float currentGain() const noexcept { return gain; }

    // The peak of one sample of the channels present: the one place the limiter looks at levels.
    template <int Channels>
    static float peakOf (const float* samples, int numChannels = Channels) noexcept
    {
        float peak = 0.0f;
        if constexpr (Channels == kAnyChannels)
        {
            for (int c = 0; c < numChannels; ++c)
                peak = std::max (peak, std::abs (samples[c]));
        }
        else
        {
            if constexpr (Channels > 0)
                peak = std::abs (samples[0]);
            if constexpr (Channels > 1)
                peak = std::max (peak, std::abs (samples[1]));
        }
        return peak;
    }

    // One sample of Channels channels in the mode the other arguments give, for a loop that keeps
    // them for a whole block: `samples` enter (rider-gained when processed, raw when bypassed) and
    // are replaced by the samples that leave, limited when they entered processed. Returns the gain
    // applied to what leaves (1 for a raw sample). TruePeak holds the inter-sample peaks under the
    // ceiling too; it is for "Clean" only. Channels is 0 ... 2, or kAnyChannels for numChannels
    // up to the count prepared for.
    template <int Channels, bool Clean, bool TruePeak>
    float processFrame (float* samples, bool processed, float ceilingGain, float aRelease, int numChannels = Channels) noexcept
    {
        static_assert ((Channels == kAnyChannels || (Channels >= 0 && Channels <= 2)) && (Clean || ! TruePeak));
        const int count = Channels == kAnyChannels ? numChannels : Channels;

        float needed = 1.0f;
        if (processed)
        {
            const float peak = peakOf<Channels> (samples, count);
            needed = peak > ceilingGain ? ceilingGain / peak : 1.0f;
        }

        if constexpr (TruePeak)
            needed = std::min (needed, truePeakNeedOfEarlierSample (samples, count, ceilingGain));
        else if (detecting)
        {
            detecting = false;
            sumLastWindowMinima (L);
        }

        if constexpr (! Clean)
        {
            gain = std::min (aRelease * gain + (1.0f - aRelease) * needed, needed);
            return applyTo<Channels> (samples, count, processed);
        }
        else
        {
            const auto at = (size_t) pos;
            const float windowMin = std::min (1.0f, needRing.push (needed));
            // The moving average of the window minima ramps the gain in over L samples; with true
            // peak over L - delay, so that the need of an inter-sample peak, known the detector's
            // delay after its sample entered, is reached by the time the sample leaves.
            size_t leaving = at; // the window minimum that leaves the ramp's sum
            if constexpr (TruePeak)
            {
                leaving += (size_t) detector.delay();
                if (leaving >= (size_t) L)
                    leaving -= (size_t) L;
            }
            minSum = minSum + windowMin - minRing[leaving];
            minRing[at] = windowMin;
            const float ramp = (float) std::min (minSum / (TruePeak ? L - detector.delay() : L), 1.0);
            gain = std::min (aRelease * gain + (1.0f - aRelease) * ramp, ramp);

            for (int c = 0; c < count; ++c)
                std::swap (samples[c], delay[(size_t) c][at]);
            const bool leavingProcessed = enteredProcessed[at] != 0;
            enteredProcessed[at] = processed ? 1 : 0;
            if (++pos == L)
                pos = 0;

            // The sample leaving the line is no longer in the window: bring it to the ceiling exactly.
            if (count > 0 && leavingProcessed)
            {
                const float ownPeak = peakOf<Channels> (samples, count);
                const float outPeak = (TruePeak && detecting ? std::max (ownPeak, truePeakRing[at]) : ownPeak) * gain;
                if (outPeak > ceilingGain)
                    gain = (ceilingGain / outPeak) * gain;
            }
            return applyTo<Channels> (samples, count, leavingProcessed);
        }
    }

    // The same for one sample of numChannels (0 up to the count prepared for) channels, the mode
    // given with it. truePeak is ignored in "Zero Latency".
    float process (float* samples, int numChannels, bool processed, bool clean, float ceilingGain, float aRelease,
                   bool truePeak = false) noexcept
    {
        const int count = std::clamp (numChannels, 0, lines);
        switch (count)
        {
            case 0: return processIn<0> (samples, count, processed, clean, truePeak, ceilingGain, aRelease);
            case 1: return processIn<1> (samples, count, processed, clean, truePeak, ceilingGain, aRelease);
            case 2: return processIn<2> (samples, count, processed, clean, truePeak, ceilingGain, aRelease);
            default: return processIn<kAnyChannels> (samples, count, processed, clean, truePeak, ceilingGain, aRelease);
        }
    }

    // The most channels a frame may have, as prepared (at least 2).
    int channelCapacity() const noexcept { return lines; }

    // The position in the rings, for tests of its bookkeeping.
    int position() const noexcept { return pos; }

    // The estimates are taken this much higher (0.02 dB): the gain still moves a little across
    // the samples an inter-sample peak is made of, which lifts it by up to about 0.01 dB under
    // heavy limiting (4 dB off full-scale noise).
    static constexpr float kTruePeakHeadroom = 1.0023f;

private:
    // Feeds the detector with the sample entering and returns the gain the neighbourhood of the
    // sample the detector's delay back in the line needs (1 when it entered bypassed); keeps the
    // neighbourhood's estimate beside that sample for the check as it leaves. The first time after
    // a start, slots not yet estimated hold 0, so their samples leave checked by their own peak.
    float truePeakNeedOfEarlierSample (const float* samples, int numChannels, float ceilingGain) noexcept
    {
        if (! detecting)
        {
            detector.reset();
            std::fill (truePeakRing.begin(), truePeakRing.end(), 0.0f);
            previousInterval = 0.0f;
            detecting = true;
            sumLastWindowMinima (L - detector.delay());
        }
        // Estimates that cannot reach the ceiling ask nothing: the detector need not compute them
        // (a little under it, so that the headroom's rounding never takes one over), and gives a
        // bound on them instead, which the ring keeps: a lower ceiling in a later block still
        // holds the samples already in the line by figures no lower than their estimates.
        if (ceilingGain != ceilingAsked)
        {
            ceilingAsked = ceilingGain;
            detector.passOverAtOrBelow (ceilingGain / kTruePeakHeadroom * 0.9999f);
        }
        // The estimate runs from the sample delay() back up to the next one; with the interval
        // before it, it covers the sample's neighbourhood on both sides.
        const float interval = detector.process (samples, numChannels) * kTruePeakHeadroom;
        const float around = std::max (interval, previousInterval);
        previousInterval = interval;

        int back = pos - detector.delay();
        if (back < 0)
            back += L;
        const auto slot = (size_t) back;
        truePeakRing[slot] = around;
        if (enteredProcessed[slot] == 0 || around <= ceilingGain)
            return 1.0f;
        return ceilingGain / around;
    }

    // The running sum of the last `count` window minima, afresh, for a ramp of that length.
    void sumLastWindowMinima (int count) noexcept
    {
        minSum = 0.0;
        for (int back = 1; back <= count; ++back)
            minSum += minRing[(size_t) ((pos - back + L) % L)];
    }

    template <int Channels>
    float processIn (float* samples, int numChannels, bool processed, bool clean, bool truePeak, float ceilingGain,
                     float aRelease) noexcept
    {
        if (! clean)
            return processFrame<Channels, false, false> (samples, processed, ceilingGain, aRelease, numChannels);
        if (truePeak)
            return processFrame<Channels, true, true> (samples, processed, ceilingGain, aRelease, numChannels);
        return processFrame<Channels, true, false> (samples, processed, ceilingGain, aRelease, numChannels);
    }

    template <int Channels>
    float applyTo (float* samples, int numChannels, bool limited) const noexcept
    {
        if (! limited)
            return 1.0f;
        for (int c = 0; c < (Channels == kAnyChannels ? numChannels : Channels); ++c)
            samples[c] = gain * samples[c];
        return gain;
    }

    std::array<std::vector<float>, kMostChannels> delay; // a line per channel prepared for, empty past them
    int lines = 2;                                        // the channels prepared for
    std::vector<unsigned char> enteredProcessed; // 1 where the sample in the line entered processed
    SlidingMinimum needRing;                     // the gains the last L samples need
    std::vector<float> minRing;                  // the window minima of the last L samples
    double minSum = 0.0;                         // running sum of the last L entries of minRing (L - delay with true peak)
    int L = 240;
    int pos = 0;
    float gain = 1.0f;

    TruePeakDetector detector;
    std::vector<float> truePeakRing; // beside each sample in the line, its neighbourhood's estimate (0 until known)
    float previousInterval = 0.0f;   // the detector's last estimate
    float ceilingAsked = -1.0f;      // the ceiling the detector was last told of
    bool detecting = false;          // true peak was on for the last sample
};
} // namespace kz
