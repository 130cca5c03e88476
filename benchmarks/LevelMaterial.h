#pragma once

// A podcast made of real recordings from Debian packages, with the truth about it kept beside it,
// and the figures of a levelled copy measured against that truth: the leveller's benchmark
// (LevelQuality.cpp) and its test on real recordings build and judge their material here.
//
// Voices: the asterisk prompt sets, each read by one speaker (asterisk-core-sounds-en-wav: US
// English; asterisk-core-sounds-fr-wav: Canadian French; asterisk-prompt-it-menardi-wav: Italian;
// asterisk-prompt-fr-armelle: French, GSM), all CC BY-SA or GPL. Music: frozen-bubble-data (GPL 2),
// whose applause stands in for laughter at a turn change. Room tone is generated noise. Each voice
// and music part is set to its loudness with libebur128; everything is 48 kHz stereo.
#include "speech/DialogueLoudness.h"
#include "speech/Resampler.h"

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kz::bench
{
constexpr int kRate = 48000;

struct Audio
{
    int rate = kRate;
    std::vector<std::vector<float>> channels;
    int frames() const { return channels.empty() ? 0 : (int) channels[0].size(); }
};

// A file read whole, or std::runtime_error naming the package to install.
inline Audio readAudio (const std::string& path, const std::string& package, bool rawGsm = false)
{
    SF_INFO info {};
    if (rawGsm)
    {
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | SF_FORMAT_GSM610;
    }
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error ("cannot read " + path + ": install the Debian package " + package);
    std::vector<float> interleaved;
    std::vector<float> chunk ((size_t) (4096 * info.channels));
    for (sf_count_t got; (got = sf_readf_float (file, chunk.data(), 4096)) > 0;)
        interleaved.insert (interleaved.end(), chunk.begin(), chunk.begin() + got * info.channels);
    sf_close (file);
    Audio audio;
    audio.rate = info.samplerate;
    const size_t frames = interleaved.size() / (size_t) info.channels;
    audio.channels.assign ((size_t) info.channels, std::vector<float> (frames));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < info.channels; ++c)
            audio.channels[(size_t) c][i] = interleaved[i * (size_t) info.channels + (size_t) c];
    return audio;
}

inline bool writeWave (const std::string& path, const Audio& audio)
{
    SF_INFO info {};
    info.samplerate = audio.rate;
    info.channels = (int) audio.channels.size();
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    std::vector<float> interleaved ((size_t) audio.frames() * audio.channels.size());
    for (size_t i = 0; i < (size_t) audio.frames(); ++i)
        for (size_t c = 0; c < audio.channels.size(); ++c)
            interleaved[i * audio.channels.size() + c] = audio.channels[c][i];
    const bool ok = sf_writef_float (file, interleaved.data(), audio.frames()) == audio.frames();
    return sf_close (file) == 0 && ok;
}

// Each channel at kRate, by the speech detector's resampler.
inline Audio atRate (const Audio& audio)
{
    if (audio.rate == kRate)
        return audio;
    Audio out;
    for (const auto& channel : audio.channels)
    {
        speech::Resampler resampler (audio.rate, kRate);
        std::vector<float> y ((size_t) resampler.maxOutputsPerInput()), result;
        const auto take = [&] (float x) { result.insert (result.end(), y.begin(), y.begin() + resampler.push (x, y.data())); };
        for (const float x : channel)
            take (x);
        for (int i = 0; i < resampler.flushLength(); ++i)
            take (0.0f);
        result.resize ((size_t) ((double) channel.size() * kRate / audio.rate));
        out.channels.push_back (std::move (result));
    }
    return out;
}

// libebur128's figures of frames [start, end) of planar audio.
struct Measured
{
    double integratedLufs = -std::numeric_limits<double>::infinity();
    double rangeLu = 0.0;
    double truePeakDbtp = -std::numeric_limits<double>::infinity();
};

