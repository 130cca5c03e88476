#pragma once

#include <vector>

namespace kzcli
{
// libebur128's true-peak measurement, to the last bit, at a fraction of its cost. libebur128
// oversamples each channel with a polyphase FIR (49 taps, a Hann-windowed sinc; 4 × below 96 kHz,
// 2 × below 192 kHz, none above) one output at a time, each a chain of dependent double additions:
// about 100 ns per stereo frame, the largest cost of a render. This runs the same filter, the same
// coefficients and the same order of additions per output, over a block of outputs at once, so
// that the outputs are computed side by side. The result equals ebur128_true_peak() of a meter fed
// the same audio (kz_cli_tests checks it against libebur128 at each rate class).
class Ebur128TruePeak
{
public:
    Ebur128TruePeak (int channels, double sampleRate);

    // Planar audio, n frames of each channel.
    void add (const float* const* channels, int n);

    // The highest magnitude of the oversampled signal so far, over all channels (0 at rates of
    // 192 kHz and above, where libebur128's true peak is the sample peak). ebur128_true_peak() is the
    // larger of this and the sample peak.
    double oversampledPeak() const { return highest; }

private:
    void addPiece (int channel, const float* samples, int n);

    struct Phase
    {
        std::vector<double> coefficients;
        std::vector<int> delays; // in frames, ascending: the order of libebur128's additions
    };
    std::vector<Phase> phases;
    int historyFrames = 0;                    // the frames before a piece that its outputs reach back to
    std::vector<std::vector<float>> samples;  // per channel: the history, then the current piece
    std::vector<double> sums;
    double highest = 0.0;

    static constexpr int kPieceFrames = 1024;
};
} // namespace kzcli
