#include "cli/Dialogue.h"

#include "cli/AudioFiles.h"
#include "cli/Meter.h"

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
    : detector (layout.channels(), sampleRate),
      ownPower (layout.channels(), sampleRate, detector.blockFrames(), weightsOf (layout)),
      planar (layout.channels(), kChunk)
{
}

void DialogueDetector::takePowersFrom (Meter& meter)
{
    if (meter.framesPerBlock() * 10 != detector.blockFrames())
        return;
    meter.keepBlockPowers();
    readings = &meter;
}

void DialogueDetector::add (const float* const* channels, int start, int n)
{
    detector.process (channels, start, n, [this] (std::int64_t block, bool speech) { keep (block, speech); });
    if (readings == nullptr)
        ownPower.process (channels, start, n, [this] (double power) { blockPowers.push_back (power); });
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
    if (finished)
        return *finished;
    detector.finish ([this] (std::int64_t block, bool speech) { keep (block, speech); });
    if (readings != nullptr)
    {
        // Ten 10 ms readings make a 100 ms block.
        const auto& tenths = readings->keptBlockPowers();
        for (std::size_t b = 0; b < tenths.size() / 10; ++b)
        {
            double sum = 0.0;
            for (std::size_t i = 0; i < 10; ++i)
                sum += tenths[10 * b + i];
            blockPowers.push_back (sum / 10.0);
        }
        readings = nullptr;
    }
    finished = statsOf (speech::gatedByFlags (blockPowers, flags));
    return *finished;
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