inline Measured measure (const Audio& audio, std::int64_t start = 0, std::int64_t end = -1)
{
    end = end < 0 ? audio.frames() : std::min<std::int64_t> (end, audio.frames());
    start = std::clamp<std::int64_t> (start, 0, end);
    const auto n = (unsigned) audio.channels.size();
    auto* state = ebur128_init (n, (unsigned long) audio.rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved;
    for (std::int64_t at = start; at < end; at += 65536)
    {
        const std::int64_t now = std::min<std::int64_t> (65536, end - at);
        interleaved.resize ((size_t) now * n);
        for (std::int64_t i = 0; i < now; ++i)
            for (unsigned c = 0; c < n; ++c)
                interleaved[(size_t) i * n + c] = audio.channels[c][(size_t) (at + i)];
        ebur128_add_frames_float (state, interleaved.data(), (size_t) now);
    }
    Measured m;
    ebur128_loudness_global (state, &m.integratedLufs);
    ebur128_loudness_range (state, &m.rangeLu);
    double peak = 0.0;
    for (unsigned c = 0; c < n; ++c)
    {
        double p = 0.0;
        ebur128_true_peak (state, c, &p);
        peak = std::max (peak, p);
    }
    m.truePeakDbtp = peak > 0.0 ? 20.0 * std::log10 (peak) : -std::numeric_limits<double>::infinity();
    ebur128_destroy (&state);
    return m;
}

inline void scale (std::vector<float>& x, double dB)
{
    const auto g = (float) std::pow (10.0, dB / 20.0);
    for (auto& v : x)
        v *= g;
}

// A speaker and the prompts their turns are made of, in order.
struct Speaker
{
    std::string name, folder, package;
    bool gsm = false;
    std::vector<std::string> prompts;
};

inline std::vector<Speaker> speakers()
{
    const std::vector<std::string> common { "conf-adminmenu", "vm-options", "vm-msginstruct", "conf-usermenu", "dir-intro",
                                            "vm-review", "queue-periodic-announce", "dir-intro-fn", "vm-newuser", "vm-intro" };
    auto withFirst = [&] (std::vector<std::string> first)
    {
        first.insert (first.end(), common.begin(), common.end());
        return first;
    };
    const std::string root = "/usr/share/asterisk/sounds/";
    return {
        { "US English (Allison)", root + "en_US_f_Allison/", "asterisk-core-sounds-en-wav", false,
          withFirst ({ "basic-pbx-ivr-main", "demo-echotest", "demo-abouttotry", "demo-nogo", "tt-allbusy" }) },
        { "Canadian French (June)", root + "fr_CA_f_June/", "asterisk-core-sounds-fr-wav", false,
          withFirst ({ "demo-echotest", "demo-abouttotry", "demo-nogo", "screen-callee-options", "tt-allbusy" }) },
        { "Italian (Menardi)", root + "it_IT_f_Menardi/", "asterisk-prompt-it-menardi-wav", false,
          withFirst ({ "demo-echotest", "demo-abouttotry", "demo-moreinfo", "demo-nogo", "tt-allbusy" }) },
        { "French (Armelle)", root + "fr/", "asterisk-prompt-fr-armelle", true, withFirst ({ "priv-callee-options" }) },
    };
}

// What the material holds, as placed.
struct Turn
{
    int speaker = 0;
    double start = 0.0, end = 0.0; // its own voice alone (a turn cut into by the next ends where that starts)
    double lufs = 0.0;              // as set
    bool offMic = false;            // the part of a turn its talker says away from the microphone
};

struct MusicPart
{
    double start = 0.0, end = 0.0, lufs = 0.0;
};

struct Pause
{
    double start = 0.0, end = 0.0; // room tone alone between two turns
    int before = 0, after = 0;     // the turns either side
};

struct Material
{
    Audio programme;
    std::vector<Turn> turns;
    std::vector<MusicPart> music;
    std::vector<Pause> pauses;
    std::vector<std::string> speakerNames;
    // The bound: each turn's and music part's exact gain to the target, stepping in the middle of
    // the pause between (at the start of a talker who cuts in), as lines "start end gain".
    std::string exactGains;
};

// How a turn ends: a pause of room tone, a pause with applause in it, or the next talker cutting in.
enum class Change
{
    pause,
    applause,
    crossTalk
};

struct TurnPlan
{
    int speaker;
    double seconds;   // at least this much speech (whole prompts)
    Change after = Change::pause;
    double pause = 0.8;
    bool movesOffMic = false; // after its first prompt, 8 dB quieter
};

struct Recipe
{
    std::vector<double> speakerLufs;
    std::vector<TurnPlan> turns;
    double introSeconds = 20.0, introLufs = -12.0; // 0 for none
    double outroSeconds = 25.0, outroLufs = -20.0;
    double targetLufs = -16.0;
};

// The benchmark's podcast: four speakers at -30, -18, -24 and -14 LUFS in fourteen turns of 10 to
// 35 s, a music intro at -12 LUFS and an outro at -20, about five minutes.
inline Recipe podcastRecipe()
{
    Recipe r;
    r.speakerLufs = { -30.0, -18.0, -24.0, -14.0 };
    r.turns = {
        { 0, 20.0, Change::pause, 0.9 },  { 1, 14.0, Change::pause, 0.6 },     { 2, 22.0, Change::pause, 1.2 },
        { 3, 16.0, Change::crossTalk },   { 0, 12.0, Change::pause, 0.7 },     { 1, 30.0, Change::pause, 1.0, true },
        { 3, 10.0, Change::pause, 0.5 },  { 2, 14.0, Change::applause, 2.5 },  { 0, 25.0, Change::pause, 1.4 },
        { 3, 20.0, Change::pause, 0.8 },  { 1, 12.0, Change::crossTalk },      { 2, 18.0, Change::pause, 0.6 },
        { 0, 10.0, Change::pause, 1.1 },  { 3, 15.0, Change::pause, 1.0 },
    };
    return r;
}

// A shorter one for a test: three speakers 12 and 6 LU apart in five turns, no music, about 70 s.
inline Recipe shortRecipe()
{
    Recipe r;
    r.speakerLufs = { -30.0, -18.0, -24.0 };
    r.turns = { { 0, 12.0, Change::pause, 0.8 }, { 1, 10.0, Change::pause, 0.6 }, { 2, 12.0, Change::pause, 1.0 },
                { 0, 10.0, Change::pause, 0.7 }, { 1, 10.0, Change::pause, 0.8 } };
    r.introSeconds = r.outroSeconds = 0.0;
    return r;
}

namespace detail
{
// Noise a little darker than white, the same on every run; each channel its own.
inline std::vector<float> roomTone (size_t frames, std::uint32_t seed)
{
    std::vector<float> x (frames);
    std::uint32_t s = seed;
    float low = 0.0f;
    for (auto& v : x)
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const float white = (float) s / 4294967296.0f * 2.0f - 1.0f;
        low = 0.9f * low + 0.1f * white;
        v = 0.5f * white + 3.0f * low;
    }
    return x;
}

inline double stereoLufs (const std::vector<float>& mono)
{
    Audio a;
    a.channels = { mono, mono };
    return measure (a).integratedLufs;
}

// Fades the first and last `seconds` of a part in and out (half a cosine).
inline void fadeEdges (std::vector<float>& x, double inSeconds, double outSeconds)
{
    const auto n = (int) x.size();
    const int in = std::min (n, (int) (inSeconds * kRate)), out = std::min (n, (int) (outSeconds * kRate));
    for (int i = 0; i < in; ++i)
        x[(size_t) i] *= (float) (0.5 - 0.5 * std::cos (M_PI * i / in));
    for (int i = 0; i < out; ++i)
        x[(size_t) (n - 1 - i)] *= (float) (0.5 - 0.5 * std::cos (M_PI * i / out));
}
} // namespace detail

