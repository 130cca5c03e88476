#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
    #include <emmintrin.h>
    #define KZ_TRUE_PEAK_SSE 1
    // A block's loud stretches run eight intervals at a time where the processor has AVX (asked
    // at run time); each value is summed as with four, so the results are the same to the bit.
    #if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
        #define KZ_TRUE_PEAK_AVX 1
    #endif
#endif

namespace kz
{
// An estimate of the true (inter-sample) peak around each sample, linked over the channels: the
// larger of two reconstructions of the signal between its samples.
// - The band-limited one, at 8 points per sample interval: the midpoints by a half-band filter
//   (a Kaiser-windowed sinc, beta 8, over 32 samples each side), the points between them by a
//   short 4 × interpolator (Kaiser, beta 7, over 6 of those half-samples each side), and each crest
//   between two points refined by the parabola through it and its neighbours. Up to 0.4535 of the
//   rate (20 kHz at 44.1 kHz) it reads the band-limited peak within 0.01 dB at any phase; above,
//   it reads the band as far as such a filter passes it.
// - BS.1770-4's own interpolator, as libebur128 builds it (4 × under 96 kHz, 2 × under 192 kHz, a
//   Hann-windowed sinc of 49 taps). Its short filter reads up to 0.7 dB under the band-limited peak
//   near the top of the band, but on content that reaches the Nyquist frequency (noise, aliased
//   synthesis) some of its points lie up to a few tenths of a dB over it: holding both, a
//   delivery measured either way keeps to the ceiling.
// The design is the same, relative to the rate, at every rate; under 9.4 kHz, where a limiter's
// look-ahead is short beside the half-band filter's delay, that filter is shortened to fit.
//
// For each new frame process() returns the peak of the reconstruction from sample n - delay() up
// to (not including) sample n - delay() + 1, the first point being that sample itself: a
// look-ahead limiter that delays its audio by more than delay() samples sees every inter-sample
// peak before the sample it belongs to leaves. prepare() allocates; nothing else does.
//
// Every value is summed in one order whether it comes from a frame or from a block (four
// intervals side by side in a vector), so blocks and frames give the same estimates to the bit.
//
// Most estimates need not be computed at all. No point, refined or not, can exceed the largest
// sample of its window times the largest sum of the magnitudes of the coefficients that make a
// point from the samples, times the refinement's largest rise (about 2.9, 9 dB): where that bound
// is at or under what the caller asks about (a limiter's ceiling, a meter's largest peak so far),
// the window is passed over.
class TruePeakDetector
{
public:
    static constexpr int kFactor = 8;          // points per sample interval
    static constexpr int kHalfBandPairs = 32;  // the half-band filter's taps each side, where the rate allows
    static constexpr int kLongestDelay = kHalfBandPairs + 3;

    // 32, or fewer (a multiple of 4, at least 4) where a limiter's look-ahead at a rate under
    // 9.4 kHz is shorter: the delay stays 12 samples or more under the look-ahead, max (8,
    // 0.005 × rate), so that the gain has those to ramp down to an inter-sample peak.
    static int halfBandPairsFor (double sampleRate) noexcept
    {
        const int lookahead = std::max (8, (int) (sampleRate * 0.005));
        return std::max (4, std::min (kHalfBandPairs, (lookahead - 15) / 4 * 4));
    }

    void prepare (int numChannels, double sampleRate = 48000.0);
    void reset() noexcept;

    // Feeds one frame, frame[c] for each prepared channel; returns the linked peak estimate (a
    // magnitude) for the interval that starts at the sample delay() frames back.
    float process (const float* frame) noexcept { return process (frame, numChannels); }

    // The same with only the first `present` channels given: the others are fed silence, which
    // costs nothing once their filters hold nothing but silence.
    float process (const float* frame, int present) noexcept { return processFrame (frame, present); }

    // From now on process() may return, instead of an estimate that is at or under `level`, a
    // bound on it that is no more than the level (a limiter asks only which neighbourhoods go over
    // its ceiling; one that keeps the figures to compare with a lower ceiling later still has
    // figures no lower than the estimates). 0, as prepare() leaves it, passes over silence alone,
    // whose estimate is 0.
    void passOverAtOrBelow (float level) noexcept
    {
        const float atMost = std::max (0.0f, level);
        if (atMost != quietLevel)
        {
            quietLevel = atMost;
            quietSample = atMost / gainBound;
            quietFrames = 0; // what was quiet before may not be now
        }
    }

