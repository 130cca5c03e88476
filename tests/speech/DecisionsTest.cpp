// The detector's decisions and the dialogue meter's gate, pinned by their rules as documented.
// - A model window (512 samples at 16 kHz) whose probability reaches 0.5 is speech; a 100 ms block
//   is voiced when more than half the windows that end in the 400 ms ending with it (that block and
//   the 3 before) are speech; a block is speech when it or one of the 3 blocks before it is voiced.
//   The test runs the model itself over the resampled audio (the same Resampler and SileroVad,
//   which have tests of their own) and applies those rules: the detector's flags equal them, on
//   real prompts. The same rules with the threshold at 0.3, or a majority over 100 ms only, flag
//   other blocks of the same audio: the case tells those settings apart.
// - Gating blocks at or under -70 LUFS are left out, and only those: speech and a tone at -60 LUFS
//   read as libebur128 reads them.
#include "Mixes.h"
#include "speech/DialogueLoudness.h"
#include "speech/SileroVad.h"

#include <gtest/gtest.h>

namespace
{
using kz::test::Audio;

// Prompts one after another with pauses of 0.1 to 0.9 s between them, at 8 kHz, mono.
Audio prompts()
{
    const char* names[] { "agent-loginok", "all-circuits-busy-now", "conf-onlyperson", "vm-intro", "hello-world", "auth-thankyou",
                          "conf-getpin", "vm-nomore", "queue-thereare", "pbx-invalid" };
    Audio joined { 8000, { {} } };
    int pause = 800;
    for (const char* name : names)
    {
        const auto prompt = kz::test::readPrompt (name);
        if (prompt.channels.empty())
            return {};
        joined.channels[0].insert (joined.channels[0].end(), prompt.channels[0].begin(), prompt.channels[0].end());
        joined.channels[0].insert (joined.channels[0].end(), (size_t) pause, 0.0f);
        pause = pause * 7 % 7200 + 800;
    }
    return joined;
}

struct Rules
{
    float threshold = 0.5f;
    int majorityBlocks = 4, hangoverBlocks = 3;
};

// The flags of every complete 100 ms block of mono audio, by the rules, from the model's own
// probabilities: the audio resampled to 16 kHz (the resampler flushed after the end), cut into
// windows (the last padded with silence, and silent windows after it until every complete block
// has a window that ends after it); each window counts in the first block that ends at or after
// the window's end.
std::vector<bool> flagsByTheRules (const Audio& audio, const Rules& rules)
{
    constexpr int rate = 16000, window = kz::speech::SileroVad::kWindow;
    kz::speech::Resampler resampler (audio.rate, rate);
    std::vector<float> resampled, out ((size_t) resampler.maxOutputsPerInput());
    const auto push = [&] (float x)
    {
        const int made = resampler.push (x, out.data());
        resampled.insert (resampled.end(), out.begin(), out.begin() + made);
    };
    for (const float x : audio.channels[0])
        push (x);
    for (int i = 0; i < resampler.flushLength(); ++i)
        push (0.0f);

    const auto blockFrames = (std::int64_t) kz::speech::SpeechDetector::blockFramesAt (audio.rate);
    const std::int64_t blocks = audio.frames() / blockFrames;
    const auto blockEnd = [&] (std::int64_t b) { return (b + 1) * blockFrames * rate / audio.rate; }; // in 16 kHz samples
    std::vector<int> windowsIn ((size_t) blocks + 1), speechIn ((size_t) blocks + 1);
    kz::speech::SileroVad model;
    std::vector<float> samples (window);
    // Until a window ends after the last complete block, which closes it.
    for (std::int64_t w = 0; blocks > 0; ++w)
    {
        for (int k = 0; k < window; ++k)
        {
            const auto at = (size_t) (w * window + k);
            samples[(size_t) k] = at < resampled.size() ? resampled[at] : 0.0f;
        }
        const float probability = model.process (samples.data());
        const std::int64_t end = (w + 1) * window;
        std::int64_t b = 0;
        while (blockEnd (b) < end)
            ++b;
        if (b >= blocks)
            break;
        ++windowsIn[(size_t) b];
        speechIn[(size_t) b] += probability >= rules.threshold ? 1 : 0;
    }
    std::vector<bool> flags;
    std::int64_t lastVoiced = -1000;
    for (std::int64_t b = 0; b < blocks; ++b)
    {
        int windows = 0, speech = 0;
        for (auto k = std::max<std::int64_t> (0, b - rules.majorityBlocks + 1); k <= b; ++k)
        {
            windows += windowsIn[(size_t) k];
            speech += speechIn[(size_t) k];
        }
        if (2 * speech > windows)
            lastVoiced = b;
        flags.push_back (b - lastVoiced <= rules.hangoverBlocks);
    }
    return flags;
}

std::vector<bool> detectorFlags (const Audio& audio)
{
    kz::speech::SpeechDetector detector (1, audio.rate);
    std::vector<bool> flags;
    const auto pointers = audio.pointers();
    const auto record = [&] (std::int64_t, bool speech) { flags.push_back (speech); };
    detector.process (pointers.data(), 0, audio.frames(), record);
    detector.finish (record);
    return flags;
}

int differences (const std::vector<bool>& a, const std::vector<bool>& b)
{
    int n = a.size() == b.size() ? 0 : 1000;
    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        n += a[i] != b[i] ? 1 : 0;
    return n;
}

TEST (SpeechDecisions, FlagsAreTheRulesAppliedToTheModelsProbabilities)
{
    const auto audio = prompts();
    ASSERT_FALSE (audio.channels.empty());
    const auto expected = flagsByTheRules (audio, {});
    const auto flags = detectorFlags (audio);
    EXPECT_EQ (flags.size(), (size_t) (audio.frames() / 800));
    EXPECT_EQ (differences (flags, expected), 0);

    // The audio holds windows whose probability lies between 0.3 and 0.5 where they decide a
    // block, and stretches where 100 ms and 400 ms majorities disagree.
    EXPECT_GT (differences (flagsByTheRules (audio, { 0.3f, 4, 3 }), expected), 0) << "a threshold of 0.3 would flag other blocks";
    EXPECT_GT (differences (flagsByTheRules (audio, { 0.5f, 1, 3 }), expected), 0) << "a majority over 100 ms would flag other blocks";
    int speech = 0;
    for (const bool f : flags)
        speech += f ? 1 : 0;
    EXPECT_GT (speech, (int) flags.size() / 3);
    EXPECT_LT (speech, (int) flags.size() - 20) << "the pauses are not all speech";
}

// Speech and a steady tone, each at -60 LUFS by libebur128: between BS.1770's absolute gate
// (-70 LUFS) and anything higher. The meter reads the programme as libebur128 does, and the
// dialogue of the speech within 1 LU of it.
TEST (SpeechDecisions, BlocksOverSeventyUnderAreGated)
{
    auto speech = prompts();
    ASSERT_FALSE (speech.channels.empty());
    speech = kz::test::resampled (speech, 48000);
    kz::test::scale (speech, -60.0 - kz::test::integratedLufs (speech));
    Audio tone { 48000, { std::vector<float> (48000 * 5) } };
    for (size_t i = 0; i < tone.channels[0].size(); ++i)
        tone.channels[0][i] = (float) std::sin (6.283185307179586 * 997.0 * (double) i / 48000.0);
    kz::test::scale (tone, -60.0 - kz::test::integratedLufs (tone));

    for (const auto* audio : { &speech, &tone })
    {
        kz::speech::DialogueLoudness meter (1, audio->rate);
        const auto pointers = audio->pointers();
        meter.process (pointers.data(), 0, audio->frames());
        meter.finish();
        const auto r = meter.result();
        EXPECT_NEAR (r.integratedLufs, kz::test::integratedLufs (*audio), 0.05);
        if (audio == &speech)
        {
            EXPECT_NEAR (r.dialogueLufs, -60.0, 1.0) << "the dialogue counts too";
        }
    }
}
} // namespace