// Builds the material. Throws std::runtime_error naming a missing package.
inline Material makeMaterial (const Recipe& recipe)
{
    Material m;
    const auto cast = speakers();
    for (const auto& s : cast)
        m.speakerNames.push_back (s.name);
    std::vector<size_t> nextPrompt (cast.size(), 0);
    const auto seconds = [] (size_t frames) { return (double) frames / kRate; };

    std::vector<float> left, right; // the programme as it grows
    const auto place = [&] (const std::vector<float>& l, const std::vector<float>& r, size_t at)
    {
        if (left.size() < at + l.size())
        {
            left.resize (at + l.size(), 0.0f);
            right.resize (at + l.size(), 0.0f);
        }
        for (size_t i = 0; i < l.size(); ++i)
        {
            left[at + i] += l[i];
            right[at + i] += r[i];
        }
    };
    std::string gains;
    const auto addGain = [&] (double start, double end, double gainDb)
    {
        char line[96];
        std::snprintf (line, sizeof (line), "%.4f %.4f %.3f\n", start, end, gainDb);
        gains += line;
    };

    size_t at = 0;
    double gainFrom = 0.0; // where the next exact gain's span starts
    if (recipe.introSeconds > 0.0)
    {
        auto music = atRate (readAudio ("/usr/share/games/frozen-bubble/snd/frozen-mainzik-1p.ogg", "frozen-bubble-data"));
        Audio part;
        for (auto& c : music.channels)
        {
            c.resize ((size_t) (recipe.introSeconds * kRate));
            detail::fadeEdges (c, 0.0, 1.5);
            part.channels.push_back (c);
        }
        const double lufs = measure (part).integratedLufs;
        for (auto& c : part.channels)
            scale (c, recipe.introLufs - lufs);
        place (part.channels[0], part.channels[1], 0);
        m.music.push_back ({ 0.0, recipe.introSeconds, recipe.introLufs });
        at = part.channels[0].size() + (size_t) (0.8 * kRate);
        addGain (0.0, seconds (at) - 0.4, recipe.targetLufs - recipe.introLufs);
        gainFrom = seconds (at) - 0.4;
    }

    double pendingPause = 0.0; // the pause before the turn about to be placed
    for (size_t t = 0; t < recipe.turns.size(); ++t)
    {
        const auto& plan = recipe.turns[t];
        const auto& who = cast[(size_t) plan.speaker];
        const double lufs = recipe.speakerLufs[(size_t) plan.speaker];

        // Whole prompts until the turn is long enough, a short breath between them.
        std::vector<std::vector<float>> prompts;
        double length = 0.0;
        while (length < plan.seconds)
        {
            const auto& name = who.prompts[nextPrompt[(size_t) plan.speaker]++ % who.prompts.size()];
            auto voice = atRate (readAudio (who.folder + name + (who.gsm ? ".gsm" : ".wav"), who.package, who.gsm));
            prompts.push_back (voice.channels[0]);
            length += seconds (voice.channels[0].size()) + 0.5;
        }
        // Set to its level as one take: the prompts and the breaths between them.
        std::vector<float> take;
        std::vector<size_t> promptStarts;
        const size_t breath = (size_t) (0.5 * kRate);
        for (size_t p = 0; p < prompts.size(); ++p)
        {
            if (p > 0)
                take.resize (take.size() + breath, 0.0f);
            promptStarts.push_back (take.size());
            take.insert (take.end(), prompts[p].begin(), prompts[p].end());
        }
        const size_t movesAt = plan.movesOffMic && prompts.size() > 1 ? promptStarts[1] : take.size();
        {
            std::vector<float> onMic (take.begin(), take.begin() + (std::ptrdiff_t) movesAt);
            const double own = detail::stereoLufs (onMic);
            scale (take, lufs - own);
            for (size_t i = movesAt; i < take.size(); ++i)
                take[i] *= (float) std::pow (10.0, -8.0 / 20.0);
        }

        // The talker cutting in starts this far before the last one's end.
        const bool cutIn = t > 0 && recipe.turns[t - 1].after == Change::crossTalk;
        const size_t start = cutIn ? at - (size_t) (0.8 * kRate) : at;
        if (cutIn)
            m.turns.back().end = seconds (start);
        place (take, take, start);
        // The room around this microphone from half the pause before to half the one after.
        const double before = pendingPause / 2.0, after = plan.after == Change::crossTalk ? 0.0 : plan.pause / 2.0;
        const size_t toneStart = start - std::min (start, (size_t) (before * kRate));
        const size_t toneFrames = (start - toneStart) + take.size() + (size_t) (after * kRate);
        auto toneL = detail::roomTone (toneFrames, 17u + (std::uint32_t) t), toneR = detail::roomTone (toneFrames, 1017u + (std::uint32_t) t);
        {
            const double toneLufs = measure (Audio { kRate, { toneL, toneR } }).integratedLufs;
            scale (toneL, lufs - 40.0 - toneLufs);
            scale (toneR, lufs - 40.0 - toneLufs);
        }
        place (toneL, toneR, toneStart);

        const double turnStart = seconds (start), turnEnd = seconds (start + take.size());
        if (movesAt < take.size())
        {
            m.turns.push_back ({ plan.speaker, turnStart, seconds (start + movesAt - breath), lufs, false });
            m.turns.push_back ({ plan.speaker, seconds (start + movesAt), turnEnd, lufs - 8.0, true });
        }
        else
            m.turns.push_back ({ plan.speaker, turnStart, turnEnd, lufs, false });
        if (t > 0 && ! cutIn && recipe.turns[t - 1].after == Change::pause)
            m.pauses.push_back ({ seconds (at) - pendingPause, seconds (at), (int) m.turns.size() - (movesAt < take.size() ? 3 : 2),
                                  (int) m.turns.size() - (movesAt < take.size() ? 2 : 1) });

        // The exact gains: this turn's from where the last span ended to the middle of the pause after.
        at = start + take.size();
        const double spanEnd = plan.after == Change::crossTalk ? seconds (at) - 0.8 : seconds (at) + plan.pause / 2.0;
        if (movesAt < take.size())
        {
            const double move = seconds (start + movesAt) - 0.25;
            addGain (gainFrom, move, recipe.targetLufs - lufs);
            addGain (move, spanEnd, recipe.targetLufs - (lufs - 8.0));
        }
        else
            addGain (gainFrom, spanEnd, recipe.targetLufs - lufs);
        gainFrom = spanEnd;

        if (plan.after == Change::applause)
        {
            auto applause = atRate (readAudio ("/usr/share/games/frozen-bubble/snd/applause.ogg", "frozen-bubble-data"));
            auto clap = applause.channels[0];
            clap.resize (std::min (clap.size(), (size_t) (1.5 * kRate)));
            detail::fadeEdges (clap, 0.05, 0.3);
            scale (clap, lufs - 6.0 - detail::stereoLufs (clap));
            place (clap, clap, at + (size_t) (0.4 * kRate));
        }
        if (plan.after != Change::crossTalk)
            at += (size_t) (plan.pause * kRate);
        pendingPause = plan.after == Change::crossTalk ? 0.0 : plan.pause;
    }

    if (recipe.outroSeconds > 0.0)
    {
        auto music = atRate (readAudio ("/usr/share/games/frozen-bubble/snd/introzik.ogg", "frozen-bubble-data"));
        Audio part;
        for (auto& c : music.channels)
        {
            std::vector<float> piece (c.begin() + 20 * kRate, c.begin() + 20 * kRate + (std::ptrdiff_t) (recipe.outroSeconds * kRate));
            detail::fadeEdges (piece, 1.0, 2.0);
            part.channels.push_back (piece);
        }
        const double lufs = measure (part).integratedLufs;
        for (auto& c : part.channels)
            scale (c, recipe.outroLufs - lufs);
        place (part.channels[0], part.channels[1], at);
        m.music.push_back ({ seconds (at), seconds (at) + recipe.outroSeconds, recipe.outroLufs });
        addGain (gainFrom, seconds (at) + recipe.outroSeconds + 1.0, recipe.targetLufs - recipe.outroLufs);
        at += part.channels[0].size();
    }
    left.resize (std::max (left.size(), at + (size_t) kRate), 0.0f);
    right.resize (left.size(), 0.0f);
    m.programme.channels = { std::move (left), std::move (right) };
    m.exactGains = gains;
    return m;
}

