// The detector and the dialogue-gated meter as streaming objects: the same results however the
// audio is cut into calls, every block decided once and in order, nothing allocated while
// processing, bad samples taken as silence, channels mixed and weighed as BS.1770 weighs them.
#include "Mixes.h"
#include "common/AudioThreadCalls.h"
#include "speech/DialogueLoudness.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using kz::speech::DialogueLoudness;
using kz::speech::DialogueResult;

struct Measured
{
    DialogueResult result;
    std::vector<bool> flags;
};

// Feeds `audio` in calls of `chunk` frames; flags must come for blocks 0, 1, 2, ... in order.
Measured measure (const kz::test::Audio& audio, int chunk)
{
    Measured m;
    DialogueLoudness meter ((int) audio.channels.size(), audio.rate);
    const auto pointers = audio.pointers();
    const auto record = [&] (std::int64_t block, bool speech)
    {
        EXPECT_EQ (block, (std::int64_t) m.flags.size());
        m.flags.push_back (speech);
    };
    for (int at = 0; at < audio.frames(); at += chunk)
        meter.process (pointers.data(), at, std::min (chunk, audio.frames() - at), record);
    meter.finish (record);
    m.result = meter.result();
    return m;
}

// Thirty seconds of a mix at +6 LU: dialogue over music, then the louder music alone.
const kz::test::Audio& excerpt()
{
    static const auto audio = []
    {
        auto mix = kz::test::makeMix (6.0, 44100, 2);
        auto& p = mix.programme;
        if (! p.channels.empty())
            for (auto& c : p.channels)
                c = std::vector<float> (c.end() - 40 * p.rate, c.end() - 10 * p.rate);
        return p;
    }();
    return audio;
}

void expectSame (const Measured& a, const Measured& b, const std::string& what)
{
    EXPECT_EQ (a.flags, b.flags) << what;
    EXPECT_EQ (a.result.integratedLufs, b.result.integratedLufs) << what;
    EXPECT_EQ (a.result.dialogueLufs, b.result.dialogueLufs) << what;
    EXPECT_EQ (a.result.speechBlocks, b.result.speechBlocks) << what;
    EXPECT_EQ (a.result.blocks, b.result.blocks) << what;
}

TEST (DialogueLoudness, TheSameHoweverTheAudioIsCut)
{
    const auto& audio = excerpt();
    ASSERT_FALSE (audio.channels.empty());
    const auto whole = measure (audio, audio.frames());
    // Every complete block is decided; the excerpt holds both speech and music alone.
    EXPECT_EQ (whole.result.blocks, audio.frames() / 4410);
    EXPECT_EQ ((std::int64_t) whole.flags.size(), whole.result.blocks);
    EXPECT_GT (whole.result.speechBlocks, 50);
    EXPECT_LT (whole.result.speechBlocks, whole.result.blocks - 50);
    for (const int chunk : { 1, 7, 512, 4410, 4411, 100000 })
        expectSame (measure (audio, chunk), whole, "in calls of " + std::to_string (chunk) + " frames");
}

TEST (DialogueLoudness, ProcessingAllocatesNothing)
{
    const auto& audio = excerpt();
    ASSERT_FALSE (audio.channels.empty());
    DialogueLoudness meter (2, audio.rate);
    const auto pointers = audio.pointers();
    std::int64_t speech = 0;
    const auto calls = kz::test::countAudioThreadCalls ([&]
    {
        for (int at = 0; at + 1000 <= audio.frames(); at += 1000)
            meter.process (pointers.data(), at, 1000, [&] (std::int64_t, bool s) { speech += s ? 1 : 0; });
        meter.finish ([&] (std::int64_t, bool s) { speech += s ? 1 : 0; });
    });
    EXPECT_EQ (calls.allocations, 0);
    EXPECT_EQ (calls.lockAttempts, 0);
    EXPECT_GT (speech, 0);
}

// Not-a-number, infinite and absurd samples are silence: the result is that of the programme with
// them silenced, and finite.
TEST (DialogueLoudness, BadSamplesAreSilence)
{
    const auto& audio = excerpt();
    ASSERT_FALSE (audio.channels.empty());
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f, 101.0f };
    for (const float value : bad)
    {
        auto damaged = audio, silenced = audio;
        for (int i = 5 * audio.rate; i < 5 * audio.rate + 3000; i += 3)
        {
            damaged.channels[1][(size_t) i] = value;
            silenced.channels[1][(size_t) i] = 0.0f;
        }
        const auto m = measure (damaged, 512);
        expectSame (m, measure (silenced, 512), "with " + std::to_string (value));
        EXPECT_TRUE (std::isfinite (m.result.integratedLufs) && std::isfinite (m.result.dialogueLufs));
    }
}

