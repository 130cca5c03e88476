#include "cli/Programme.h"

#include "cli/AudioFiles.h"
#include "cli/Meter.h"
#include "cli/Paths.h"
#include "cli/Random.h"
#include "cli/SafeOutput.h"

#include <algorithm>
#include <cmath>

namespace kz::cli
{
namespace
{
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// A two-pole band-pass (constant peak gain) in double precision.
struct BandPass
{
    double b0 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    void set (double hz, double q, double fs)
    {
        const double w = kTwoPi * hz / fs, alpha = std::sin (w) / (2.0 * q), a0 = 1.0 + alpha;
        b0 = alpha / a0;
        b2 = -alpha / a0;
        a1 = -2.0 * std::cos (w) / a0;
        a2 = (1.0 - alpha) / a0;
    }

    double process (double x)
    {
        const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

double noise (Random& random) { return random.nextDouble() * 2.0 - 1.0; }

// Phrases of words of syllables; each syllable a vowel (three formants over a gliding pulse
// train) with a little breath noise at its start.
void speak (AudioBuffer& out, double fs, Random& random)
{
    static constexpr double vowels[][3] { { 730, 1090, 2440 }, { 270, 2290, 3010 }, { 300, 870, 2240 },
                                          { 530, 1840, 2480 }, { 570, 840, 2410 } };
    const int n = out.frames();
    BandPass formants[3];
    double phase = 0.0, pitch = 130.0 + 40.0 * random.nextDouble();
    int i = 0;

    while (i < n)
    {
        const int phraseEnd = std::min (n, i + (int) (fs * (1.5 + 1.5 * random.nextDouble())));
        const double phrasePitch = pitch * (0.9 + 0.2 * random.nextDouble());
        while (i < phraseEnd)
        {
            const int syllables = 1 + random.nextInt (3);
            for (int s = 0; s < syllables && i < phraseEnd; ++s)
            {
                const auto& v = vowels[random.nextInt (5)];
                for (int f = 0; f < 3; ++f)
                    formants[f].set (v[f], v[f] / (70.0 + 30.0 * f), fs);

                const int length = std::min (phraseEnd - i, (int) (fs * (0.12 + 0.13 * random.nextDouble())));
                for (int k = 0; k < length; ++k, ++i)
                {
                    const double t = (double) k / length;
                    const double envelope = std::sin (kPi * t);
                    const double f0 = phrasePitch * (1.1 - 0.25 * ((double) i / fs - std::floor ((double) i / fs)));
                    phase += f0 / fs;
                    phase -= std::floor (phase);
                    const double pulse = 1.0 - 2.0 * phase;
                    double y = 0.0;
                    for (int f = 0; f < 3; ++f)
                        y += formants[f].process (pulse) / (1.0 + f);
                    if (t < 0.15)
                        y += 0.15 * noise (random) * (1.0 - t / 0.15);
                    const float sample = (float) (envelope * y);
                    out.channel (0)[i] = sample;
                    out.channel (1)[i] = sample;
                }
            }
            i = std::min (phraseEnd, i + (int) (fs * (0.04 + 0.1 * random.nextDouble()))); // between words
        }
        i = std::min (n, i + (int) (fs * (0.3 + 0.4 * random.nextDouble()))); // between phrases
    }
}

// Four bars of chords over a bass line, a kick on one and three, a snare on two and four and
// eighth-note hats, at 120 beats a minute.
void play (AudioBuffer& out, double fs, Random& random)
{
    static constexpr double chords[][3] { { 220.0, 261.6, 329.6 }, { 174.6, 220.0, 261.6 }, { 196.0, 246.9, 293.7 }, { 164.8, 207.7, 246.9 } };
    const double beat = 0.5;
    for (int i = 0; i < out.frames(); ++i)
    {
        const double t = (double) i / fs;
        const int beatIndex = (int) (t / beat);
        const double inBeat = t - beatIndex * beat, inEighth = std::fmod (t, beat * 0.5);
        const auto& chord = chords[(beatIndex / 4) % 4];

        double pad = 0.0;
        for (int note = 0; note < 3; ++note)
            for (int h = 1; h <= 4; ++h)
                pad += std::sin (kTwoPi * chord[note] * h * t + note) / (h * h);
        pad *= 0.25 * (0.6 + 0.4 * std::exp (-inBeat * 4.0));

        const double bass = 0.5 * std::sin (kTwoPi * chord[0] * 0.25 * t) * std::exp (-inBeat * 3.0);
        const double kick = beatIndex % 2 == 0 ? std::sin (kTwoPi * (50.0 + 70.0 * std::exp (-inBeat * 30.0)) * inBeat) * std::exp (-inBeat * 12.0) : 0.0;
        const double snare = beatIndex % 2 == 1 ? 0.5 * noise (random) * std::exp (-inBeat * 20.0) : 0.0;
        const double hat = 0.12 * noise (random) * std::exp (-inEighth * 80.0);

        out.channel (0)[i] = (float) (pad * 0.9 + bass + kick + snare + hat * 0.7);
        out.channel (1)[i] = (float) (pad * 1.1 + bass + kick + snare * 0.8 + hat);
    }
}

double integratedLoudness (const AudioBuffer& audio, double fs)
{
    Meter meter (audio.channels(), fs, Measures::integratedOnly);
    meter.add (audio, 0, audio.frames());
    return meter.integratedLufs();
}

// Brings a passage to its loudness; loud ones are softly saturated, as a mastered record is, so
// that no sample reaches full scale.
void levelTo (AudioBuffer& audio, double lufs, double fs)
{
    for (int round = 0; round < 4; ++round)
    {
        const double measured = integratedLoudness (audio, fs);
        if (! std::isfinite (measured))
            return;
        const auto gain = (float) std::pow (10.0, (lufs - measured) / 20.0);

        for (int c = 0; c < audio.channels(); ++c)
        {
            float* x = audio.channel (c);
            for (int i = 0; i < audio.frames(); ++i)
                x[i] *= gain;
            for (int i = 0; i < audio.frames(); ++i)
                if (std::abs (x[i]) > 0.5f)
                    x[i] = std::copysign (0.5f + 0.45f * std::tanh ((std::abs (x[i]) - 0.5f) / 0.45f), x[i]);
        }
    }
}
} // namespace

const std::vector<Passage>& demoPassages()
{
    using K = Passage::Kind;
    static const std::vector<Passage> passages { { K::speech, 14.0, -23.0 }, { K::pause, 1.5, 0.0 },  { K::music, 14.0, -14.0 },
                                                 { K::speech, 10.0, -34.0 }, { K::pause, 2.0, 0.0 },  { K::music, 12.0, -8.0 },
                                                 { K::speech, 12.0, -18.0 }, { K::pause, 1.0, 0.0 },  { K::music, 14.0, -30.0 },
                                                 { K::speech, 10.0, -40.0 }, { K::pause, 2.5, 0.0 },  { K::music, 12.0, -20.0 } };
    return passages;
}

AudioBuffer makeProgramme (const std::vector<Passage>& passages, double fs)
{
    int total = 0;
    for (const auto& p : passages)
        total += (int) std::lround (p.seconds * fs);

    AudioBuffer programme (2, total);
    Random random (2024);

    int at = 0;
    for (const auto& p : passages)
    {
        const int n = (int) std::lround (p.seconds * fs);
        if (p.kind != Passage::Kind::pause)
        {
            AudioBuffer passage (2, n);
            if (p.kind == Passage::Kind::speech)
                speak (passage, fs, random);
            else
                play (passage, fs, random);
            levelTo (passage, p.lufs, fs);
            for (int c = 0; c < 2; ++c)
                std::copy_n (passage.channel (c), n, programme.channel (c) + at);
        }
        at += n;
    }
    return programme;
}

void writeDemoProgramme (const std::filesystem::path& file)
{
    constexpr double fs = 48000.0;
    const auto programme = makeProgramme (demoPassages(), fs);

    TempFile temp (file);
    {
        OutputAudio output (temp.file(), shownName (file), outputFormatFor (file), fs, 2);
        output.write (programme, 0, programme.frames());
        output.finish();
    }
    temp.commit();
}
} // namespace kz::cli
