#pragma once

#include "cli/AudioBuffer.h"
#include "cli/ChannelLayout.h"
#include "cli/KWeightedLoudness.h"
#include "engine/TruePeakDetector.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <ebur128.h>

namespace kz::cli
{
// What the report says about a piece of audio. Loudness of silence is minus infinity.
struct LoudnessStats
{
    double integratedLufs = 0.0;
    double rangeLu = 0.0;
    double maxShortTermLufs = 0.0;
    double maxMomentaryLufs = 0.0;
    double samplePeakDbfs = 0.0;
    double truePeakDbtp = 0.0;
    bool identicalChannels = false; // two channels, the same in every sample, not all silent
};

// What a Meter measures.
enum class Measures
{
    integratedOnly, // for passes whose output may be dropped
    everything
};

// Measures audio as it is added: as libebur128 defines them (KWeightedLoudness) the integrated
// loudness, the loudness range and the highest short-term and momentary loudness (read every
// 10 ms); the sample peak, and the true peak with the engine's true-peak detector, the estimate
// the true-peak ceiling holds to (see engine/TruePeakDetector.h), up to the end of the audio.
class Meter
{
public:
    // Channels in libebur128's default roles.
    Meter (int channels, double sampleRate, Measures what = Measures::everything);
    // The layout's channels, each of its role and weight.
    Meter (const ChannelLayout& layout, double sampleRate, Measures what = Measures::everything);
    ~Meter();

    Meter (const Meter&) = delete;
    Meter& operator= (const Meter&) = delete;

    // Frames start ... start + n of the meter's channels, each channel's samples apart (planar).
    void add (const float* const* channels, int start, int n);
    void add (const AudioBuffer& buffer, int start, int n) { add (buffer.channelPointers(), start, n); }

    // n frames of the meter's channels, interleaved as files hold them.
    void addInterleaved (const float* frames, int n);

    double integratedLufs() const;
    LoudnessStats stats() const;

    // The integrated loudness of several meters' audio together, as if played one after another
    // (an album's), from all their gating blocks; minus infinity for none.
    static double integratedLufsOf (const std::vector<const Meter*>& meters);

    // Keeps the power of every 10 ms block the meter reads (K-weighted, the channels weighted by
    // their roles), for a measurement that needs them again; only when it measures everything.
    void keepBlockPowers() { keeping = full; }
    const std::vector<double>& keptBlockPowers() const { return kept; }
    int framesPerBlock() const { return framesPerRead; }

private:
    Meter (int channels, double sampleRate, Measures what, const std::vector<int>& ebur128Roles);

    // Gives the loudness n interleaved frames, reading the short-term and momentary loudness every 10 ms.
    void addToLoudness (const float* frames, int n);
    void addBlockPower (double power);
    void compareChannels (const float* first, const float* second, int n, int stride);
    // The largest estimate of the intervals the detector has not given yet (those of the last delay() frames).
    float truePeakOfTheEnd() const;

    int numChannels;
    bool full;
    int framesPerRead; // 10 ms
    KWeightedLoudness loudness;
    std::vector<double> readings; // the 10 ms mean squares of the frames just added
    double maxShortTerm, maxMomentary;
    static constexpr int kMomentaryBlocks = 40, kShortTermBlocks = 300; // of 10 ms
    std::array<double, kShortTermBlocks> blockPowers {};                 // the last 300 blocks' mean power, 0 before the start
    long long blocksRead = 0;
    double momentarySum = 0.0, shortTermSum = 0.0; // of the last 40 and 300 block powers
    bool keeping = false;
    std::vector<double> kept;
    std::vector<float> interleaved;
    std::vector<const float*> blockStart; // each channel's first frame of the block being added
    TruePeakDetector truePeak;
    float samplePeak = 0.0f, truePeakFound = 0.0f;
    bool identical; // so far: two channels that never differed
};

// A Meter on a thread of its own, so that measuring overlaps rendering. add() copies the audio
// (in chunks of about a second, at most a few seconds ahead of the meter). Without onThread it
// measures inline, for batches whose jobs already keep every core busy.
class BackgroundMeter
{
public:
    BackgroundMeter (int channels, double sampleRate, Measures what, bool onThread = true);
    BackgroundMeter (const ChannelLayout& layout, double sampleRate, Measures what, bool onThread = true);
    ~BackgroundMeter();

    void add (const AudioBuffer& buffer, int start, int n);

    // Each waits until everything added is measured.
    LoudnessStats stats();
    double integratedLufs();

private:
    void drain();
    void hand();
    void run();

    Meter meter;
    const int chunkFrames;
    AudioBuffer filling;
    int filled = 0;
    std::deque<AudioBuffer> queue;
    std::vector<AudioBuffer> spare; // chunks measured, to be filled again
    std::mutex lock;
    std::condition_variable changed;
    bool busy = false, closing = false;
    std::thread worker;
};
} // namespace kz::cli