// The detector hears the channels' mean; loudness sums the channels' powers with weight 1, so the
// same signal in two channels reads 3.01 LU louder than in one, with the same flags.
TEST (DialogueLoudness, ChannelsAreMixedForTheDetectorAndSummedForLoudness)
{
    const auto& audio = excerpt();
    ASSERT_FALSE (audio.channels.empty());
    kz::test::Audio mono { audio.rate, { audio.channels[0] } }, twice { audio.rate, { audio.channels[0], audio.channels[0] } };
    const auto one = measure (mono, 4096), two = measure (twice, 4096);
    EXPECT_EQ (one.flags, two.flags);
    EXPECT_NEAR (two.result.integratedLufs - one.result.integratedLufs, 10.0 * std::log10 (2.0), 1e-6);
    EXPECT_NEAR (two.result.dialogueLufs - one.result.dialogueLufs, 10.0 * std::log10 (2.0), 1e-6);
}

// A levelled copy keeps its programme's timing, so it is gated with the programme's own flags: on
// the programme itself that gives the meter's figures to the last bit. Channel weights scale a
// channel's power as BS.1770's surround and dual-mono weights do.
TEST (DialogueLoudness, GatingWithKnownFlagsGivesTheMetersFigures)
{
    const auto& audio = excerpt();
    ASSERT_FALSE (audio.channels.empty());
    const auto detected = measure (audio, 4096);

    const auto powersOf = [&] (const kz::test::Audio& a, const std::vector<double>& weights)
    {
        kz::speech::BlockPower power ((int) a.channels.size(), a.rate, kz::speech::SpeechDetector::blockFramesAt (a.rate), weights);
        std::vector<double> powers;
        const auto pointers = a.pointers();
        for (int at = 0; at < a.frames(); at += 1000)
            power.process (pointers.data(), at, std::min (1000, a.frames() - at), [&] (double p) { powers.push_back (p); });
        return powers;
    };
    const auto gated = kz::speech::gatedByFlags (powersOf (audio, {}), detected.flags);
    EXPECT_EQ (gated.integratedLufs, detected.result.integratedLufs);
    EXPECT_EQ (gated.dialogueLufs, detected.result.dialogueLufs);
    EXPECT_EQ (gated.speechBlocks, detected.result.speechBlocks);
    EXPECT_EQ (gated.blocks, detected.result.blocks);

    kz::test::Audio mono { audio.rate, { audio.channels[0] } };
    const auto single = kz::speech::gatedByFlags (powersOf (mono, {}), detected.flags);
    const auto dual = kz::speech::gatedByFlags (powersOf (mono, { 2.0 }), detected.flags);
    EXPECT_NEAR (dual.dialogueLufs - single.dialogueLufs, 10.0 * std::log10 (2.0), 1e-9);

    // The meter itself takes the same weights (its detector hears the one channel).
    DialogueLoudness weighted (1, mono.rate, {}, { 2.0 });
    const auto pointers = mono.pointers();
    weighted.process (pointers.data(), 0, mono.frames());
    weighted.finish();
    const auto monoFlags = measure (mono, 4096).flags;
    EXPECT_EQ (weighted.result().dialogueLufs, kz::speech::gatedByFlags (powersOf (mono, { 2.0 }), monoFlags).dialogueLufs);
}

TEST (DialogueLoudness, SilenceHasNoDialogueAndNoLoudness)
{
    kz::test::Audio silence { 48000, { std::vector<float> (48000 * 5, 0.0f), std::vector<float> (48000 * 5, 0.0f) } };
    const auto m = measure (silence, 512);
    EXPECT_EQ (m.result.blocks, 50);
    EXPECT_EQ (m.result.speechBlocks, 0);
    EXPECT_EQ (m.result.dialogueShare, 0.0);
    EXPECT_EQ (m.result.integratedLufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ (m.result.dialogueLufs, -std::numeric_limits<double>::infinity());
}

// Shorter than one gating block: blocks are counted, nothing is gated.
TEST (DialogueLoudness, ShorterThanAGatingBlock)
{
    const auto& audio = excerpt();
    ASSERT_FALSE (audio.channels.empty());
    kz::test::Audio start { audio.rate, {} };
    for (const auto& c : audio.channels)
        start.channels.emplace_back (c.begin(), c.begin() + 3 * 4410 + 100);
    const auto m = measure (start, 512);
    EXPECT_EQ (m.result.blocks, 3);
    EXPECT_EQ (m.flags.size(), 3u);
    EXPECT_EQ (m.result.integratedLufs, -std::numeric_limits<double>::infinity());
}

TEST (SpeechDetector, RefusesWhatItCannotTake)
{
    using Settings = kz::speech::SpeechDetector::Settings;
    EXPECT_THROW (kz::speech::SpeechDetector (0, 48000.0), std::invalid_argument);
    EXPECT_THROW (kz::speech::SpeechDetector (2, 500.0), std::invalid_argument);
    EXPECT_THROW (kz::speech::SpeechDetector (2, 48000.0, Settings { 0.5f, 0, 3 }), std::invalid_argument);
    EXPECT_THROW (kz::speech::SpeechDetector (2, 48000.0, Settings { 0.5f, 4, -1 }), std::invalid_argument);
    EXPECT_NO_THROW (kz::speech::SpeechDetector (6, 8000.0));
    EXPECT_NO_THROW (kz::speech::SpeechDetector (1, 768000.0));
}
} // namespace
