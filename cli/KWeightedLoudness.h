#pragma once

#include <vector>

namespace kz::cli
{
// BS.1770 loudness of audio as it is added, by libebur128's definitions and at several times its
// speed: each channel K-weighted in double precision with libebur128's filter design
// (speech::Bs1770Weighting), two channels at once where the processor has two-lane vectors,
// squared, weighted by its role and summed over the channels. The sums of each 100 ms make the
// gating blocks (400 ms, every 100 ms, kept when over -70 LUFS) and the loudness range's short-term
// blocks (3 s, the first after 3 s and then every 1 s, as libebur128 takes them); the sums of each
// reading (10 ms, say) come back as mean squares for the momentary and short-term maxima.
// Figures agree with libebur128's to about 1e-12 LU: the sums are the same, in another order.
class KWeightedLoudness
{
public:
    // weights: each channel's (0 leaves it out). readingFrames: the frames of each reading, 0 for
    // none; range: short-term blocks are kept for the loudness range.
    KWeightedLoudness (const std::vector<double>& weights, double sampleRate, bool range, int readingFrames);

    // n interleaved frames of every channel; each reading completed on the way is appended to
    // readings (the weighted mean square of its frames).
    void addInterleaved (const float* frames, int n, std::vector<double>* readings);

    // minus infinity when no gating block passes the gates
    double integratedLufs() const;
    // 0 without short-term blocks over the gates
    double rangeLu() const;

    // The integrated loudness of several meters' audio together (an album's), from all their gating blocks.
    static double integratedLufsOf (const std::vector<const KWeightedLoudness*>& meters);

private:
    void addRun (const float* frames, int n);
    void endSegment();
    void flushDenormals();

    int channels;
    std::vector<double> weights;
    // Per channel: the shelf's and the high-pass's coefficients and states (b0 b1 b2 a1 a2 s1 s2).
    std::vector<double> shelf, highPass;
    bool keepRange;
    int segmentFrames, readingFrames;
    int toSegmentEnd, toReadingEnd;
    double runSum = 0.0, segmentSum = 0.0, readingSum = 0.0;
    std::vector<double> segments; // the last 30 segments' sums, a ring
    long long segmentCount = 0;
    int shortTermCounter = 0; // segments toward the next short-term block, as libebur128 counts them
    std::vector<double> gatingBlocks, shortTermBlocks; // energies over the absolute gate
};
} // namespace kz::cli
