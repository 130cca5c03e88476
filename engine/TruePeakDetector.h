#pragma once

#include <vector>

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
// peak before the sample it belongs to leaves. prepare() allocates; process() never does.
class TruePeakDetector
{
public:
    static constexpr int kTaps = 49;
    static constexpr int kLongestDelay = 12; // samples, at 2 ×

    static int factorFor (double sampleRate) noexcept { return sampleRate < 96000.0 ? 4 : 2; }

    void prepare (int numChannels, double sampleRate = 48000.0);
    void reset();

    // Feeds one frame, frame[c] for each channel; returns the linked peak estimate (a magnitude)
    // for the neighbourhood of the sample delay() frames back.
    float process (const float* frame);

    // The filter's centre: 6 samples at 4 ×, 12 at 2 ×.
    int delay() const { return (tapsPerPhase - 1) / 2; }

private:
    std::vector<float> phases;  // phases[p * tapsPerPhase + k] = h[factor × k + p] (0 past the last tap)
    std::vector<float> history; // per channel, the last tapsPerPhase samples twice over (no wrap when reading)
    int phaseCount = 4, tapsPerPhase = 13;
    int numChannels = 0;
    int position = 0;
};
} // namespace kz
