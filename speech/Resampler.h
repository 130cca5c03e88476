#pragma once

#include "speech/Kernels.h"

#include <cstdint>
#include <vector>

namespace kz::speech
{
// A streaming resampler between any two whole-number rates: windowed-sinc interpolation (Kaiser
// window) evaluated at each output sample's exact time, with the filter's phases computed once.
// Output sample m is the input's value at time m / outputRate, so the output is not delayed (the
// filter looks half its length ahead: an output leaves when the input reaches that far). The
// cutoff is 0.47 × the lower of the two rates (7.52 kHz for 16 kHz). Allocates only when made.
class Resampler
{
public:
    // zeroCrossings: filter half-length in periods of the lower rate; more is sharper and slower.
    // cutoff: as a fraction of the lower rate.
    Resampler (int inputRate, int outputRate, int zeroCrossings = 16, double cutoff = 0.47);

    // Feeds one input sample; writes the output samples it completes into out and returns how many
    // (at most maxOutputsPerInput()).
    int push (float x, float* out) noexcept
    {
        history[(std::size_t) at] = x;
        history[(std::size_t) (at + taps)] = x;
        at = at + 1 == taps ? 0 : at + 1;
        ++received;
        int made = 0;
        while (received >= nextNeeds)
            out[made++] = next();
        return made;
    }

    // Inputs to push after the last one (zeros) so that every output up to its time has left.
    int flushLength() const { return taps / 2; }
    int maxOutputsPerInput() const { return (outputRate + inputRate - 1) / inputRate; }
    int tapsPerOutput() const { return taps; }

    void reset() noexcept;

private:
    float next() noexcept;
    void advance() noexcept;

    int inputRate, outputRate;
    std::int64_t up, down;  // output m lies at input position m × down / up
    int phases;             // up, or 1024 when up is larger (the nearest phase is taken)
    int taps;               // a whole number of lanes; output m reads inputs floor(t) - taps/2 + 1 ... floor(t) + taps/2
    std::vector<float> kernel;  // phases × taps
    std::vector<float> history; // the last taps inputs, written twice so that they read in one run
    int at = 0;
    std::int64_t received = 0;
    std::int64_t position = 0, numerator = 0; // the next output at input position + numerator / up
    std::int64_t nextNeeds = 0;               // inputs received when the next output can be computed
    int nextPhase = 0;
    const RowsTimesColumns kernelTimes;
};
} // namespace kz::speech
