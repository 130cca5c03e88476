#pragma once

#include "cli/AudioBuffer.h"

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
};

// What a Meter measures. The true peak is most of libebur128's work (it oversamples every sample),
// so it is measured only where it is delivered: OUT, and the files that measure reads.
enum class Measures
{
    integratedOnly, // for passes whose output may be dropped
    withoutTruePeak, // everything but the true peak, which reads as not measured (NaN)
    everything
};

// Measures audio with libebur128 as it is added: integrated loudness, loudness range, the highest
// short-term and momentary loudness (read every 100 ms) and the sample and true peaks.
class Meter
{
public:
    Meter (int channels, double sampleRate, Measures what = Measures::everything);
    ~Meter();

    Meter (const Meter&) = delete;
    Meter& operator= (const Meter&) = delete;

    // Frames start ... start + n of the meter's channels, each channel's samples apart (planar).
    void add (const float* const* channels, int start, int n);
    void add (const AudioBuffer& buffer, int start, int n) { add (buffer.channelPointers(), start, n); }

    double integratedLufs() const;
    LoudnessStats stats() const;

private:
    ebur128_state* state = nullptr;
    int numChannels;
    bool full, truePeak;
    int framesPerRead;       // 100 ms
    int framesToRead;        // until the next reading of short-term and momentary loudness
    double maxShortTerm, maxMomentary;
    static constexpr int kMomentaryBlocks = 4, kShortTermBlocks = 30; // of 100 ms
    std::array<double, kShortTermBlocks> blockPowers {};               // the last 30 blocks' mean power, 0 before the start
    long long blocksRead = 0;
    std::vector<float> interleaved;
};

// A Meter on a thread of its own, so that measuring overlaps rendering. add() copies the audio
// (in chunks of about a second, at most a few seconds ahead of the meter). Without onThread it
// measures inline, for batches whose jobs already keep every core busy.
class BackgroundMeter
{
public:
    BackgroundMeter (int channels, double sampleRate, Measures what, bool onThread = true);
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
    std::mutex lock;
    std::condition_variable changed;
    bool busy = false, closing = false;
    std::thread worker;
};
} // namespace kz::cli