    // Feeds numFrames frames of every prepared channel (channels[c][0 ... numFrames - 1]) and
    // returns the largest estimate over them: the same estimates, a block at a time, for a meter.
    // Estimates that cannot exceed `floor` (a meter's largest so far) may be passed over: the
    // result is then the largest of the others, or anything up to floor.
    float processBlock (const float* const* channels, int numFrames, float floor = 0.0f) noexcept
    {
        return processFrames (channels, 1, numFrames, floor);
    }

    // The same for numFrames interleaved frames of every prepared channel.
    float processInterleaved (const float* frames, int numFrames, float floor = 0.0f) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
            channelStarts[(size_t) c] = frames + c;
        return processFrames (channelStarts.data(), numChannels, numFrames, floor);
    }

    // The samples between an interval's first sample and the newest it depends on: 35 (fewer
    // under 9.4 kHz).
    int delay() const noexcept { return pairs + 3; }

    // The largest a point can be for a window whose largest sample is 1 (the skipping's bound).
    float estimateBound() const noexcept { return gainBound; }

    // A crest between two points an eighth of a sample apart lies at most this much above the
    // larger of them (1 / cos (pi / 16), a tone at the Nyquist frequency, a little over): the
    // parabola's rise is held to it.
    static constexpr float kLargestRise = 1.0197f;

private:
    static constexpr int kLanes = 4;           // values side by side in a vector
    static constexpr int kStepTaps = 12;       // the 4 × interpolator's taps, on half-samples
    static constexpr int kStepWindow = 14;     // the half-samples an interval's steps read: x and m from j - 3 to j + 3
    static constexpr int kSteps = 7;           // the points it makes: 3 after the sample, 3 after the midpoint, 1 before the sample
    static constexpr int kMidpoints = 7;       // m[j - 3 ... j + 3], the midpoints an interval's points read
    static constexpr int kBs1770Length = 49;   // BS.1770-4's interpolator's taps
    static constexpr int kBlockFrames = 1024;  // processBlock's frames at a time

    float* ringOf (int channel) noexcept { return history.data() + (size_t) (channel * 2 * windowLength); }
    float* midpointRingOf (int channel) noexcept { return midpoints.data() + (size_t) (channel * 2 * windowLength); }

    // process (frame, present), but for the reconstruction of loud windows.
    float processFrame (const float* frame, int present) noexcept
    {
        const int length = windowLength;
        const int given = std::clamp (present, 0, numChannels);
        bool loud = false;     // a sample fed now is over quietSample, or NaN
        float loudest = 0.0f;  // the largest magnitude fed now (a NaN left out: it makes the frame loud)
        float* slot = history.data() + position; // channel c's ring at slot + c × 2 × length
        if (given == numChannels && givenBefore == numChannels)
        {
            // Every channel given now and before: each ring takes its sample.
            for (int c = 0; c < given; ++c)
            {
                const float sample = frame[c];
                slot[c * 2 * length] = slot[c * 2 * length + length] = sample;
                const float magnitude = std::abs (sample);
                loud = loud || ! (magnitude <= quietSample);
                loudest = std::max (loudest, magnitude);
            }
        }
        else
        {
            loud = feedPartly (frame, given, loudest);
        }
        givenBefore = given;
        const int at = position + 1;
        if (++position == length)
            position = 0;
        ++framesFed;

        // The largest sample of the last window or more: of this stretch of a window's length and
        // the one before.
        stretchPeak = std::max (stretchPeak, loudest);
        const float recentPeak = std::max (stretchPeak, stretchPeakBefore);
        if (++stretchFrames == length)
        {
            stretchPeakBefore = stretchPeak;
            stretchPeak = 0.0f;
            stretchFrames = 0;
        }

        // A window of quiet samples alone cannot reach what the caller asks about: its bound,
        // from the recent samples, no more than the level.
        quietFrames = loud ? 0 : std::min (quietFrames + 1, length);
        if (quietFrames == length)
            return std::min (recentPeak * gainBound, quietLevel);

        return peakOfWindows (at, given);
    }

    // The largest estimate of the windows starting at ring position `at` of the channels fed (out
    // of line, so that the quiet frames' path stays small enough to inline).
    float peakOfWindows (int at, int given) noexcept;

    // A frame of which only the first `given` channels are given, or that follows one: the others
    // are fed silence while their filters still ring (after that the ring holds only silence, and
    // feeding it more would change nothing). Returns whether a sample fed is loud, and sets loudest
    // as processFrame does.
    bool feedPartly (const float* frame, int given, float& loudest) noexcept;

