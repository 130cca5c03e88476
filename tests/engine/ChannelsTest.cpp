// The channels the engine processes: by default channels 0 and 1 of a buffer, further ones
// cleared, and a buffer without channels still runs the clocks; prepared for a file's layout, up
// to 8 channels weighted as ITU-R BS.1770 weighs them, all under one rider gain and one linked
// limiter, each in its own place.
#include "EngineFixture.h"
#include "common/Ebur128Reference.h"
#include "common/Random.h"
#include "engine/Decibels.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace kz::test;

namespace
{
constexpr float kFront = kz::EngineChannels::kFrontWeight;
constexpr float kSurround = kz::EngineChannels::kSurroundWeight;
constexpr float kLfe = kz::EngineChannels::kLfeWeight;

// A channel layout as the engine is given it and as libebur128 is told it.
struct Layout
{
    const char* name;
    std::vector<float> weights;
    std::vector<int> roles; // libebur128's, channel by channel

    int count() const { return (int) weights.size(); }
    kz::EngineChannels channels() const { return kz::EngineChannels::withWeights (weights.data(), count()); }
};

const Layout kMono { "mono", { kFront }, { EBUR128_CENTER } };
const Layout kDualMono { "dual mono", { kz::EngineChannels::kDualMonoWeight }, { EBUR128_DUAL_MONO } };
const Layout kStereo { "stereo", { kFront, kFront }, { EBUR128_LEFT, EBUR128_RIGHT } };
const Layout k30 { "3.0", { kFront, kFront, kFront }, { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER } };
const Layout k40 { "4.0", { kFront, kFront, kSurround, kSurround },
                   { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND } };
const Layout k51 { "5.1", { kFront, kFront, kFront, kLfe, kSurround, kSurround },
                   { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                     EBUR128_RIGHT_SURROUND } };
// Side and back surrounds alike at 1.41.
const Layout k71 { "7.1", { kFront, kFront, kFront, kLfe, kSurround, kSurround, kSurround, kSurround },
                   { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                     EBUR128_RIGHT_SURROUND, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND } };

constexpr int kLfeChannel = 3; // in 5.1 and 7.1

// A steady tone of its own on each channel, each at its own level, so that every channel's
// weight moves the loudness.
Signal distinctTones (double fs, double scale = 1.0)
{
    return [fs, scale] (int c, long long i)
    {
        const double hz = 110.0 * (c + 2) + 17.0 * c;
        const double amplitude = scale * 0.2 / (1.0 + 0.3 * c);
        return (float) (amplitude * std::sin (kTwoPi * hz * (double) i / fs + c));
    };
}

double decibelsOf (double gain) { return 20.0 * std::log10 (std::max (gain, 1e-10)); }

TEST (Channels, ByDefaultExtraChannelsAreClearedAndOnlyTheFirstTwoProcessed)
{
    EngineRun e;
    e.set ("range", 0.0f);
    e.set ("lim", 1.0f);
    e.prepare();
    AudioBuffer buffer (4, 256);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.25f);
    e.process (buffer);
    for (int i = 0; i < 256; ++i)
    {
        EXPECT_EQ (buffer.getSample (0, i), 0.25f);
        EXPECT_EQ (buffer.getSample (1, i), 0.25f);
        EXPECT_EQ (buffer.getSample (2, i), 0.0f);
        EXPECT_EQ (buffer.getSample (3, i), 0.0f);
    }
}

TEST (Channels, BuffersWithoutChannelsStillAdvanceTheClocks)
{
    EngineRun e;
    e.prepare (48000.0);
    AudioBuffer empty (0, 2400);
    e.process (empty);
    EXPECT_EQ (e->readouts().histPos.load(), 1);
    EXPECT_EQ (e->ceilingLimiter().position(), 0); // 2400 steps round a 240-sample ring
    EXPECT_FLOAT_EQ (e->readouts().histIn[0].load(), -120.691f);

    AudioBuffer none (2, 0);
    const int before = e->samplesSinceTick();
    e.process (none);
    EXPECT_EQ (e->samplesSinceTick(), before);
}

