// Dialogue-gated loudness on real material: recorded prompts over a real music bed at +10 and
// +6 LU, then a music-only passage 4 LU louder than the dialogue, at 44.1 and 48 kHz, with the
// speech stem's loudness (libebur128) as the truth; and real music alone, 13 tracks.
#include "Mixes.h"
#include "speech/DialogueLoudness.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
struct Measured
{
    kz::speech::DialogueResult result;
    std::vector<bool> flags;
};

Measured measure (const kz::test::Audio& audio)
{
    Measured m;
    kz::speech::DialogueLoudness meter ((int) audio.channels.size(), audio.rate);
    const auto pointers = audio.pointers();
    const auto record = [&] (std::int64_t, bool speech) { m.flags.push_back (speech); };
    for (int at = 0; at < audio.frames(); at += 512)
        meter.process (pointers.data(), at, std::min (512, audio.frames() - at), record);
    meter.finish (record);
    m.result = meter.result();
    return m;
}

struct Case
{
    double speechToMusicLu;
    int rate;
    double tolerance; // LU, dialogue-gated loudness against the speech stem's
};

class DialogueOverMusic : public testing::TestWithParam<Case>
{
};

TEST_P (DialogueOverMusic, ReadsTheSpeechStemsLoudnessAndLeavesTheMusicOut)
{
    const auto c = GetParam();
    const auto mix = kz::test::makeMix (c.speechToMusicLu, c.rate);
    ASSERT_FALSE (mix.programme.channels.empty());
    const auto m = measure (mix.programme);

    EXPECT_NEAR (m.result.dialogueLufs, mix.speechLufs, c.tolerance);

    // The louder music-only passage is kept out: under 1 % of its blocks flagged (from the first
    // block whose gating block lies wholly in it).
    const int block = (int) std::lround (c.rate * 0.1);
    size_t passage = 0, flagged = 0;
    for (auto b = (size_t) mix.dialogueFrames / (size_t) block + 4; b < m.flags.size(); ++b, ++passage)
        flagged += m.flags[b] ? 1u : 0u;
    EXPECT_GT (passage, 250u);
    EXPECT_LT ((double) flagged, 0.01 * (double) passage);

    // Most of the dialogue is found: over 90 % of the blocks a perfect detector flags.
    const auto speaking = kz::test::speakingBlocks (mix);
    size_t speakingBlocks = 0, found = 0;
    for (size_t b = 0; b < speaking.size() && b < m.flags.size(); ++b)
        if (speaking[b])
        {
            ++speakingBlocks;
            found += m.flags[b] ? 1u : 0u;
        }
    EXPECT_GT ((double) found, 0.9 * (double) speakingBlocks);

    // The whole programme's loudness as libebur128 reads it.
    EXPECT_NEAR (m.result.integratedLufs, kz::test::integratedLufs (mix.programme), 0.01);
    std::printf ("%+.0f LU at %d Hz: dialogue %.2f LUFS, speech stem %.2f LUFS (%+.2f LU), whole %.2f LUFS, "
                 "dialogue %.1f %% of the programme, %zu of %zu speaking blocks found, %zu of %zu passage blocks flagged\n",
                 c.speechToMusicLu, c.rate, m.result.dialogueLufs, mix.speechLufs, m.result.dialogueLufs - mix.speechLufs,
                 m.result.integratedLufs, 100.0 * m.result.dialogueShare, found, speakingBlocks, flagged, passage);
}

INSTANTIATE_TEST_SUITE_P (Mixes, DialogueOverMusic,
                          testing::Values (Case { 10.0, 48000, 0.3 }, Case { 6.0, 48000, 1.0 }, Case { 10.0, 44100, 0.3 },
                                           Case { 6.0, 44100, 1.0 }),
                          [] (const testing::TestParamInfo<Case>& p)
                          { return "plus" + std::to_string ((int) p.param.speechToMusicLu) + "LUat" + std::to_string (p.param.rate); });

// Real music alone, every track whole: under 1 % of all its 100 ms blocks taken for speech.
TEST (DialogueLoudness, MusicAloneIsNotDialogue)
{
    std::int64_t blocks = 0, flagged = 0;
    for (const auto& track : kz::test::allMusic())
    {
        const auto music = kz::test::readAudio (track.path, track.package);
        ASSERT_FALSE (music.channels.empty());
        const auto m = measure (music);
        blocks += m.result.blocks;
        flagged += m.result.speechBlocks;
        std::printf ("%s (%d Hz): %lld of %lld blocks flagged\n", track.path.c_str(), music.rate, (long long) m.result.speechBlocks,
                     (long long) m.result.blocks);
    }
    EXPECT_GT (blocks, 12000);
    EXPECT_LT ((double) flagged, 0.01 * (double) blocks);
    std::printf ("music alone: %lld of %lld blocks flagged (%.2f %%)\n", (long long) flagged, (long long) blocks,
                 100.0 * (double) flagged / (double) blocks);
}
} // namespace
