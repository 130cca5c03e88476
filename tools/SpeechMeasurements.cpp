// Measures the speech detector and the dialogue-gated loudness on the test mixes (real prompts
// over real music, tests/speech/Mixes.h) at several speech-to-music levels and rates, beside a
// perfect detector (flags taken from the speech stem itself), and the resampler's effect on the
// model's probabilities. Prints tables; the README's figures come from here. Built on request:
// cmake --build build --target kz_speech_measurements && build/kz_speech_measurements
#include "Mixes.h"
#include "speech/DialogueLoudness.h"
#include "speech/SileroVad.h"

#include <cstdio>
#include <cstring>

namespace
{
using kz::test::Audio;
using kz::test::gatingPowers;

double gated (const std::vector<double>& powers, const std::vector<bool>& flags)
{
    kz::speech::GatedLoudness loudness;
    for (size_t b = 3; b < powers.size() && b < flags.size(); ++b)
        if (flags[b])
            loudness.add (powers[b]);
    return loudness.integratedLufs();
}

struct Run
{
    kz::speech::DialogueResult result;
    std::vector<bool> flags;
};

Run detect (const Audio& audio, kz::speech::SpeechDetector::Settings settings = {})
{
    Run run;
    kz::speech::DialogueLoudness meter ((int) audio.channels.size(), audio.rate, settings);
    const auto pointers = audio.pointers();
    const auto record = [&] (std::int64_t block, bool speech)
    {
        run.flags.resize ((size_t) block + 1);
        run.flags[(size_t) block] = speech;
    };
    for (int at = 0; at < audio.frames(); at += 512)
        meter.process (pointers.data(), at, std::min (512, audio.frames() - at), record);
    meter.finish (record);
    run.result = meter.result();
    return run;
}

void mixes (const std::vector<double>& levels, const std::vector<int>& rates)
{
    std::printf ("| rate | speech − music | detector: error | perfect: error | whole programme | share | recall | passage flagged |\n");
    std::printf ("|---|---|---|---|---|---|---|---|\n");
    for (const int rate : rates)
        for (const double level : levels)
        {
            const auto mix = kz::test::makeMix (level, rate);
            if (mix.programme.channels.empty())
                return;
            const auto run = detect (mix.programme);
            // The perfect detector: gating blocks where the speech stem is within 10 LU of its own loudness.
            const auto truth = kz::test::speakingBlocks (mix);
            const auto powers = gatingPowers (mix.programme);
            int truthBlocks = 0, found = 0;
            for (size_t b = 0; b < truth.size(); ++b)
            {
                truthBlocks += truth[b] ? 1 : 0;
                found += truth[b] && b < run.flags.size() && run.flags[b] ? 1 : 0;
            }
            const int block = (int) std::lround (rate * 0.1);
            int passage = 0, passageFlagged = 0;
            for (size_t b = (size_t) (mix.dialogueFrames / block + 4); b < run.flags.size(); ++b, ++passage)
                passageFlagged += run.flags[b] ? 1 : 0;
            std::printf ("| %d | %+.0f LU | %+.2f LU | %+.2f LU | %.2f LUFS | %.1f %% | %.1f %% | %.1f %% |\n", rate, level,
                         run.result.dialogueLufs - mix.speechLufs, gated (powers, truth) - mix.speechLufs,
                         run.result.integratedLufs, 100.0 * run.result.dialogueShare, 100.0 * found / truthBlocks,
                         100.0 * passageFlagged / passage);
        }
}

void musicAlone()
{
    std::printf ("\n| music | rate | blocks | flagged |\n|---|---|---|---|\n");
    for (const auto& track : kz::test::allMusic())
    {
        const auto music = kz::test::readAudio (track.path, track.package);
        const auto run = detect (music);
        std::printf ("| %s | %d | %lld | %lld (%.2f %%) |\n", track.path.c_str(), music.rate, (long long) run.result.blocks,
                     (long long) run.result.speechBlocks, 100.0 * run.result.dialogueShare);
    }
}

void settings()
{
    std::printf ("\n| threshold | majority | hangover | +10 LU error | +6 LU error | +6 recall | music flagged |\n|---|---|---|---|---|---|---|\n");
    const auto at10 = kz::test::makeMix (10.0, 48000), at6 = kz::test::makeMix (6.0, 48000);
    std::vector<Audio> music;
    for (const auto& track : kz::test::allMusic())
        music.push_back (kz::test::readAudio (track.path, track.package));
    struct Choice
    {
        float threshold;
        int majority, hangover;
    };
    for (const auto c : { Choice { 0.5f, 4, 3 }, Choice { 0.5f, 4, 0 }, Choice { 0.5f, 4, 1 }, Choice { 0.5f, 4, 5 },
                          Choice { 0.5f, 1, 3 }, Choice { 0.5f, 2, 3 }, Choice { 0.3f, 4, 3 }, Choice { 0.7f, 4, 3 } })
    {
        const kz::speech::SpeechDetector::Settings s { c.threshold, c.majority, c.hangover };
        const auto r10 = detect (at10.programme, s), r6 = detect (at6.programme, s);
        const auto speaking = kz::test::speakingBlocks (at6);
        int truth = 0, found = 0;
        for (size_t b = 0; b < speaking.size(); ++b)
            if (speaking[b])
            {
                ++truth;
                found += b < r6.flags.size() && r6.flags[b] ? 1 : 0;
            }
        std::int64_t blocks = 0, flagged = 0;
        for (const auto& m : music)
        {
            const auto r = detect (m, s);
            blocks += r.result.blocks;
            flagged += r.result.speechBlocks;
        }
        std::printf ("| %.1f | %d | %d | %+.2f LU | %+.2f LU | %.1f %% | %.2f %% |\n", (double) c.threshold, c.majority, c.hangover,
                     r10.result.dialogueLufs - at10.speechLufs, r6.result.dialogueLufs - at6.speechLufs,
                     100.0 * found / truth, 100.0 * (double) flagged / (double) blocks);
    }
}

// The model's probabilities on a 48 kHz mix resampled with shorter and longer filters, and their
// effect on the dialogue-gated loudness, against the 16 kHz mix that sox's very-high-quality
// resampler made (`sox -t f32 -r 48000 -c 1 mono48k.f32 -t f32 mono16k.f32 rate -v 16000`, given
// as the second argument; the mono 48 kHz mix is written to the third argument first, when
// given).
void resampling (const char* soxOutput, const char* monoOutput)
{
    const auto mix = kz::test::makeMix (6.0, 48000);
    std::vector<float> mono ((size_t) mix.programme.frames());
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (mix.programme.channels[0][i] + mix.programme.channels[1][i]);
    if (monoOutput != nullptr)
    {
        std::FILE* f = std::fopen (monoOutput, "wb");
        std::fwrite (mono.data(), sizeof (float), mono.size(), f);
        std::fclose (f);
        std::printf ("wrote %s\n", monoOutput);
        return;
    }
    const auto run = [] (const std::vector<float>& at16k)
    {
        kz::speech::SileroVad model;
        std::vector<float> p;
        for (size_t w = 0; w + 512 <= at16k.size(); w += 512)
            p.push_back (model.process (at16k.data() + w));
        return p;
    };
    const auto resampled = [&] (int zeroCrossings, double cutoff)
    {
        kz::speech::Resampler resampler (48000, 16000, zeroCrossings, cutoff);
        std::vector<float> at16k;
        float y[4];
        for (const auto x : mono)
            for (int n = resampler.push (x, y), j = 0; j < n; ++j)
                at16k.push_back (y[j]);
        return at16k;
    };
    std::vector<float> sox;
    if (std::FILE* f = std::fopen (soxOutput, "rb"))
    {
        float x;
        while (std::fread (&x, sizeof x, 1, f) == 1)
            sox.push_back (x);
        std::fclose (f);
    }
    if (sox.empty())
    {
        std::printf ("no sox output in %s\n", soxOutput);
        return;
    }
    const auto reference = run (sox);
    std::printf ("\n| zero crossings | cutoff | taps at 48 kHz | largest difference | mean difference | decisions changed |\n|---|---|---|---|---|---|\n");
    struct Filter
    {
        int zeroCrossings;
        double cutoff;
    };
    for (const auto filter : { Filter { 8, 0.45 }, Filter { 16, 0.45 }, Filter { 32, 0.45 }, Filter { 16, 0.47 }, Filter { 24, 0.47 },
                               Filter { 32, 0.47 }, Filter { 48, 0.48 } })
    {
        const auto p = run (resampled (filter.zeroCrossings, filter.cutoff));
        double largest = 0.0, sum = 0.0;
        int changed = 0;
        const auto n = std::min (p.size(), reference.size());
        for (size_t w = 0; w < n; ++w)
        {
            const double d = std::abs (p[w] - reference[w]);
            largest = std::max (largest, d);
            sum += d;
            changed += (p[w] >= 0.5f) != (reference[w] >= 0.5f) ? 1 : 0;
        }
        std::printf ("| %d | %.2f | %d | %.3f | %.4f | %d of %zu |\n", filter.zeroCrossings, filter.cutoff,
                     kz::speech::Resampler (48000, 16000, filter.zeroCrossings, filter.cutoff).tapsPerOutput(), largest,
                     sum / (double) n, changed, n);
    }
}
} // namespace

int main (int argc, char** argv)
{
    const bool all = argc < 2;
    const auto wants = [&] (const char* what) { return all || std::strcmp (argv[1], what) == 0; };
    if (wants ("mixes"))
        mixes ({ 20.0, 10.0, 6.0, 0.0, -6.0 }, { 44100, 48000 });
    if (wants ("music"))
        musicAlone();
    if (wants ("settings"))
        settings();
    if (argc >= 3 && std::strcmp (argv[1], "resampling") == 0)
        resampling (argv[2], argc >= 4 ? argv[3] : nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
}