TEST (Channels, PrepareRefusesLayoutsItCannotProcess)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    kz::EngineChannels none;
    none.count = 0;
    kz::EngineChannels nine;
    nine.count = 9;
    kz::EngineChannels negative = kStereo.channels();
    negative.weights[1] = -1.0f;
    kz::EngineChannels notANumber = k51.channels();
    notANumber.weights[5] = nan;
    for (const auto& refused : { none, nine, negative, notANumber })
    {
        kz::Engine engine;
        EXPECT_THROW (engine.prepare (48000.0, {}, refused), std::invalid_argument) << refused.count << " channels";
        EXPECT_FALSE (engine.isPrepared());
    }
    EXPECT_THROW (kz::EngineChannels::withWeights ({ 1.0f, inf }), std::invalid_argument);
    EXPECT_THROW (kz::EngineChannels::withWeights ({}), std::invalid_argument);
    EXPECT_THROW (kz::EngineChannels::withWeights ({ 1, 1, 1, 1, 1, 1, 1, 1, 1 }), std::invalid_argument);

    // A weight past the count is not looked at.
    kz::EngineChannels mono;
    mono.count = 1;
    mono.weights[1] = nan;
    kz::Engine engine;
    EXPECT_NO_THROW (engine.prepare (48000.0, {}, mono));
}

// The loudness the rider and the meters use, on steady tones: libebur128's momentary loudness of
// the same samples with the same channel roles. libebur128's high-pass passes about 0.04 dB more
// than the engine's at these frequencies (as LoudnessReferenceTest finds on single tones), alike
// in every layout, so each layout's difference is also held to mono's, where a weight 0.01 off
// would show.
TEST (Channels, LoudnessOfEachLayoutAgreesWithLibebur128GivenTheSameRoles)
{
    constexpr double fs = 48000.0;
    double monoDifference = 0.0;
    for (const auto* layout : { &kMono, &kDualMono, &kStereo, &k30, &k40, &k51, &k71 })
    {
        SCOPED_TRACE (layout->name);
        EngineRun e;
        e.set ("range", 0.0f);
        e.set ("ceil", 0.0f);
        e.set ("lim", 1.0f);
        e.layout = layout->channels();
        e.prepare (fs);

        Ebur128Reference reference (layout->count(), fs, EBUR128_MODE_M);
        reference.setChannelRoles (layout->roles);
        // Rider off, nothing limited: the output is the input, which the reference reads.
        e.run (6.0, layout->count(), distinctTones (fs), 1024,
               [&] (const AudioBuffer& b, long long) { reference.addPlanar (b.getArrayOfReadPointers(), (size_t) b.getNumSamples()); });
        const double referenceLufs = reference.momentaryLufs();

        const double difference = kz::loudnessOf (e->inputMomentaryMs()) - referenceLufs;
        if (layout == &kMono)
            monoDifference = difference;
        EXPECT_NEAR (difference, 0.0, 0.05);
        EXPECT_NEAR (difference, monoDifference, 0.005);
        EXPECT_NEAR (kz::loudnessOf (e->outputMomentaryMs()), referenceLufs, 0.05);
        const auto& readouts = e->readouts();
        const int lastTick = (readouts.histPos.load() + kz::Readouts::kHistorySize - 1) % kz::Readouts::kHistorySize;
        EXPECT_NEAR (readouts.histIn[(size_t) lastTick].load(), referenceLufs, 0.05);
        testing::Test::RecordProperty (layout->name, testing::PrintToString (difference) + " LU from libebur128's "
                                                         + testing::PrintToString (referenceLufs));
    }
}

TEST (Channels, TheRiderLevelsASurroundSignalToTheTarget)
{
    constexpr double fs = 48000.0;
    EngineRun e;
    e.set ("target", -16.0f);
    e.set ("range", 24.0f);
    e.set ("speed", 2.0f);
    e.layout = k51.channels();
    e.prepare (fs);

    Ebur128Reference input (6, fs, EBUR128_MODE_S), output (6, fs, EBUR128_MODE_S);
    input.setChannelRoles (k51.roles);
    output.setChannelRoles (k51.roles);
    const auto quiet = distinctTones (fs, 0.15);
    e.run (20.0, 6, quiet, 512,
           [&] (const AudioBuffer& b, long long first)
           {
               AudioBuffer original (6, b.getNumSamples());
               for (int c = 0; c < 6; ++c)
                   for (int i = 0; i < b.getNumSamples(); ++i)
                       original.setSample (c, i, quiet (c, first + i));
               input.addPlanar (original.getArrayOfReadPointers(), (size_t) b.getNumSamples());
               output.addPlanar (b.getArrayOfReadPointers(), (size_t) b.getNumSamples());
           });

    EXPECT_LT (input.shortTermLufs(), -26.0) << "a quiet programme, for the rider to lift";
    EXPECT_NEAR (output.shortTermLufs(), -16.0, 0.1);
    EXPECT_NEAR (e->rider().gainDb(), -16.0 - input.shortTermLufs(), 0.1);
}

