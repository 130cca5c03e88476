#pragma once

#include <array>
#include <vector>

namespace kz
{
// An estimate of the true (inter-sample) peak around each sample, as ITU-R BS.1770-4 Annex 2
// measures it: the signal oversampled 4 × by a polyphase FIR (a Hann-windowed sinc of 49 taps, the
// interpolator libebur128 uses) and the largest magnitude taken, linked over the channels.
//
// For each new frame process() returns the peak of the oversampled signal from sample n - kDelay
// up to (not including) sample n - kDelay + 1, the first of the four points being that sample itself:
// a look-ahead limiter that delays its audio by at least kDelay samples sees every inter-sample peak
// before the sample it belongs to leaves. prepare() allocates; process() never does.
class TruePeakDetector
{
public:
    static constexpr int kFactor = 4;
    static constexpr int kTapsPerPhase = 13;              // 49 taps, padded to 4 × 13
    static constexpr int kDelay = (kTapsPerPhase - 1) / 2; // 6 samples: the filter's centre

    TruePeakDetector();

    void prepare (int numChannels);
    void reset();

    // Feeds one frame, frame[c] for each channel; returns the linked peak estimate (a magnitude)
    // for the neighbourhood of the sample kDelay frames back.
    float process (const float* frame);

    int channels() const { return numChannels; }

private:
    std::array<std::array<float, kTapsPerPhase>, kFactor> phases {}; // phases[p][k] = h[4k + p]
    std::vector<float> history; // per channel, the last kTapsPerPhase samples twice over (no wrap when reading)
    int numChannels = 0;
    int position = 0;
};
} // namespace kz