    // groupLoudest[g]: the largest magnitude in window[4g ... 4g + windowLength + 2], the samples
    // the four intervals from 4g read, for g < groups.
    void loudestOfGroups (const float* window, int groups) noexcept;

    // The block's groups of loud intervals from frame i on, four (eight) at a time, while whole
    // groups fit in n frames: adds their estimates to peak and returns the frame after the last.
    int loudGroupsSse (const float* window, float* m, int n, int i, int& midpointsTo, float quiet, float& peak) const noexcept;
    int loudGroupsAvx (const float* window, float* m, int n, int i, int& midpointsTo, float quiet, float& peak) const noexcept;

    // channels[c][i × stride] is channel c's frame i.
    float processFrames (const float* const* channels, int stride, int numFrames, float floor) noexcept;

    // The midpoint after x[0], from x[1 - K ... K], K the half-band's pairs.
    float midpointOf (const float* x) const noexcept;

    // A bound on the estimate of the interval (window and m as for peakAt) from its half-samples
    // (the samples and midpoints its points are made of) and BS.1770's span, NaN passed over; or,
    // when the half-samples' part alone is over level, that part.
    float reachOf (const float* window, const float* m, float level) const noexcept;

    // The estimate of the interval whose window is window[0 ... windowLength - 1] (the oldest
    // sample first), given its midpoints m[0 ... 6] (m[u + 3] between window[pairs + 2 + u] and
    // the next sample).
    float peakAt (const float* window, const float* m) const noexcept;

    std::vector<float> halfBand;             // [k] on x[i - k] + x[i + 1 + k], k = 0 … K - 1, for the midpoint after x[i]
    std::vector<float> halfBandBroadcast;    // [k × kLanes + lane]: the same, in every lane
    bool useAvx = false;
    std::vector<float> stepCoefficients;     // [w × 8 + lane] on the step window's half-sample w (lanes: steps 1, 2, 3, -1 then 5, 6, 7, 0)
    std::vector<float> stepBroadcast;        // [(w × kSteps + step) × kLanes + lane]: the same, in every lane
    std::vector<float> bs1770Coefficients;   // [k × kLanes + point] for tap k of its span, the newest first
    std::vector<float> bs1770Broadcast;      // [(k × kLanes + point) × kLanes + lane]
    int bs1770Points = 3, bs1770Taps = 13;   // 3 points at 4 ×, 1 at 2 ×, none from 192 kHz
    int bs1770Newest = 6;                    // the span's newest sample, ahead of the interval's own
    std::vector<float> history;              // per channel, the last windowLength samples twice over (no wrap when reading)
    std::vector<float> midpoints;            // per channel, the midpoint after each sample in the ring, in the same slots
    std::vector<std::int64_t> midpointsUpTo; // per channel, the newest sample whose midpoint is in its ring
    static constexpr std::int64_t kNoMidpoints = -(std::int64_t (1) << 40); // none: all are computed afresh
    std::vector<float> scratch;              // processFrames' window: a channel's last samples, then the block
    std::vector<float> scratchMidpoints;     // and the midpoints after them
    std::vector<float> fourLoudest, fourForward, fourBackward, groupLoudest; // loudestOfGroups' work
    std::vector<const float*> channelStarts; // processInterleaved's first sample of each channel
    std::vector<int> silentFrames;   // per channel past givenBefore, silent frames fed since its last sample (up to windowLength)
    int givenBefore = 0;             // the channels given in the last frame (all, after a block)
    int pairs = kHalfBandPairs;
    int windowLength = 2 * kHalfBandPairs + 6; // the samples an interval's points are made of
    int numChannels = 0;
    int position = 0;
    std::int64_t framesFed = 0;
    float gainBound = 3.0f;   // the largest a point can be for samples at most 1, a little over
    float stepBound = 1.5f;   // the same for half-samples at most 1 (the refinement's rise included)
    float bs1770Bound = 2.0f; // and for BS.1770's points
    float quietLevel = 0.0f;  // passOverAtOrBelow's level
    float quietSample = 0.0f; // samples at or under this are quiet: quietLevel / gainBound
    int quietFrames = 0;      // frames fed since the last loud one, up to windowLength
    float stretchPeak = 0.0f, stretchPeakBefore = 0.0f; // the largest sample of this and the last stretch of windowLength frames
    int stretchFrames = 0;                              // fed in this stretch
};
} // namespace kz
