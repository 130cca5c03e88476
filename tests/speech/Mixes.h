#pragma once

// Programmes built from real recordings: dialogue (recorded prompts with pauses between them)
// over a music bed at a chosen speech-to-music level, then a music-only passage louder than the
// dialogue. The speech stem is kept beside the programme as the truth.
#include "Ebur128Reference.h"
#include "Material.h"
#include "speech/DialogueLoudness.h"
#include "speech/Resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kz::test
{
// Prompts of a few to 30 seconds, about 3.4 minutes in all.
inline const std::vector<std::string> kDialoguePrompts {
    "priv-callee-options", "basic-pbx-ivr-main", "demo-echotest", "conf-adminmenu", "vm-options",
    "demo-abouttotry", "demo-moreinfo", "vm-msginstruct", "dir-intro", "demo-nogo", "tt-allbusy",
    "queue-periodic-announce", "vm-review"
};

constexpr double kSpeechLufs = -23.0;         // the dialogue's loudness in every mix
constexpr double kPassageOverSpeechLu = 4.0;  // the music-only passage is this much louder
constexpr double kPassageSeconds = 30.0;

// The reference meter's integrated loudness of planar audio, frames [start, end).
inline double integratedLufs (const Audio& audio, int start = 0, int end = -1)
{
    if (end < 0)
        end = audio.frames();
    Ebur128Reference meter ((int) audio.channels.size(), audio.rate, EBUR128_MODE_I);
    std::vector<const float*> from;
    for (const auto& c : audio.channels)
        from.push_back (c.data() + start);
    meter.addPlanar (from.data(), (size_t) (end - start));
    return meter.integratedLufs();
}

inline void scale (Audio& audio, double decibels)
{
    const auto gain = (float) std::pow (10.0, decibels / 20.0);
    for (auto& c : audio.channels)
        for (auto& x : c)
            x *= gain;
}

// Each channel at a new rate, by the detector's own resampler.
inline Audio resampled (const Audio& audio, int rate)
{
    if (audio.rate == rate)
        return audio;
    Audio out;
    out.rate = rate;
    for (const auto& channel : audio.channels)
    {
        speech::Resampler resampler (audio.rate, rate);
        std::vector<float> y ((size_t) resampler.maxOutputsPerInput());
        std::vector<float> result;
        const auto take = [&] (float x)
        {
            const int n = resampler.push (x, y.data());
            result.insert (result.end(), y.begin(), y.begin() + n);
        };
        for (const auto x : channel)
            take (x);
        for (int i = 0; i < resampler.flushLength(); ++i)
            take (0.0f);
        result.resize ((size_t) ((double) channel.size() * rate / audio.rate));
        out.channels.push_back (std::move (result));
    }
    return out;
}

struct Mix
{
    Audio programme;          // stereo: dialogue over the bed, then the music-only passage
    Audio speech;             // the speech stem, as in the programme (both channels), silent after it
    int dialogueFrames = 0;   // where the music-only passage starts
    double speechLufs = 0.0;  // the speech stem's loudness (libebur128)
};

// Dialogue (the first `prompts` of kDialoguePrompts) at kSpeechLufs over a bed speechToMusicLu
// quieter (integrated loudness of each), then kPassageSeconds of other music kPassageOverSpeechLu
// louder than the dialogue. Empty after a failure to read the material.
inline Mix makeMix (double speechToMusicLu, int rate, size_t prompts = kDialoguePrompts.size())
{
    Mix mix;
    std::vector<float> stem ((size_t) rate, 0.0f); // a second of bed alone first
    const double pauses[] = { 0.7, 1.2, 0.5, 1.6, 0.9 };
    for (size_t p = 0; p < prompts && p < kDialoguePrompts.size(); ++p)
    {
        const auto prompt = resampled (readPrompt (kDialoguePrompts[p]), rate);
        if (prompt.channels.empty())
            return {};
        stem.insert (stem.end(), prompt.channels[0].begin(), prompt.channels[0].end());
        stem.resize (stem.size() + (size_t) (pauses[p % 5] * rate), 0.0f);
    }
    mix.dialogueFrames = (int) stem.size();
    const int passageFrames = (int) (kPassageSeconds * rate);
    const int total = mix.dialogueFrames + passageFrames;

    mix.speech.rate = rate;
    mix.speech.channels.assign (2, stem);
    for (auto& c : mix.speech.channels)
        c.resize ((size_t) total, 0.0f);
    scale (mix.speech, kSpeechLufs - integratedLufs (mix.speech));
    mix.speechLufs = integratedLufs (mix.speech);

    auto bed = resampled (readMusic ("frozen-mainzik-1p"), rate);
    auto passage = resampled (readMusic ("introzik"), rate);
    if (bed.channels.size() != 2 || passage.channels.size() != 2 || bed.frames() < mix.dialogueFrames
        || passage.frames() < 20 * rate + passageFrames)
        return {};
    for (auto& c : bed.channels)
        c.resize ((size_t) mix.dialogueFrames);
    for (auto& c : passage.channels)
        c = std::vector<float> (c.begin() + 20 * rate, c.begin() + 20 * rate + passageFrames);
    scale (bed, kSpeechLufs - speechToMusicLu - integratedLufs (bed));
    scale (passage, kSpeechLufs + kPassageOverSpeechLu - integratedLufs (passage));

    mix.programme.rate = rate;
    mix.programme.channels.assign (2, std::vector<float> ((size_t) total));
    for (size_t c = 0; c < 2; ++c)
    {
        auto& out = mix.programme.channels[c];
        for (int i = 0; i < mix.dialogueFrames; ++i)
            out[(size_t) i] = mix.speech.channels[c][(size_t) i] + bed.channels[c][(size_t) i];
        std::copy (passage.channels[c].begin(), passage.channels[c].end(), out.begin() + mix.dialogueFrames);
    }
    return mix;
}
// The K-weighted power of every 400 ms gating block (the channels' sum), indexed by the 100 ms
// block it ends with (0 for the first three).
inline std::vector<double> gatingPowers (const Audio& audio)
{
    const int block = (int) std::lround (audio.rate * 0.1);
    const int blocks = audio.frames() / block;
    std::vector<double> blockPower ((size_t) blocks, 0.0);
    for (const auto& channel : audio.channels)
    {
        speech::Bs1770Weighting k (audio.rate);
        for (int b = 0; b < blocks; ++b)
        {
            double sum = 0.0;
            for (int i = b * block; i < (b + 1) * block; ++i)
            {
                const double y = k.process (channel[(size_t) i]);
                sum += y * y;
            }
            blockPower[(size_t) b] += sum / block;
        }
    }
    std::vector<double> gating ((size_t) blocks, 0.0);
    for (size_t b = 3; b < gating.size(); ++b)
        gating[b] = (blockPower[b] + blockPower[b - 1] + blockPower[b - 2] + blockPower[b - 3]) / 4.0;
    return gating;
}

// What a perfect detector flags: the blocks whose gating block of the speech stem alone is within
// 10 LU of the stem's loudness.
inline std::vector<bool> speakingBlocks (const Mix& mix)
{
    const auto powers = gatingPowers (mix.speech);
    std::vector<bool> speaking (powers.size());
    for (size_t b = 0; b < powers.size(); ++b)
        speaking[b] = powers[b] > 0.0 && -0.691 + 10.0 * std::log10 (powers[b]) > mix.speechLufs - 10.0;
    return speaking;
}
} // namespace kz::test
