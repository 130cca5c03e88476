#include "speech/DialogueLoudness.h"

#include <algorithm>
#include <cmath>

namespace kz::speech
{
namespace
{
double loudnessOfPower (double power) { return -0.691 + 10.0 * std::log10 (power); }
} // namespace

GatedLoudness::GatedLoudness()
    : bins ((std::size_t) std::lround ((kTop - kAbsoluteGate) / kBinWidth) + 1)
{
}

void GatedLoudness::reset() noexcept
{
    std::fill (bins.begin(), bins.end(), Bin {});
    added = 0;
}

void GatedLoudness::add (double power) noexcept
{
    ++added;
    if (! (power > 0.0))
        return;
    const double loudness = loudnessOfPower (power);
    if (loudness <= kAbsoluteGate)
        return;
    const auto bin = std::min (bins.size() - 1, (std::size_t) ((loudness - kAbsoluteGate) / kBinWidth));
    bins[bin].power += power;
    ++bins[bin].count;
}

double GatedLoudness::integratedLufs() const noexcept
{
    double power = 0.0;
    std::int64_t count = 0;
    for (const auto& bin : bins)
    {
        power += bin.power;
        count += bin.count;
    }
    if (count == 0)
        return -std::numeric_limits<double>::infinity();

    // The relative gate: 10 LU under the loudness of the blocks over the absolute gate. A bin
    // counts when the mean of its blocks is over the gate.
    const double gate = loudnessOfPower (power / (double) count) - 10.0;
    power = 0.0;
    count = 0;
    for (const auto& bin : bins)
        if (bin.count > 0 && loudnessOfPower (bin.power / (double) bin.count) > gate)
        {
            power += bin.power;
            count += bin.count;
        }
    return count == 0 ? -std::numeric_limits<double>::infinity() : loudnessOfPower (power / (double) count);
}

DialogueLoudness::DialogueLoudness (int channels, double sampleRate, SpeechDetector::Settings settings)
    : detector (channels, sampleRate, settings),
      weighting ((std::size_t) channels, makeKWeighting (sampleRate)),
      framesToBlockEnd (detector.blockFrames())
{
}

void DialogueLoudness::measure (const float* const* channels, int start, int frames) noexcept
{
    const int numChannels = (int) weighting.size();
    while (frames > 0)
    {
        const int now = std::min (frames, framesToBlockEnd);
        double sum = 0.0;
        for (int c = 0; c < numChannels; ++c)
        {
            auto& k = weighting[(std::size_t) c];
            const float* x = channels[c] + start;
            float channelSum = 0.0f; // a part of a block: a few thousand squares at most
            double channelTotal = 0.0;
            for (int i = 0; i < now; ++i)
            {
                const float y = k.process (x[i]);
                channelSum += y * y;
                if ((i & 255) == 255)
                {
                    channelTotal += channelSum;
                    channelSum = 0.0f;
                }
            }
            sum += channelTotal + channelSum;
        }
        blockSum += sum;
        start += now;
        frames -= now;
        if ((framesToBlockEnd -= now) == 0)
        {
            // A 100 ms block is complete: its mean square, and the gating block that ends with it.
            framesToBlockEnd = detector.blockFrames();
            lastBlocks[(std::size_t) (blocksMeasured % kGatingBlocks)] = blockSum / detector.blockFrames();
            blockSum = 0.0;
            if (blocksMeasured >= kGatingBlocks - 1)
            {
                double power = 0.0;
                for (const auto p : lastBlocks)
                    power += p;
                power /= kGatingBlocks;
                gatingPower[(std::size_t) (blocksMeasured % kPending)] = power;
                programme.add (power);
            }
            ++blocksMeasured;
        }
    }
}

void DialogueLoudness::take (std::int64_t block, bool speech) noexcept
{
    // The detector decides a block only once the audio has passed it, so its power is here.
    if (! speech)
        return;
    ++speechBlocks;
    if (block >= kGatingBlocks - 1)
        dialogue.add (gatingPower[(std::size_t) (block % kPending)]);
}

DialogueResult DialogueLoudness::result() const noexcept
{
    DialogueResult r;
    r.integratedLufs = programme.integratedLufs();
    r.dialogueLufs = dialogue.integratedLufs();
    r.blocks = blocksMeasured;
    r.speechBlocks = speechBlocks;
    r.dialogueShare = blocksMeasured > 0 ? (double) speechBlocks / (double) blocksMeasured : 0.0;
    return r;
}
} // namespace kz::speech
