#include "speech/DialogueLoudness.h"

#include <algorithm>
#include <cmath>

namespace kz::speech
{
namespace
{
double loudnessOfPower (double power) { return -0.691 + 10.0 * std::log10 (power); }
constexpr double kPi = 3.14159265358979323846;
} // namespace

Bs1770Weighting::Bs1770Weighting (double fs)
{
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan (kPi * f0 / fs);
        const double vh = std::pow (10.0, gainDb / 20.0);
        const double vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan (kPi * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / q + k * k) / a0;
    }
}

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

BlockPower::BlockPower (int channels, double sampleRate, int blockFrames, const std::vector<double>& weights)
    : weighting ((std::size_t) channels, Bs1770Weighting (sampleRate)),
      channelWeights (weights.empty() ? std::vector<double> ((std::size_t) channels, 1.0) : weights),
      channelSums ((std::size_t) channels, 0.0),
      framesPerBlock (blockFrames),
      framesToBlockEnd (blockFrames)
{
    channelWeights.resize ((std::size_t) channels, 1.0);
}

void BlockPower::square (const float* const* channels, int start, int frames) noexcept
{
    // Each channel's squares add up in double precision, frame by frame, so that the sums do not
    // depend on how the audio is cut into calls.
    for (std::size_t c = 0; c < weighting.size(); ++c)
    {
        auto& k = weighting[c];
        auto& sum = channelSums[c];
        const float* x = channels[c] + start;
        for (int i = 0; i < frames; ++i)
        {
            const double y = k.process (usable (x[i]));
            sum += y * y;
        }
    }
}

double BlockPower::takeBlock() noexcept
{
    double blockSum = 0.0;
    for (std::size_t c = 0; c < channelSums.size(); ++c)
    {
        blockSum += channelWeights[c] * channelSums[c];
        channelSums[c] = 0.0;
    }
    return blockSum / framesPerBlock;
}

DialogueResult gatedByFlags (const std::vector<double>& blockPowers, const std::vector<bool>& speech)
{
    constexpr std::size_t gatingBlocks = 4; // 400 ms
    GatedLoudness programme, dialogue;
    DialogueResult r;
    for (std::size_t b = 0; b < blockPowers.size(); ++b)
    {
        const bool isSpeech = b < speech.size() && speech[b];
        r.speechBlocks += isSpeech ? 1 : 0;
        if (b + 1 < gatingBlocks)
            continue;
        // Summed in the order DialogueLoudness sums them (by block number modulo 4), so that the
        // same blocks and flags give the same figures to the last bit.
        const std::size_t first = b + 1 - gatingBlocks;
        double power = 0.0;
        for (std::size_t i = 0; i < gatingBlocks; ++i)
            power += blockPowers[first + (i + gatingBlocks - first % gatingBlocks) % gatingBlocks];
        power /= (double) gatingBlocks;
        programme.add (power);
        if (isSpeech)
            dialogue.add (power);
    }
    r.blocks = (std::int64_t) blockPowers.size();
    r.integratedLufs = programme.integratedLufs();
    r.dialogueLufs = dialogue.integratedLufs();
    r.dialogueShare = r.blocks > 0 ? (double) r.speechBlocks / (double) r.blocks : 0.0;
    return r;
}

DialogueLoudness::DialogueLoudness (int channels, double sampleRate, SpeechDetector::Settings settings, const std::vector<double>& weights)
    : detector (channels, sampleRate, settings),
      blockPower (channels, sampleRate, detector.blockFrames(), weights)
{
}

void DialogueLoudness::measure (const float* const* channels, int start, int frames) noexcept
{
    blockPower.process (channels, start, frames, [this] (double power) { addBlock (power); });
}

void DialogueLoudness::addBlock (double completedPower) noexcept
{
    // A 100 ms block is complete: its mean square, and the gating block that ends with it.
    lastBlocks[(std::size_t) (blocksMeasured % kGatingBlocks)] = completedPower;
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
