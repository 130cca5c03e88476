#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
    #include <emmintrin.h>
    #define KZ_TRUE_PEAK_SSE 1
#elif defined(__ARM_NEON) || defined(__aarch64__)
    #include <arm_neon.h>
    #define KZ_TRUE_PEAK_NEON 1
#endif

namespace kz
{
// An estimate of the true (inter-sample) peak around each sample, as ITU-R BS.1770-4 Annex 2
// measures it and libebur128 computes it: the signal oversampled by a polyphase FIR (a
// Hann-windowed sinc of 49 taps) and the largest magnitude taken, linked over the channels. Like
// libebur128, it oversamples 4 × under 96 kHz and 2 × from there on (the 2 × interpolator reaches
// further, and at such rates measures more than the 4 × one on content near the Nyquist
// frequency); past 192 kHz, where libebur128 takes the sample peak, it keeps 2 ×, which never
// reads less.
//
// For each new frame process() returns the peak of the oversampled signal from sample n - delay()
// up to (not including) sample n - delay() + 1, the first point being that sample itself: a
// look-ahead limiter that delays its audio by more than delay() samples sees every inter-sample
// peak before the sample it belongs to leaves. prepare() allocates; nothing else does.
//
// The four phases of a channel (two at 2 ×, beside two that are zero) are computed side by side in
// one vector, tap after tap, so each is summed in the same order as it would be alone: the vector
// changes no result, only the time it takes.
//
// Most estimates need not be computed at all. No point of the oversampled signal can exceed the
// largest sample of its window times the largest sum of a phase's coefficients' magnitudes
// (1.86, 5.4 dB, at 4 ×; 2.31, 7.3 dB, at 2 ×): where that bound is at or under what the caller
// asks about (a limiter's ceiling, a meter's largest peak so far), the window is passed over.
class TruePeakDetector
{
public:
    static constexpr int kTaps = 49;
    static constexpr int kLongestDelay = 12; // samples, at 2 ×

    static int factorFor (double sampleRate) noexcept { return sampleRate < 96000.0 ? 4 : 2; }

    void prepare (int numChannels, double sampleRate = 48000.0);
    void reset() noexcept;

    // Feeds one frame, frame[c] for each prepared channel; returns the linked peak estimate (a
    // magnitude) for the neighbourhood of the sample delay() frames back.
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
    // returns the largest estimate over them: the same filter, a block at a time, for a meter.
    // Estimates that cannot exceed `floor` (a meter's largest so far) may be passed over: the
    // result is then the largest of the others, or anything up to floor.
    float processBlock (const float* const* channels, int numFrames, float floor = 0.0f) noexcept
    {
        return phaseCount == 4 ? processFrames<4> (channels, 1, numFrames, floor) : processFrames<2> (channels, 1, numFrames, floor);
    }

    // The same for numFrames interleaved frames of every prepared channel.
    float processInterleaved (const float* frames, int numFrames, float floor = 0.0f) noexcept
    {
        for (int c = 0; c < numChannels; ++c)
            channelStarts[(size_t) c] = frames + c;
        return phaseCount == 4 ? processFrames<4> (channelStarts.data(), numChannels, numFrames, floor)
                               : processFrames<2> (channelStarts.data(), numChannels, numFrames, floor);
    }

    // The filter's centre: 6 samples at 4 ×, 12 at 2 ×.
    int delay() const noexcept { return (tapsPerPhase - 1) / 2; }

private:
    static constexpr int kLanes = 4;        // the phases of one tap, side by side (the last two zero at 2 ×)
    static constexpr int kBlockFrames = 1024; // processBlock's frames at a time

    float* ringOf (int channel) noexcept { return history.data() + (size_t) (channel * 2 * tapsPerPhase); }