//==============================================================================
// The figures of a levelled copy of the material against its truth. Each turn and music part is
// measured alone (libebur128) skipping its first second; gains are read from the K-weighted power
// of OUT over that of IN, block by block.
struct Quality
{
    double speakersSpreadLu = 0.0;   // the speakers' loudness (all their turns together), highest - lowest
    double turnsSpreadLu = 0.0;      // the turns', highest - lowest
    double worstTurnOffLu = 0.0;     // the turn furthest from the target, by how much (signed)
    double pausesLiftedDb = 0.0;     // the most a pause's gain rose over the gains of the speech either side
    double wobbleDb = 0.0;           // the largest of the turns' gain wobble: the median over 3 s windows of the range of its 400 ms gains
    std::vector<double> musicOffLu;  // each music part's loudness less its target
    std::vector<double> musicRangeLostLu; // each music part's loudness range, in less out
    double wholeLufs = 0.0;
    double truePeakDbtp = 0.0;
};

namespace detail
{
// Each 100 ms block's K-weighted power.
inline std::vector<double> blockPowers (const Audio& audio)
{
    speech::BlockPower power ((int) audio.channels.size(), audio.rate, audio.rate / 10);
    std::vector<const float*> p;
    for (const auto& c : audio.channels)
        p.push_back (c.data());
    std::vector<double> powers;
    power.process (p.data(), 0, audio.frames(), [&] (double x) { powers.push_back (x); });
    return powers;
}

inline double median (std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace detail

// With verbose, prints each turn's figures on stderr.
inline Quality judge (const Material& m, const Audio& out, double targetLufs, bool verbose = false)
{
    Quality q;
    const auto frame = [] (double s) { return (std::int64_t) std::llround (s * kRate); };
    const auto inPowers = detail::blockPowers (m.programme), outPowers = detail::blockPowers (out);
    const auto blocks = std::min (inPowers.size(), outPowers.size());
    // The gain of blocks [a, b) together, from their powers.
    const auto gainOver = [&] (size_t a, size_t b)
    {
        double pin = 0.0, pout = 0.0;
        for (size_t i = a; i < b && i < blocks; ++i)
        {
            pin += inPowers[i];
            pout += outPowers[i];
        }
        return pin > 0.0 && pout > 0.0 ? 10.0 * std::log10 (pout / pin) : 0.0;
    };
    const auto blockAt = [] (double s) { return (size_t) std::max (0.0, std::floor (s * 10.0)); };

    std::map<int, std::vector<float>> bySpeakerL, bySpeakerR;
    double lowest = 1e9, highest = -1e9, worst = 0.0;
    for (const auto& t : m.turns)
    {
        const auto a = frame (t.start + 1.0), z = frame (t.end);
        const double lufs = measure (out, a, z).integratedLufs;
        lowest = std::min (lowest, lufs);
        highest = std::max (highest, lufs);
        if (std::abs (lufs - targetLufs) > std::abs (worst))
            worst = lufs - targetLufs;
        for (auto i = a; i < z; ++i)
        {
            bySpeakerL[t.speaker].push_back (out.channels[0][(size_t) i]);
            bySpeakerR[t.speaker].push_back (out.channels[1][(size_t) i]);
        }

        // Wobble: the gain of each 400 ms block of voice (over 20 LU under the turn's input level
        // it is a gap between words), the range of those in each 3 s window.
        std::vector<double> ranges;
        const size_t first = blockAt (t.start + 1.0), last = blockAt (t.end);
        for (size_t w = first; w + 30 <= last; w += 5)
        {
            std::vector<double> g;
            for (size_t b = w; b + 4 <= w + 30; ++b)
            {
                double pin = 0.0;
                for (size_t i = b; i < b + 4; ++i)
                    pin += inPowers[i];
                if (-0.691 + 10.0 * std::log10 (pin / 4.0 + 1e-30) >= t.lufs - 20.0)
                    g.push_back (gainOver (b, b + 4));
            }
            // From the 10th to the 90th percentile: the limiter's dips on the loudest syllables
            // are the ceiling's work, not the leveller's.
            if (g.size() >= 5)
            {
                std::sort (g.begin(), g.end());
                ranges.push_back (g[(size_t) std::lround (0.9 * (double) (g.size() - 1))] - g[(size_t) std::lround (0.1 * (double) (g.size() - 1))]);
            }
        }
        q.wobbleDb = std::max (q.wobbleDb, detail::median (ranges));
        if (verbose)
            std::fprintf (stderr, "turn %6.1f-%6.1f speaker %d%s: %6.1f LUFS, wobble %.2f dB\n", t.start, t.end, t.speaker,
                          t.offMic ? " off mic" : "", lufs, detail::median (ranges));
    }
    q.turnsSpreadLu = highest - lowest;
    q.worstTurnOffLu = worst;
    double lo = 1e9, hi = -1e9;
    for (auto& [speaker, samples] : bySpeakerL)
    {
        const double lufs = measure (Audio { kRate, { samples, bySpeakerR[speaker] } }).integratedLufs;
        lo = std::min (lo, lufs);
        hi = std::max (hi, lufs);
    }
    q.speakersSpreadLu = hi - lo;

    // Pauses: each 100 ms block inside (100 ms clear of its edges) against the speech either
    // side, each taken over its 2 s nearest the pause.
    q.pausesLiftedDb = -1e9;
    for (const auto& p : m.pauses)
    {
        const auto& before = m.turns[(size_t) p.before];
        const auto& after = m.turns[(size_t) p.after];
        const double gainBefore = gainOver (blockAt (std::max (before.start, before.end - 2.0)), blockAt (before.end));
        const double gainAfter = gainOver (blockAt (after.start), blockAt (std::min (after.end, after.start + 2.0)));
        for (size_t b = blockAt (p.start) + 1; b + 1 < blockAt (p.end); ++b)
        {
            q.pausesLiftedDb = std::max (q.pausesLiftedDb, gainOver (b, b + 1) - std::max (gainBefore, gainAfter));
            if (verbose && gainOver (b, b + 1) - std::max (gainBefore, gainAfter) > 0.5)
                std::fprintf (stderr, "pause %.1f-%.1f: block %.1f lifted %.1f dB\n", p.start, p.end, (double) b * 0.1,
                              gainOver (b, b + 1) - std::max (gainBefore, gainAfter));
        }
    }

    for (const auto& part : m.music)
    {
        const auto in = measure (m.programme, frame (part.start + 1.0), frame (part.end));
        const auto o = measure (out, frame (part.start + 1.0), frame (part.end));
        q.musicOffLu.push_back (o.integratedLufs - targetLufs);
        q.musicRangeLostLu.push_back (in.rangeLu - o.rangeLu);
    }
    const auto whole = measure (out);
    q.wholeLufs = whole.integratedLufs;
    q.truePeakDbtp = whole.truePeakDbtp;
    return q;
}
} // namespace kz::bench
