#pragma once

#include "engine/EngineChannels.h"
#include "engine/GainRider.h"
#include "engine/KWeighting.h"
#include "engine/LookaheadLimiter.h"
#include "engine/Parameters.h"
#include "engine/Readouts.h"

#include <array>
#include <cmath>

namespace kz
{
// The loudness engine: K-weighted measurement of input and output, the gain rider and the
// look-ahead ceiling limiter, and the readouts it publishes. A plain object: no threads, no
// parameters, no host. prepare allocates; process never allocates, locks or waits, and may run
// on a real-time thread.
class Engine
{
public:
    // Input samples that are not finite, or beyond +40 dBFS (a hundred times full scale), are
    // faults upstream and are taken as silence. A genuine hot floating-point signal stays well
    // below (+24 dBFS peaks leave 16 dB to spare), and a block beyond the bound would lift the
    // rider's long average by tens of dB and pin its gain for minutes.
    static constexpr float kLargestInput = 100.0f;
    static float usableInput (float x) noexcept { return std::abs (x) <= kLargestInput ? x : 0.0f; }

    // Sets the filters for the rate, resets measurement, rider, limiter and histories (the
    // history position runs on) and sizes the look-ahead for the mode the settings give and the
    // lines for the channels. Throws std::invalid_argument, before changing anything, for channels
    // EngineChannels::check refuses.
    void prepare (double sampleRate, const EngineSettings& settings, const EngineChannels& channels = {});

    bool isPrepared() const noexcept { return prepared; }

    // Processes numSamples samples in place on channels[0 ... numChannels - 1]. As many channels
    // as prepared for are processed (by default 0 and 1); any further ones are cleared. Bypassed
    // samples leave unprocessed, delayed by the latency of the mode so that a toggle moves nothing
    // in time. Before prepare the audio is left untouched. Flushes denormals for the call.
    void process (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings, bool bypassed) noexcept;

    // The same with a gain planned beforehand in place of the rider's: sample i of every channel is
    // multiplied by gains[i] (a factor, as GainCurve::Reader gives it) before the limiter, which
    // holds the ceiling as in process (true peak where the settings ask). The rider rests; the
    // readouts and the history show the planned gain. The target, speed and range are not used.
    // Gains that are not finite, or not above 0, count as 0 (silence).
    void processPlanned (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings,
                         const float* gains) noexcept;

    // The delay of the current mode in samples: L in "Clean", 0 in "Zero Latency".
    int latencySamples() const noexcept { return clean ? limiter.lookaheadSamples() : 0; }
    int lookaheadSamples() const noexcept { return limiter.lookaheadSamples(); }
    double sampleRate() const noexcept { return rate; }
    const EngineChannels& channels() const noexcept { return layout; }

    Readouts& readouts() noexcept { return published; }
    const Readouts& readouts() const noexcept { return published; }

    // The state within, for tests and tools.
    const GainRider& rider() const noexcept { return ride; }
    const LookaheadLimiter& ceilingLimiter() const noexcept { return limiter; }
    LookaheadLimiter& ceilingLimiter() noexcept { return limiter; }
    const KWeighting& inputWeighting (int channel) const noexcept { return inK[(size_t) channel]; }
    double inputMomentaryMs() const noexcept { return inMomentaryMs; }
    double outputMomentaryMs() const noexcept { return outMomentaryMs; }
    double outputShortMs() const noexcept { return outShortMs; }
    int samplesSinceTick() const noexcept { return histSamples; }

private:
    // What a block's settings and the rate give every sample of the block.
    struct BlockConstants
    {
        double aMomentary = 0.0, aShort = 0.0; // the 0.4 s and 3 s averages
        float aRelease = 0.0f;                 // the limiter's 80 ms release
        float ceilingGain = 1.0f;
        int tickSamples = 1; // samples between history entries (Readouts::kTickSeconds)
    };

    // Channels: 0 ... 2 for channels of weight 1, summed as they always were;
    // LookaheadLimiter::kAnyChannels for blockChannels channels of any weights.
    // planned: the gain of each sample in place of the rider's, or nullptr for the rider.
    template <int Channels>
    void processSamples (float* const* channels, int numSamples, const BlockConstants&, bool cleanMode, bool truePeak,
                         bool bypassed, const float* planned) noexcept;
    template <int Channels, bool Clean, bool TruePeak, bool Bypassed, bool Planned = false>
    void run (float* const* channels, int numSamples, const BlockConstants&, const float* planned = nullptr) noexcept;

    // What process and processPlanned share: the block's constants, the loop for its channels.
    void processBlock (float* const* channels, int numChannels, int numSamples, const EngineSettings& settings, bool bypassed,
                       const float* planned) noexcept;

    void writeHistoryEntry (int& position, float gainShownDb) noexcept;

    Readouts published;

    double rate = 48000.0;
    bool prepared = false; // audio passes untouched until the first prepare
    bool clean = true;     // the mode of the last block

    EngineChannels layout;
    bool weighted = false; // the loop for any count and weights, not the plain one of 1 or 2 channels
    int blockChannels = 0; // the channels present in the block, for the loop for any count

    std::array<KWeighting, kMostChannels> inK {}, outK {};
    double inMomentaryMs = 0.0, outShortMs = 0.0, outMomentaryMs = 0.0;
    GainRider ride;
    LookaheadLimiter limiter;

    float limiterGainMin = 1.0f; // the smallest gain applied since the last tick
    float plannedGainDb = 0.0f;  // the last planned gain, while planned gains are processed
    int histSamples = 0;         // samples since the last tick
};
} // namespace kz