// The LFE weighs nothing in the loudness but is gained and limited with the others: a loud one
// moves neither the loudness nor the rider, and the limiter pulls every channel down with it.
TEST (Channels, ALoudLfeLeavesTheLoudnessAloneAndIsLimitedWithTheOthers)
{
    constexpr double fs = 48000.0;
    const auto withLfe = [fs] (float lfeAmplitude)
    {
        return [fs, lfeAmplitude, tones = distinctTones (fs, 0.25)] (int c, long long i)
        { return c == kLfeChannel ? lfeAmplitude * (float) std::sin (kTwoPi * 40.0 * (double) i / fs) : tones (c, i); };
    };

    struct Render
    {
        std::vector<std::vector<float>> output = std::vector<std::vector<float>> (6);
        double inputMs = 0.0, riderGainDb = 0.0;
    };
    const auto render = [&] (float lfeAmplitude)
    {
        EngineRun e;
        e.set ("target", -16.0f);
        e.set ("ceil", -1.0f);
        e.layout = k51.channels();
        e.prepare (fs);
        Render r;
        e.run (8.0, 6, withLfe (lfeAmplitude), 512,
               [&] (const AudioBuffer& b, long long)
               {
                   for (int c = 0; c < 6; ++c)
                       r.output[(size_t) c].insert (r.output[(size_t) c].end(), b.getReadPointer (c), b.getReadPointer (c) + b.getNumSamples());
               });
        r.inputMs = e->inputMomentaryMs();
        r.riderGainDb = e->rider().gainDb();
        return r;
    };
    const auto silentLfe = render (0.0f);
    const auto loudLfe = render (0.9f);

    EXPECT_EQ (loudLfe.inputMs, silentLfe.inputMs);
    EXPECT_EQ (loudLfe.riderGainDb, silentLfe.riderGainDb);
    ASSERT_GT (loudLfe.riderGainDb, 3.0) << "the rider lifts the LFE into the ceiling";

    const float ceiling = kz::decibelsToGain (-1.0f);
    float lfePeak = 0.0f, otherPeakLoud = 0.0f, otherPeakSilent = 0.0f;
    for (size_t i = 0; i < loudLfe.output[0].size(); ++i)
    {
        lfePeak = std::max (lfePeak, std::abs (loudLfe.output[kLfeChannel][i]));
        // Where the other channels were not limited with a silent LFE, the loud LFE's gain
        // reduction is the same on each of them.
        const float reference = silentLfe.output[0][i];
        if (std::abs (reference) < 0.02f)
            continue;
        const float reduction = loudLfe.output[0][i] / reference;
        for (const size_t c : { 1u, 2u, 4u, 5u })
        {
            if (std::abs (silentLfe.output[c][i]) > 0.02f)
            {
                ASSERT_NEAR (loudLfe.output[c][i] / silentLfe.output[c][i], reduction, 1e-4f) << "channel " << c << ", sample " << i;
            }
        }
    }
    for (const size_t c : { 0u, 1u, 2u, 4u, 5u })
        for (size_t i = 0; i < loudLfe.output[c].size(); ++i)
        {
            otherPeakLoud = std::max (otherPeakLoud, std::abs (loudLfe.output[c][i]));
            otherPeakSilent = std::max (otherPeakSilent, std::abs (silentLfe.output[c][i]));
        }
    EXPECT_LE (lfePeak, ceiling);
    EXPECT_GT (lfePeak, ceiling * 0.99f);
    EXPECT_LT (otherPeakLoud, otherPeakSilent * 0.8f) << "the others are limited with the LFE";
}