    // process (frame, present): the same at 4 × and 2 ×, but for the oversampling of loud windows.
    float processFrame (const float* frame, int present) noexcept
    {
        const int taps = tapsPerPhase;
        const int given = std::clamp (present, 0, numChannels);
        bool loud = false;     // a sample fed now is over quietSample, or NaN
        float loudest = 0.0f;  // the largest magnitude fed now (a NaN left out: it makes the frame loud)
        float* slot = history.data() + position; // channel c's ring at slot + c × 2 × taps
        if (given == numChannels && givenBefore == numChannels)
        {
            // Every channel given now and before: each ring takes its sample.
            for (int c = 0; c < given; ++c)
            {
                const float sample = frame[c];
                slot[c * 2 * taps] = slot[c * 2 * taps + taps] = sample;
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
        if (++position == taps)
            position = 0;

        // The largest sample of the last taps frames or more: of this stretch of taps frames and
        // the one before.
        stretchPeak = std::max (stretchPeak, loudest);
        const float recentPeak = std::max (stretchPeak, stretchPeakBefore);
        if (++stretchFrames == taps)
        {
            stretchPeakBefore = stretchPeak;
            stretchPeak = 0.0f;
            stretchFrames = 0;
        }

        // A window of quiet samples alone cannot reach what the caller asks about: its bound,
        // from the recent samples, no more than the level.
        quietFrames = loud ? 0 : std::min (quietFrames + 1, taps);
        if (quietFrames == taps)
            return std::min (recentPeak * gainBound, quietLevel);

        return phaseCount == 4 ? peakOfWindows<4> (at, given) : peakOfWindows<2> (at, given);
    }

    // The largest estimate of the windows starting at ring position `at` of the channels fed (out
    // of line, so that the quiet frames' path stays small enough to inline).
    template <int Factor>
    float peakOfWindows (int at, int given) noexcept;

    // A frame of which only the first `given` channels are given, or that follows one: the others
    // are fed silence while their filters still ring (after that the ring holds only silence, and
    // feeding it more would change nothing). Returns whether a sample fed is loud, and sets loudest
    // as processFrame does.
    bool feedPartly (const float* frame, int given, float& loudest) noexcept;

    // channels[c][i × stride] is channel c's frame i.
    template <int Factor>
    float processFrames (const float* const* channels, int stride, int numFrames, float floor) noexcept;

    // The largest magnitude of the phases computed over window[0 ... taps - 1], the oldest sample
    // first. Each phase is summed tap after tap in the same order, in a vector or not.
    template <int Factor>
    float peakAt (const float* window) const noexcept
    {
        constexpr int taps = (kTaps + Factor - 1) / Factor;
        const float* h = coefficients.data(); // kLanes coefficients per tap
        alignas (16) float phase[kLanes];
#if KZ_TRUE_PEAK_SSE
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < taps; ++k)
            sum = _mm_add_ps (sum, _mm_mul_ps (_mm_loadu_ps (h + kLanes * k), _mm_set1_ps (window[taps - 1 - k])));
        _mm_store_ps (phase, sum);
#elif KZ_TRUE_PEAK_NEON
        float32x4_t sum = vdupq_n_f32 (0.0f);
        for (int k = 0; k < taps; ++k)
            sum = vaddq_f32 (sum, vmulq_f32 (vld1q_f32 (h + kLanes * k), vdupq_n_f32 (window[taps - 1 - k])));
        vst1q_f32 (phase, sum);
#else
        for (float& p : phase)
            p = 0.0f;
        for (int k = 0; k < taps; ++k)
            for (int p = 0; p < kLanes; ++p)
                phase[p] += h[kLanes * k + p] * window[taps - 1 - k];
#endif
        float peak = 0.0f;
        for (int p = 0; p < Factor; ++p)
            peak = std::max (peak, std::abs (phase[p]));
        return peak;
    }

    std::vector<float> coefficients;      // [kLanes × k + p] = h[factor × k + p] (0 past the last tap and for p ≥ factor)
    std::vector<float> phaseCoefficients; // [(p × tapsPerPhase + k) × kLanes + lane] = h[factor × k + p], in every lane
    std::vector<float> history;      // per channel, the last tapsPerPhase samples twice over (no wrap when reading)
    std::vector<float> scratch;      // processBlock's window: a channel's last samples, then the block
    std::vector<const float*> channelStarts; // processInterleaved's first sample of each channel
    std::vector<int> silentFrames;   // per channel past givenBefore, silent frames fed since its last sample (up to tapsPerPhase)
    int givenBefore = 0;             // the channels given in the last frame (all, after a block)
    int phaseCount = 4, tapsPerPhase = 13;
    int numChannels = 0;
    int position = 0;
    float gainBound = 2.0f;   // the largest sum of one phase's coefficients' magnitudes (at least 1), a little over
    float quietLevel = 0.0f;  // passOverAtOrBelow's level
    float quietSample = 0.0f; // samples at or under this are quiet: quietLevel / gainBound
    int quietFrames = 0;      // frames fed since the last loud one, up to tapsPerPhase
    float stretchPeak = 0.0f, stretchPeakBefore = 0.0f; // the largest sample of this and the last stretch of tapsPerPhase frames
    int stretchFrames = 0;                              // fed in this stretch
};
} // namespace kz
