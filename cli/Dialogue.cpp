#include "cli/Dialogue.h"

#include "cli/AudioFiles.h"

#include <algorithm>

namespace kz::cli
{
namespace
{
constexpr int kChunk = 4096; // frames deinterleaved at a time

DialogueStats statsOf (const speech::DialogueResult& r)
{
    DialogueStats s;
    s.dialogueLufs = r.dialogueLufs;
    s.share = r.dialogueShare;
    s.blocks = r.blocks;
    s.speechBlocks = r.speechBlocks;
    return s;
}

std::vector<double> weightsOf (const ChannelLayout& layout)
{
    const auto w = layout.weights();
    return { w.begin(), w.end() };
}

// Interleaved frames to planar, a chunk at a time, for meters that take channels apart.
template <typename Add>
void inChunks (const float* frames, int n, AudioBuffer& planar, Add&& add)
{
    const int channels = planar.channels();
    for (int done = 0; done < n;)
    {
        const int now = std::min (kChunk, n - done);
        deinterleave (frames + (std::size_t) done * (std::size_t) channels, channels, now, planar);
        add (planar.channelPointers(), now);
        done += now;
    }
}
} // namespace

DialogueDetector::DialogueDetector (const ChannelLayout& layout, double sampleRate)
    : meter (layout.channels(), sampleRate, {}, weightsOf (layout)), planar (layout.channels(), kChunk)
{
}

void DialogueDetector::add (const float* const* channels, int start, int n)
{
    meter.process (channels, start, n, [this] (std::int64_t block, bool speech) { keep (block, speech); });
}

void DialogueDetector::addInterleaved (const float* frames, int n)
{
    inChunks (frames, n, planar, [this] (const float* const* channels, int now) { add (channels, 0, now); });
}

void DialogueDetector::keep (std::int64_t block, bool speech)
{
    if ((std::size_t) block >= flags.size())
        flags.resize ((std::size_t) block + 1, false);
    flags[(std::size_t) block] = speech;
}

DialogueStats DialogueDetector::finish()
{
    meter.finish ([this] (std::int64_t block, bool speech) { keep (block, speech); });
    return statsOf (meter.result());
}

DialogueGate::DialogueGate (const ChannelLayout& layout, double sampleRate)
    : power (layout.channels(), sampleRate, speech::SpeechDetector::blockFramesAt (sampleRate), weightsOf (layout)),
      planar (layout.channels(), kChunk)
{
}

void DialogueGate::add (const float* const* channels, int start, int n)
{
    power.process (channels, start, n, [this] (double p) { blockPowers.push_back (p); });
}

void DialogueGate::addInterleaved (const float* frames, int n)
{
    inChunks (frames, n, planar, [this] (const float* const* channels, int now) { add (channels, 0, now); });
}

DialogueStats DialogueGate::gatedBy (const std::vector<bool>& speechFlags) const
{
    return statsOf (speech::gatedByFlags (blockPowers, speechFlags));
}
} // namespace kz::cli