// Inter-sample overs on any one channel, the LFE's and those past the second included, stay under
// a true-peak ceiling.
TEST (Channels, TheTruePeakCeilingCoversEveryChannel)
{
    constexpr double fs = 48000.0;
    struct Case
    {
        const Layout* layout;
        int overChannel;
    };
    for (const auto& c : { Case { &k51, 5 }, Case { &k51, kLfeChannel }, Case { &k71, 7 }, Case { &kDualMono, 0 } })
    {
        SCOPED_TRACE (testing::Message() << c.layout->name << ", overs on channel " << c.overChannel);
        // Every sample of the quarter-rate sine at 0.707 of its peak: under the ceiling as samples,
        // 1 dB over it between them.
        const Signal signal = [c, tones = distinctTones (fs, 0.1)] (int channel, long long i)
        { return channel == c.overChannel ? (float) std::sin (kTwoPi * 0.25 * (double) i + kTwoPi / 8.0) : tones (channel, i); };
        double truePeakDb[2] {};
        for (const bool truePeak : { false, true })
        {
            EngineRun e;
            e.set ("range", 0.0f);
            e.set ("ceil", -1.0f);
            e.settings.truePeak = truePeak;
            e.layout = c.layout->channels();
            e.prepare (fs);
            Ebur128Reference meter (c.layout->count(), fs, EBUR128_MODE_TRUE_PEAK);
            e.run (2.0, c.layout->count(), signal, 512,
                   [&] (const AudioBuffer& b, long long) { meter.addPlanar (b.getArrayOfReadPointers(), (size_t) b.getNumSamples()); });
            truePeakDb[truePeak] = decibelsOf (meter.truePeak());
        }
        EXPECT_LE (truePeakDb[1], -1.0);
        EXPECT_GT (truePeakDb[1], -1.5);
        EXPECT_GT (truePeakDb[0], -0.7) << "sample peaks alone let the overs through";
    }
}

// With the rider off and nothing to limit, each channel leaves as it entered, in its own place,
// the look-ahead later; channels of the buffer past the layout's are cleared.
TEST (Channels, EveryChannelKeepsItsPlaceAndItsSamples)
{
    constexpr double fs = 48000.0;
    struct Case
    {
        const Layout* layout;
        int bufferChannels;
    };
    for (const auto& c : { Case { &kMono, 2 }, Case { &kDualMono, 1 }, Case { &k30, 3 }, Case { &k51, 8 }, Case { &k71, 8 } })
    {
        SCOPED_TRACE (testing::Message() << c.layout->name << " in a buffer of " << c.bufferChannels);
        EngineRun e;
        e.set ("range", 0.0f);
        e.set ("ceil", 0.0f);
        e.layout = c.layout->channels();
        e.prepare (fs);
        const long long L = e->latencySamples();
        const auto tones = distinctTones (fs);
        e.run (0.2, c.bufferChannels, tones, 500,
               [&] (const AudioBuffer& b, long long first)
               {
                   for (int channel = 0; channel < c.bufferChannels; ++channel)
                       for (int i = 0; i < b.getNumSamples(); ++i)
                       {
                           const long long at = first + i;
                           const float expected = channel >= c.layout->count() || at < L ? 0.0f : tones (channel, at - L);
                           ASSERT_EQ (b.getSample (channel, i), expected) << "channel " << channel << ", sample " << at;
                       }
               });
    }
}

// The loop for any layout against the plug-in's stereo loop: stereo with a third, silent channel
// of weight 0 leaves channels 0 and 1 bit for bit as the stereo default does, through the rider,
// both limiter modes, the true-peak ceiling and bypass.
TEST (Channels, AnyLayoutsLoopMatchesTheStereoLoopBitForBit)
{
    constexpr double fs = 44100.0;
    EngineRun stereo, wider;
    wider.layout = kz::EngineChannels::withWeights ({ kFront, kFront, 0.0f });
    for (auto* e : { &stereo, &wider })
    {
        e->set ("target", -10.0f);
        e->set ("speed", 1.0f);
        e->prepare (fs);
    }
    Random random (23);
    const int sizes[] { 1, 7, 64, 512, 333 };
    AudioBuffer two (2, 512), three (3, 512);
    long long done = 0;
    for (int block = 0; block < 600; ++block)
    {
        if (block % 50 == 0)
            for (auto* e : { &stereo, &wider })
            {
                const int mode = (block / 50) % 3;
                e->set ("lim", mode == 1 ? 1.0f : 0.0f);
                e->settings.truePeak = mode == 2;
            }
        const bool bypassed = block % 40 >= 35;
        const float level = block % 100 < 50 ? 0.05f : 1.5f;
        const int n = sizes[block % 5];
        two.setSize (2, n);
        three.setSize (3, n);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
            {
                const float x = c == 2 ? 0.0f : level * (float) std::sin (0.031 * (double) (done + i) * (c + 1)) + 0.1f * (random.nextFloat() - 0.5f);
                if (c < 2)
                    two.setSample (c, i, x);
                three.setSample (c, i, x);
            }
        stereo.process (two, bypassed);
        wider.process (three, bypassed);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (three.getSample (c, i), two.getSample (c, i)) << "block " << block << ", channel " << c << ", sample " << i;
        done += n;
    }
    EXPECT_EQ (wider->readouts().gainDb.load(), stereo->readouts().gainDb.load());
    EXPECT_EQ (wider->readouts().outLufs.load(), stereo->readouts().outLufs.load());
}
} // namespace
