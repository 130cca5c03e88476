// The leveller's plan on programmes made here, whose truth is known: talkers at chosen levels in
// turns with pauses of room tone (each turn's exact gain from libebur128's loudness of it), music
// whose loudness swings, the bounds, input too short or silent; and one podcast of real recordings
// through the built kz-loudness render --mode level, judged by the benchmark's own figures.
#include "LevelMaterial.h"
#include "level/LevelPlan.h"
#include "speech/DialogueLoudness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace
{
using kz::level::LevelAnalysis;
using kz::level::LevelPlan;
using kz::level::LevelSettings;
using kz::level::SegmentKind;

constexpr double kRate = 48000.0;
constexpr int kBlock = 4800;

double lufsOf (const std::vector<float>& mono, std::size_t start, std::size_t end)
{
    kz::bench::Audio a;
    a.channels = { std::vector<float> (mono.begin() + (std::ptrdiff_t) start, mono.begin() + (std::ptrdiff_t) end) };
    return kz::bench::measure (a).integratedLufs;
}

// Speech-like sound: noise in syllables of 120 to 260 ms with gaps of 40 to 120 ms between them,
// its level drifting ±3 dB from syllable to syllable, the same on every run.
struct Talk
{
    std::vector<float> audio;
    std::vector<std::pair<std::size_t, std::size_t>> voiced; // utterances: first to last syllable's end
};

void addSyllables (std::vector<float>& audio, std::size_t from, double seconds, double level, std::mt19937& random)
{
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::size_t at = from;
    const auto end = from + (std::size_t) (seconds * kRate);
    if (audio.size() < end)
        audio.resize (end, 0.0f);
    while (at < end)
    {
        const auto length = std::min (end - at, (std::size_t) ((0.12 + 0.14 * uniform (random)) * kRate));
        const double gain = level * std::pow (10.0, (uniform (random) - 0.5) * 6.0 / 20.0);
        for (std::size_t i = 0; i < length; ++i)
        {
            const double envelope = std::sin (M_PI * (double) i / (double) length);
            audio[at + i] += (float) (gain * envelope * (2.0 * uniform (random) - 1.0));
        }
        at += length + (std::size_t) ((0.04 + 0.08 * uniform (random)) * kRate);
    }
}

// What the plan is given: the blocks' powers measured as the product measures them, and the speech
// flags of a detector that sees every utterance, with the real one's lag (on 200 ms after the voice
// begins, off 300 ms after it ends).
LevelAnalysis analysisOf (const std::vector<float>& audio, const std::vector<std::pair<std::size_t, std::size_t>>& voiced)
{
    LevelAnalysis a;
    a.sampleRate = kRate;
    a.blockFrames = kBlock;
    a.frames = (std::int64_t) audio.size();
    kz::speech::BlockPower power (1, kRate, kBlock);
    const float* channels[] = { audio.data() };
    power.process (channels, 0, (int) audio.size(), [&] (double p) { a.blockPowers.push_back (p); });
    a.speech.assign (a.blockPowers.size(), false);
    for (const auto& [first, last] : voiced)
        for (auto b = first / kBlock + 2; b <= last / kBlock + 3 && b < a.speech.size(); ++b)
            a.speech[b] = true;
    return a;
}

void addRoomTone (std::vector<float>& audio, std::size_t from, std::size_t to, double level, std::mt19937& random)
{
    std::normal_distribution<double> noise (0.0, level);
    for (auto i = from; i < to && i < audio.size(); ++i)
        audio[i] += (float) noise (random);
}

struct TurnTruth
{
    std::size_t first, last; // its voice
    double exactGainDb;
};

// Four talkers 6 to 16 LU apart, each turn of two utterances with a short pause between them, and
// pauses of room tone 40 dB under the voice between the turns.
struct Conversation
{
    std::vector<float> audio;
    std::vector<std::pair<std::size_t, std::size_t>> voiced;
    std::vector<TurnTruth> turns;
};

Conversation conversation (double target)
{
    Conversation c;
    std::mt19937 random (2024);
    const double levels[] = { 0.02, 0.2, 0.05, 0.31, 0.02 }; // amplitudes: about -35, -15, -27, -11 and -35 LUFS
    std::size_t at = (std::size_t) (0.5 * kRate);
    for (const double level : levels)
    {
        const auto first = at;
        addSyllables (c.audio, at, 6.0, level, random);
        c.voiced.push_back ({ at, at + (std::size_t) (6.0 * kRate) });
        at += (std::size_t) (6.6 * kRate); // a breath
        addSyllables (c.audio, at, 5.0, level, random);
        c.voiced.push_back ({ at, at + (std::size_t) (5.0 * kRate) });
        at += (std::size_t) (5.0 * kRate);
        c.turns.push_back ({ first, at, 0.0 });
        at += (std::size_t) (1.2 * kRate); // the pause between turns
    }
    c.audio.resize (at, 0.0f);
    for (auto& t : c.turns)
        t.exactGainDb = target - lufsOf (c.audio, t.first, t.last);
    // Room tone, from the middle of the pause before each turn to the middle of the one after.
    for (std::size_t i = 0; i < c.turns.size(); ++i)
    {
        const auto from = i == 0 ? 0 : (c.turns[i - 1].last + c.turns[i].first) / 2;
        const auto to = i + 1 == c.turns.size() ? c.audio.size() : (c.turns[i].last + c.turns[i + 1].first) / 2;
        addRoomTone (c.audio, from, to, levels[i] * 0.01, random);
    }
    return c;
}

TEST (LevelPlan, EachTurnGetsItsExactGainAlreadyAtItsFirstSyllable)
{
    LevelSettings settings;
    const auto c = conversation (settings.targetLufs);
    const auto plan = kz::level::planLevels (analysisOf (c.audio, c.voiced), settings);
    for (const auto& t : c.turns)
    {
        // Over the whole turn, from its first syllable to the end of its last: its gain, within
        // 0.5 dB of the exact one, and still (a gentle gain holds).
        float lowest = 1e9f, highest = -1e9f;
        for (auto f = (std::int64_t) t.first; f < (std::int64_t) t.last; f += 480)
        {
            lowest = std::min (lowest, plan.curve.gainDbAt (f));
            highest = std::max (highest, plan.curve.gainDbAt (f));
        }
        EXPECT_NEAR (lowest, t.exactGainDb, 0.5) << "the turn at " << (double) t.first / kRate << " s";
        EXPECT_NEAR (highest, t.exactGainDb, 0.5) << "the turn at " << (double) t.first / kRate << " s";
        EXPECT_LT (highest - lowest, 0.05) << "the turn at " << (double) t.first / kRate << " s";
    }
    // The whole lands on the target as the plan reckons it, and as libebur128 measures the audio
    // with the curve applied (no limiter here: the peaks stay far under full scale).
    auto levelled = c.audio;
    for (std::size_t i = 0; i < levelled.size(); ++i)
        levelled[i] *= (float) std::pow (10.0, plan.curve.gainDbAt ((std::int64_t) i) / 20.0);
    EXPECT_NEAR (plan.expectedLufs, settings.targetLufs, 0.02);
    EXPECT_NEAR (lufsOf (levelled, 0, levelled.size()), settings.targetLufs, 0.1);

    int speech = 0;
    for (const auto& s : plan.segments)
        speech += s.kind == SegmentKind::speech ? 1 : 0;
    EXPECT_EQ (speech, (int) c.turns.size()) << "one stretch per turn: the breath inside a turn moves nothing";
}

TEST (LevelPlan, TheGainMovesOnlyInThePausesAndNeverRisesThere)
{
    LevelSettings settings;
    const auto c = conversation (settings.targetLufs);
    const auto plan = kz::level::planLevels (analysisOf (c.audio, c.voiced), settings);
    for (std::size_t i = 0; i + 1 < c.turns.size(); ++i)
    {
        const auto& a = c.turns[i];
        const auto& b = c.turns[i + 1];
        const float before = plan.curve.gainDbAt ((std::int64_t) a.last - 1), after = plan.curve.gainDbAt ((std::int64_t) b.first);
        // Between the two gains, and moving one way only.
        float last = before;
        for (auto f = (std::int64_t) a.last; f < (std::int64_t) b.first; f += 48)
        {
            const float g = plan.curve.gainDbAt (f);
            EXPECT_LE (g, std::max (before, after) + 1e-4f) << "at " << (double) f / kRate << " s";
            EXPECT_GE (g, std::min (before, after) - 1e-4f) << "at " << (double) f / kRate << " s";
            EXPECT_TRUE (after >= before ? g >= last - 1e-4f : g <= last + 1e-4f) << "at " << (double) f / kRate << " s";
            last = g;
        }
        EXPECT_NEAR (last, after, 0.01) << "the move is complete before the next turn's first syllable";
    }
}

TEST (LevelPlan, TheBoundsHoldTheGainAndItsRate)
{
    // A talker 30 LU under the target after a loud one: the largest correction stops the gain (and
    // says so), and the gain never moves faster than the rate allowed.
    std::mt19937 random (5);
    std::vector<float> audio;
    addSyllables (audio, 0, 8.0, 0.3, random);
    addSyllables (audio, (std::size_t) (8.4 * kRate), 8.0, 0.003, random);
    const std::vector<std::pair<std::size_t, std::size_t>> voiced { { 0, (std::size_t) (8.0 * kRate) },
                                                                   { (std::size_t) (8.4 * kRate), (std::size_t) (16.4 * kRate) } };
    const auto quietGain = -16.0 - lufsOf (audio, (std::size_t) (8.4 * kRate), audio.size());
    const auto loudGain = -16.0 - lufsOf (audio, 0, (std::size_t) (8.0 * kRate));
    ASSERT_GT (quietGain, 28.0);

    struct Case
    {
        double largest, rate;
    };
    for (const auto& k : { Case { 24.0, 30.0 }, Case { 10.0, 30.0 }, Case { 24.0, 8.0 } })
    {
        LevelSettings settings;
        settings.maxCorrectionDb = k.largest;
        settings.maxRateDbPerSecond = k.rate;
        const auto plan = kz::level::planLevels (analysisOf (audio, voiced), settings);
        const auto& points = plan.curve.curvePoints();
        double steepest = 0.0, highest = -1e9;
        for (std::size_t i = 1; i < points.size(); ++i)
        {
            highest = std::max (highest, (double) points[i].gainDb);
            if (points[i].frame > points[i - 1].frame)
                steepest = std::max (steepest, std::abs (points[i].gainDb - points[i - 1].gainDb) * kRate
                                                   / (double) (points[i].frame - points[i - 1].frame));
            else
                EXPECT_EQ (points[i].gainDb, points[i - 1].gainDb) << "no step";
        }
        // The quiet talker at the bound, the loud one (the whole's loudness) at the target.
        EXPECT_NEAR (plan.curve.gainDbAt ((std::int64_t) (12.0 * kRate)), k.largest, 1e-4) << "largest " << k.largest;
        EXPECT_NEAR (plan.curve.gainDbAt ((std::int64_t) (4.0 * kRate)), loudGain, 0.5);
        EXPECT_LE (highest, k.largest + 1e-4);
        EXPECT_LE (steepest, k.rate * 1.001) << "rate " << k.rate;
        EXPECT_FALSE (plan.notes.empty()) << "the bound that stopped the gain is named";
    }
}

// Music alone whose loudness swings between passages 8 LU apart every 12 s.
std::vector<float> swingingMusic (double seconds)
{
    std::vector<float> x ((std::size_t) (seconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / kRate;
        const double level = std::fmod (t, 24.0) < 12.0 ? 0.05 : 0.125;
        x[i] = (float) (level * (std::sin (2.0 * M_PI * 220.0 * t) + 0.5 * std::sin (2.0 * M_PI * 331.0 * t + 0.3 * std::sin (t))));
    }
    return x;
}

TEST (LevelPlan, MusicIsLevelledSlowlyAndKeepsItsRange)
{
    const auto music = swingingMusic (72.0);
    kz::bench::Audio in;
    in.channels = { music };
    const auto before = kz::bench::measure (in);
    ASSERT_GT (before.rangeLu, 6.0);

    for (const double allowed : { 0.0, 2.0, 3.0 })
    {
        LevelSettings settings;
        settings.musicRangeReductionLu = allowed;
        settings.musicOffsetLu = -2.0; // the music under the target by a preset's offset
        const auto plan = kz::level::planLevels (analysisOf (music, {}), settings);
        ASSERT_FALSE (plan.notes.empty());
        EXPECT_NE (plan.notes[0].find ("no speech"), std::string::npos) << plan.notes[0];
        ASSERT_EQ (plan.segments.size(), 1u);
        EXPECT_EQ (plan.segments[0].kind, SegmentKind::music);

        auto out = in;
        for (std::size_t i = 0; i < music.size(); ++i)
            out.channels[0][i] *= (float) std::pow (10.0, plan.curve.gainDbAt ((std::int64_t) i) / 20.0);
        const auto after = kz::bench::measure (out);
        EXPECT_LE (before.rangeLu - after.rangeLu, allowed + 0.5) << "allowed " << allowed;
        EXPECT_NEAR (after.integratedLufs, settings.targetLufs, 0.2) << "the whole to the target (it is all music)";
        // Slowly: no faster than a few dB over a second anywhere.
        for (std::int64_t f = 0; f + 48000 < (std::int64_t) music.size(); f += 4800)
            EXPECT_LT (std::abs (plan.curve.gainDbAt (f + 48000) - plan.curve.gainDbAt (f)), 1.5) << "at " << (double) f / kRate << " s";
    }
}

TEST (LevelPlan, InputTooShortOrSilentGetsZeroDecibelsAndANote)
{
    std::mt19937 random (9);
    std::vector<float> shortTalk;
    addSyllables (shortTalk, 0, 0.3, 0.1, random);
    std::vector<float> silence ((std::size_t) (5.0 * kRate), 0.0f);
    for (const std::vector<float>* audio : { &shortTalk, &silence })
    {
        const auto plan = kz::level::planLevels (analysisOf (*audio, { { 0, audio->size() } }), LevelSettings {});
        ASSERT_EQ (plan.notes.size(), 1u);
        EXPECT_NE (plan.notes[0].find ("0 dB"), std::string::npos) << plan.notes[0];
        EXPECT_TRUE (plan.curve.empty());
        EXPECT_EQ (plan.curve.gainDbAt (1000), 0.0f);
        ASSERT_EQ (plan.segments.size(), 1u);
        EXPECT_NEAR (plan.segments[0].endSeconds, (double) audio->size() / kRate, 1e-9);
    }
}

// The benchmark's material made short: three real speakers 6 and 12 LU apart in five turns,
// rendered by the built kz-loudness render --mode level and judged as the benchmark judges it.
TEST (LevelPlan, RealSpeakersThroughTheBuiltLeveller)
{
    kz::bench::Material material;
    try
    {
        material = kz::bench::makeMaterial (kz::bench::shortRecipe());
    }
    catch (const std::exception& e)
    {
        FAIL() << e.what() << " (make deps installs it)";
    }
    const auto folder = std::filesystem::temp_directory_path() / ("kz-level-" + std::to_string (::getpid()));
    std::filesystem::create_directories (folder);
    const auto in = folder / "in.wav", out = folder / "out.wav";
    ASSERT_TRUE (kz::bench::writeWave (in.string(), material.programme));
    const auto command = std::string ("'" KZ_LOUDNESS "' render '") + in.string() + "' '" + out.string() + "' --mode level --true-peak --quiet";
    ASSERT_EQ (std::system (command.c_str()), 0) << command;
    const auto levelled = kz::bench::readAudio (out.string(), "");
    std::filesystem::remove_all (folder);

    const auto q = kz::bench::judge (material, levelled, -16.0);
    EXPECT_LE (q.speakersSpreadLu, 1.0);
    EXPECT_LE (std::abs (q.worstTurnOffLu), 1.5);
    EXPECT_LE (q.pausesLiftedDb, 0.5);
    EXPECT_LE (q.wobbleDb, 0.5);
    EXPECT_NEAR (q.wholeLufs, -16.0, 0.15);
    EXPECT_LE (q.truePeakDbtp, -1.0);
}
} // namespace
