#include "level/LevelPlan.h"

#include "speech/DialogueLoudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kz::level
{
namespace
{
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// How the plan reads a programme, in 100 ms blocks.
constexpr int kGatingBlocks = 4;        // 400 ms
constexpr int kShortTermBlocks = 30;    // 3 s: the loudness range's short-term loudness
constexpr int kSlowBlocks = 50;         // ±5 s: the music's slow loudness
constexpr int kLeastMusicBlocks = 40;   // non-speech shorter than 4 s is a pause, laughter, a jingle
constexpr int kLeastSplitBlocks = 20;   // a stretch of fewer blocks of speech is short
constexpr double kSplitLu = 5.0;        // a change of level inside an utterance is at least this large
constexpr int kCutInBlocks = 10;       // where a talker cuts in, the lower gain holds this much longer
constexpr double kChangeCost = 25.0;    // LU² s: what a change of level between stretches must explain
constexpr double kSameTalkerShortLu = 5.0; // a stretch of under 2 s this close to a neighbour's level joins it
constexpr double kMusicOverSpeechLu = -20.0; // non-speech this close to the speech beside it is music, not room tone
constexpr double kVoicedLu = -20.0;     // a block this close to its stretch's loudness is voiced
constexpr double kEdgeSeconds = 0.05;   // kept clear of a voice's first and last block by a move
constexpr double kShortestMoveSeconds = 0.05;
constexpr double kLongestPauseMoveSeconds = 1.0; // a move in a long pause takes this, then the gain holds
constexpr double kMusicMoveSeconds = 1.0;        // a move into or out of music takes at least this

double loudnessOf (double power) { return power > 0.0 ? -0.691 + 10.0 * std::log10 (power) : kMinusInfinity; }

// One part of the plan: a speech stretch holding a gain, or a music part whose gain moves slowly.
struct Part
{
    SegmentKind kind = SegmentKind::speech;
    int first = 0, end = 0; // blocks [first, end): from its first voiced (or sounding) block on
    bool splitBefore = false; // begins where a change of level was found inside speech (no pause)
    double lufs = kMinusInfinity;
    std::vector<double> gainsDb; // one per block; a speech stretch holds one value
};

class Planner
{
public:
    Planner (const LevelAnalysis& a, const LevelSettings& s) : analysis (a), settings (s), blocks ((int) a.blockPowers.size())
    {
        gating.assign ((size_t) blocks, 0.0);
        for (int b = kGatingBlocks - 1; b < blocks; ++b)
        {
            double sum = 0.0;
            for (int i = b + 1 - kGatingBlocks; i <= b; ++i)
                sum += analysis.blockPowers[(size_t) i];
            gating[(size_t) b] = sum / kGatingBlocks;
        }
    }

    LevelPlan plan()
    {
        LevelPlan result;
        if (blocks < kGatingBlocks || analysis.frames < (std::int64_t) kGatingBlocks * analysis.blockFrames)
            return flat ("shorter than one 400 ms gating block: the plan keeps 0 dB");
        if (! std::isfinite (speech::gatedByFlags (analysis.blockPowers, analysis.speech).integratedLufs))
            return flat ("silent (no block above the -70 LUFS gate): the plan keeps 0 dB");

        findParts();
        if (parts.empty())
            return flat ("nothing to level: the plan keeps 0 dB");
        bool anySpeech = false;
        for (const auto& p : parts)
            anySpeech = anySpeech || p.kind == SegmentKind::speech;
        if (! anySpeech)
            result.notes.push_back ("no speech found: levelled as music");

        // The whole to the target: every gain moves by what the plan's own reckoning of the output
        // misses, until it misses by less than 0.01 LU (the bounds may hold some gains back).
        double shift = 0.0;
        for (int round = 0; round < 6; ++round)
        {
            build();
            const double expected = expectedLufs();
            shift = std::isfinite (expected) ? settings.targetLufs - expected : 0.0;
            result.expectedLufs = expected;
            if (std::abs (shift) < 0.01)
                break;
            for (auto& p : parts)
                for (auto& g : p.gainsDb)
                    g = bounded (g + shift);
        }
        result.shiftDb = shift;
        for (const auto& p : parts)
        {
            const double wanted = settings.targetLufs + (p.kind == SegmentKind::music ? settings.musicOffsetLu : 0.0) - p.lufs;
            if (std::isfinite (wanted) && std::abs (wanted) > settings.maxCorrectionDb + 1e-9)
            {
                char text[200];
                std::snprintf (text, sizeof (text), "the %s at %.1f s (%.1f LUFS) wants %+.1f dB and takes the largest correction, %+.1f dB",
                               segmentKindName (p.kind), p.first * analysis.blockFrames / analysis.sampleRate, p.lufs, wanted,
                               std::copysign (settings.maxCorrectionDb, wanted));
                result.notes.push_back (text);
            }
        }
        result.curve = kz::GainCurve (points);
        result.segments = segments (result.curve);
        return result;
    }

private:
    LevelPlan flat (const std::string& note) const
    {
        LevelPlan result;
        result.notes.push_back (note);
        LevelSegment whole;
        whole.endSeconds = (double) analysis.frames / analysis.sampleRate;
        whole.kind = SegmentKind::pause;
        whole.inputLufs = blocks >= kGatingBlocks ? speech::gatedByFlags (analysis.blockPowers, analysis.speech).integratedLufs : kMinusInfinity;
        result.segments.push_back (whole);
        result.expectedLufs = whole.inputLufs;
        return result;
    }

    double bounded (double gainDb) const { return std::clamp (gainDb, -settings.maxCorrectionDb, settings.maxCorrectionDb); }
    bool isSpeech (int b) const { return b >= 0 && b < (int) analysis.speech.size() && analysis.speech[(size_t) b]; }
    double blockLufs (int b) const { return loudnessOf (analysis.blockPowers[(size_t) b]); }

    // BS.1770's gated loudness of the gating blocks ending in [first, end), those flagged as speech
    // only when speechOnly.
    double gatedLufs (int first, int end, bool speechOnly) const
    {
        speech::GatedLoudness meter;
        for (int b = std::max (first, kGatingBlocks - 1); b < end; ++b)
            if (! speechOnly || isSpeech (b))
                meter.add (gating[(size_t) b]);
        return meter.integratedLufs();
    }

    struct Run
    {
        int first, last; // flagged blocks, inclusive
    };

    // Runs of speech flags: utterances between pauses (the detector's hangover bridges the gaps
    // between words).
    std::vector<Run> speechRuns() const
    {
        std::vector<Run> runs;
        for (int b = 0; b < blocks; ++b)
            if (isSpeech (b) && (b == 0 || ! isSpeech (b - 1)))
            {
                int last = b;
                while (last + 1 < blocks && isSpeech (last + 1))
                    ++last;
                runs.push_back ({ b, last });
                b = last;
            }
        return runs;
    }

    // Whether the sound between two runs (blocks [first, end)) is music rather than a pause: long
    // enough, and near the speech beside it in loudness.
    bool isMusic (int first, int end, double besideLufs) const
    {
        if (end - first < kLeastMusicBlocks)
            return false;
        const double lufs = gatedLufs (first + kGatingBlocks - 1, end, false);
        return std::isfinite (lufs) && (! std::isfinite (besideLufs) || lufs > besideLufs + kMusicOverSpeechLu);
    }

    // A music part from the sound in blocks [first, end): from its first to its last block near
    // its own loudness (quiet edges are pauses), at least `least` blocks long.
    void addMusic (int first, int end, int least)
    {
        const double lufs = gatedLufs (first + kGatingBlocks - 1, end, false);
        int a = std::max (0, first), z = std::min (blocks, end);
        while (a < z && ! (blockLufs (a) > lufs - 25.0))
            ++a;
        while (z > a && ! (blockLufs (z - 1) > lufs - 25.0))
            --z;
        if (z - a < least)
            return;
        Part p;
        p.kind = SegmentKind::music;
        p.first = a;
        p.end = z;
        p.lufs = gatedLufs (a + kGatingBlocks - 1, z, false);
        p.gainsDb = musicGains (a, z, p.lufs);
        parts.push_back (std::move (p));
    }

    // A piece of speech the stretches are made of: an utterance (a run of speech flags), or the
    // part of one before or after a change of level inside it (a talker cutting in, no pause).
    struct Unit
    {
        int first = 0, end = 0;  // blocks [first, end)
        bool splitBefore = false; // begins at a change found inside an utterance
        double seconds = 0.0, lufs = kMinusInfinity; // its speech, and the speech's gated loudness
    };

    // Splits a run where its level changes by kSplitLu or more for 3 s on either side: the largest
    // change of the mean power of 3 s against 3 s, placed then where a step best fits the blocks'
    // loudness (in dB) around it.
    void splitRun (int first, int end, bool splitBefore, std::vector<Unit>& into) const
    {
        constexpr int window = 30;
        int best = -1;
        double bestLu = 0.0;
        std::vector<double> sum ((size_t) (end - first) + 1, 0.0);
        for (int b = first; b < end; ++b)
            sum[(size_t) (b - first) + 1] = sum[(size_t) (b - first)] + analysis.blockPowers[(size_t) b];
        if (end - first >= 2 * window)
        {
            for (int t = first + window; t + window <= end; ++t)
            {
                const double before = (sum[(size_t) (t - first)] - sum[(size_t) (t - window - first)]) / window;
                const double after = (sum[(size_t) (t + window - first)] - sum[(size_t) (t - first)]) / window;
                if (before > 0.0 && after > 0.0 && std::abs (10.0 * std::log10 (after / before)) > bestLu)
                {
                    bestLu = std::abs (10.0 * std::log10 (after / before));
                    best = t;
                }
            }
        }
        if (best < 0 || bestLu < kSplitLu)
        {
            Unit u;
            u.first = first;
            u.end = end;
            u.splitBefore = splitBefore;
            into.push_back (u);
            return;
        }
        const int step = bestStep (std::max (first + 10, best - 20), std::min (end - 10, best + 20), std::max (first, best - window),
                                   std::min (end, best + window));
        // Where one talker cuts in on another, the two voices overlap and the louder one's words
        // trail off under the other: the lower gain holds a second longer on its side, so that no
        // word of the louder talker is lifted.
        const double before = (sum[(size_t) (step - first)] - sum[(size_t) (std::max (first, step - window) - first)]);
        const double after = (sum[(size_t) (std::min (end, step + window) - first)] - sum[(size_t) (step - first)]);
        const int at = std::clamp (after < before ? step + kCutInBlocks : step - kCutInBlocks, first + 10, end - 10);
        splitRun (first, at, splitBefore, into);
        splitRun (at, end, true, into);
    }

    // The block in [lowest, highest] where a step between two levels best fits the loudness of the
    // voiced blocks of [from, to) (least squares in dB).
    int bestStep (int lowest, int highest, int from, int to) const
    {
        double loudest = kMinusInfinity;
        for (int b = from; b < to; ++b)
            loudest = std::max (loudest, blockLufs (b));
        std::vector<double> level;
        std::vector<int> block;
        for (int b = from; b < to; ++b)
            if (blockLufs (b) > loudest - 30.0)
            {
                level.push_back (blockLufs (b));
                block.push_back (b);
            }
        int best = (lowest + highest) / 2;
        double leastError = std::numeric_limits<double>::infinity();
        for (int t = lowest; t <= highest; ++t)
        {
            double sum[2] = { 0.0, 0.0 }, squares[2] = { 0.0, 0.0 };
            int n[2] = { 0, 0 };
            for (size_t i = 0; i < level.size(); ++i)
            {
                const int side = block[i] < t ? 0 : 1;
                sum[side] += level[i];
                squares[side] += level[i] * level[i];
                ++n[side];
            }
            if (n[0] < 5 || n[1] < 5)
                continue;
            const double error = squares[0] - sum[0] * sum[0] / n[0] + squares[1] - sum[1] * sum[1] / n[1];
            if (error < leastError)
            {
                leastError = error;
                best = t;
            }
        }
        return best;
    }

    // The speech of runs [firstRun, endRun) (no music among them) as stretches of one level: the
    // partition of its units that makes least the squared distance (weighted by seconds of speech)
    // of each unit's loudness from its stretch's, plus kChangeCost for each change: a change is
    // found where the level moves by a few LU for some seconds, not where one sentence is louder.
    void addStretches (const std::vector<Run>& runs, size_t firstRun, size_t endRun)
    {
        std::vector<Unit> units;
        for (size_t r = firstRun; r < endRun; ++r)
            splitRun (runs[r].first, runs[r].last + 1, false, units);
        for (auto& u : units)
        {
            u.lufs = gatedLufs (u.first, u.end, true);
            for (int b = u.first; b < u.end; ++b)
                u.seconds += isSpeech (b) ? 0.1 : 0.0;
            if (! std::isfinite (u.lufs))
                u.seconds = 0.0;
        }
        const size_t n = units.size();
        std::vector<double> w (n + 1, 0.0), wx (n + 1, 0.0), wxx (n + 1, 0.0);
        for (size_t i = 0; i < n; ++i)
        {
            const double x = std::isfinite (units[i].lufs) ? units[i].lufs : 0.0;
            w[i + 1] = w[i] + units[i].seconds;
            wx[i + 1] = wx[i] + units[i].seconds * x;
            wxx[i + 1] = wxx[i] + units[i].seconds * x * x;
        }
        const auto spread = [&] (size_t a, size_t z)
        {
            const double weight = w[z] - w[a];
            return weight > 0.0 ? (wxx[z] - wxx[a]) - (wx[z] - wx[a]) * (wx[z] - wx[a]) / weight : 0.0;
        };
        // cost[j]: the best partition of units [0, j); from[j]: where its last stretch begins. A
        // change inside an utterance costs nothing more: it was found with a larger step.
        std::vector<double> cost (n + 1, std::numeric_limits<double>::infinity());
        std::vector<size_t> from (n + 1, 0);
        cost[0] = 0.0;
        // A unit that begins at a change inside an utterance begins a stretch: a stretch ending
        // with unit j - 1 begins at the last such unit or after it.
        std::vector<size_t> lastSplit (n, 0);
        for (size_t k = 0; k < n; ++k)
            lastSplit[k] = units[k].splitBefore ? k : (k > 0 ? lastSplit[k - 1] : 0);
        for (size_t j = 1; j <= n; ++j)
            for (size_t i = lastSplit[j - 1]; i < j; ++i)
            {
                const double c = cost[i] + spread (i, j) + (i > 0 && ! units[i].splitBefore ? kChangeCost : 0.0);
                if (c < cost[j])
                {
                    cost[j] = c;
                    from[j] = i;
                }
            }
        std::vector<Part> stretches;
        for (size_t j = n; j > 0; j = from[j])
        {
            Part p;
            p.kind = SegmentKind::speech;
            p.first = units[from[j]].first;
            p.end = units[j - 1].end;
            p.splitBefore = units[from[j]].splitBefore;
            stretches.push_back (p);
        }
        parts.insert (parts.end(), stretches.rbegin(), stretches.rend());
    }

    void findParts()
    {
        const auto runs = speechRuns();
        if (runs.empty())
        {
            addMusic (0, blocks, kGatingBlocks); // no speech: the whole is music, however short
            return;
        }
        const auto runLufs = [&] (size_t r) { return gatedLufs (runs[r].first, runs[r].last + 1, true); };

        // Speech between music parts; the flags come up to 400 ms after a voice begins, so the
        // sound before a run is taken up to that far before it.
        constexpr int lag = 4;
        size_t sectionStart = 0;
        if (isMusic (0, runs[0].first - lag, runLufs (0)))
            addMusic (0, runs[0].first - lag, kLeastMusicBlocks);
        for (size_t r = 1; r <= runs.size(); ++r)
        {
            const int gapStart = runs[r - 1].last + 1, gapEnd = r < runs.size() ? runs[r].first - lag : blocks;
            const double beside = std::max (runLufs (r - 1), r < runs.size() ? runLufs (r) : kMinusInfinity);
            const bool music = isMusic (gapStart, gapEnd, beside);
            if (music || r == runs.size())
            {
                addStretches (runs, sectionStart, r);
                sectionStart = r;
            }
            if (music)
                addMusic (gapStart, gapEnd, kLeastMusicBlocks);
        }

        std::stable_sort (parts.begin(), parts.end(), [] (const Part& x, const Part& y) { return x.first < y.first; });
        for (auto& p : parts)
            if (p.kind == SegmentKind::speech)
                setStretchGain (p);
        mergeShortStretches();
        placeVoicedEdges();
    }

    void setStretchGain (Part& p) const
    {
        p.lufs = gatedLufs (p.first, p.end, true);
        p.gainsDb.assign (1, std::isfinite (p.lufs) ? bounded (settings.targetLufs - p.lufs) : 0.0);
    }

    // A stretch of under 2 s of speech whose level is near a neighbour's joins it: a word or two
    // does not earn a gain of its own.
    void mergeShortStretches()
    {
        for (size_t i = 0; i < parts.size();)
        {
            auto& p = parts[i];
            const bool shortSpeech = p.kind == SegmentKind::speech && p.end - p.first < kLeastSplitBlocks;
            int into = -1;
            double closest = kSameTalkerShortLu;
            for (const int j : { (int) i - 1, (int) i + 1 })
                if (shortSpeech && j >= 0 && j < (int) parts.size() && parts[(size_t) j].kind == SegmentKind::speech
                    && std::abs (parts[(size_t) j].lufs - p.lufs) <= closest)
                {
                    closest = std::abs (parts[(size_t) j].lufs - p.lufs);
                    into = j;
                }
            if (into < 0)
            {
                ++i;
                continue;
            }
            auto& q = parts[(size_t) into];
            q.first = std::min (q.first, p.first);
            q.end = std::max (q.end, p.end);
            q.splitBefore = into < (int) i ? q.splitBefore : p.splitBefore;
            setStretchGain (q);
            parts.erase (parts.begin() + (std::ptrdiff_t) i);
            i = 0;
        }
    }

    // Where each stretch's voice begins and ends: the flags come up to 400 ms late and stay on
    // 300 ms after the voice, so the edges are found in the blocks' own loudness.
    void placeVoicedEdges()
    {
        for (size_t i = 0; i < parts.size(); ++i)
        {
            auto& p = parts[i];
            if (p.kind != SegmentKind::speech)
                continue;
            const int lowest = i > 0 ? parts[i - 1].end : 0;
            const double voiced = p.lufs + kVoicedLu;
            if (! p.splitBefore)
            {
                int first = p.first + 2;
                for (int b = std::max (lowest, p.first - 4); b <= p.first + 2 && b < blocks; ++b)
                    if (blockLufs (b) > voiced)
                    {
                        first = b;
                        break;
                    }
                p.first = std::clamp (first, lowest, std::max (lowest, p.end - 1));
            }
            const bool splitAfter = i + 1 < parts.size() && parts[i + 1].splitBefore;
            if (! splitAfter)
            {
                int last = p.end - 1;
                while (last > p.first && last > p.end - 1 - 5 && ! (blockLufs (last) > voiced))
                    --last;
                p.end = last + 1;
            }
        }
    }

    // A music part's gain per block: towards its target by its integrated loudness, and a share of
    // its slow swings (over ±5 s) taken out, as much as keeps its loudness range within what it may lose.
    std::vector<double> musicGains (int first, int end, double lufs) const
    {
        const int n = end - first;
        const double target = settings.targetLufs + settings.musicOffsetLu;
        std::vector<double> sum ((size_t) n + 1, 0.0);
        for (int i = 0; i < n; ++i)
            sum[(size_t) i + 1] = sum[(size_t) i] + analysis.blockPowers[(size_t) (first + i)];
        const auto meanLufs = [&] (int a, int z) { return loudnessOf ((sum[(size_t) z] - sum[(size_t) a]) / std::max (1, z - a)); };

        std::vector<double> swing ((size_t) n, 0.0), shortTerm;
        for (int i = 0; i < n; ++i)
        {
            const double slow = meanLufs (std::max (0, i - kSlowBlocks), std::min (n, i + kSlowBlocks + 1));
            swing[(size_t) i] = std::isfinite (slow) ? std::clamp (slow - lufs, -10.0, 10.0) : 0.0;
        }
        const auto rangeWith = [&] (double share)
        {
            std::vector<double> loudness;
            for (int i = kShortTermBlocks; i <= n; ++i)
            {
                const double st = meanLufs (i - kShortTermBlocks, i) - share * swing[(size_t) (i - kShortTermBlocks / 2)];
                if (std::isfinite (st))
                    loudness.push_back (st);
            }
            return loudnessRange (loudness);
        };
        const double range = rangeWith (0.0);
        double share = 0.0;
        for (double s : { 0.6, 0.45, 0.3, 0.15 })
            if (range - rangeWith (s) <= settings.musicRangeReductionLu)
            {
                share = s;
                break;
            }

        std::vector<double> gains ((size_t) n);
        for (int i = 0; i < n; ++i)
            gains[(size_t) i] = target - lufs - share * swing[(size_t) i];
        // The part's own loudness lands on its target with these gains.
        speech::GatedLoudness meter;
        for (int i = kGatingBlocks - 1; i < n; ++i)
        {
            double power = 0.0;
            for (int j = i + 1 - kGatingBlocks; j <= i; ++j)
                power += analysis.blockPowers[(size_t) (first + j)] * std::pow (10.0, gains[(size_t) j] / 10.0);
            meter.add (power / kGatingBlocks);
        }
        const double landed = meter.integratedLufs();
        const double correction = std::isfinite (landed) ? target - landed : 0.0;
        for (auto& g : gains)
            g = bounded (g + correction);
        return gains;
    }

    // EBU Tech 3342's loudness range of short-term loudness values: those over -70 LUFS and over
    // 20 LU under their mean, from the 10th to the 95th percentile.
    static double loudnessRange (std::vector<double> values)
    {
        double power = 0.0;
        int n = 0;
        for (double v : values)
            if (v > -70.0)
            {
                power += std::pow (10.0, v / 10.0);
                ++n;
            }
        if (n == 0)
            return 0.0;
        const double gate = 10.0 * std::log10 (power / n) - 20.0;
        std::vector<double> kept;
        for (double v : values)
            if (v > -70.0 && v > gate)
                kept.push_back (v);
        if (kept.size() < 2)
            return 0.0;
        std::sort (kept.begin(), kept.end());
        const auto at = [&] (double q) { return kept[(size_t) std::lround (q * (double) (kept.size() - 1))]; };
        return at (0.95) - at (0.10);
    }

    std::int64_t frameOf (int block) const { return (std::int64_t) block * analysis.blockFrames; }
    std::int64_t framesOf (double seconds) const { return (std::int64_t) std::llround (seconds * analysis.sampleRate); }

    // The curve from the parts' gains: each part's own points, and between parts a move placed in
    // the pause before the second, as long as the rate bound asks (and up to a second in a long
    // pause), ending kEdgeSeconds before its voice; a pause too short for the move lets it reach
    // back into the part before, so that the gain is right from the first syllable.
    void build()
    {
        points.clear();
        std::vector<std::vector<kz::GainCurve::Point>> own;
        for (const auto& p : parts)
        {
            std::vector<kz::GainCurve::Point> pts;
            if (p.kind == SegmentKind::speech)
            {
                pts.push_back ({ frameOf (p.first), (float) p.gainsDb[0] });
                pts.push_back ({ frameOf (p.end), (float) p.gainsDb[0] });
            }
            else
            {
                // A point a second, at the centre of its block.
                const int n = p.end - p.first;
                for (int i = 0; i < n; i += 10)
                    pts.push_back ({ frameOf (p.first + i) + analysis.blockFrames / 2, (float) p.gainsDb[(size_t) i] });
                pts.push_back ({ frameOf (p.end), (float) p.gainsDb.back() });
                pts.front().frame = frameOf (p.first);
            }
            own.push_back (std::move (pts));
        }

        for (size_t i = 0; i + 1 < own.size(); ++i)
        {
            auto& a = own[i];
            auto& b = own[i + 1];
            const std::int64_t gapStart = a.back().frame, gapEnd = b.front().frame;
            const double from = a.back().gainDb, to = b.front().gainDb;
            const double move = std::abs (to - from);
            const bool music = parts[i].kind == SegmentKind::music || parts[i + 1].kind == SegmentKind::music;
            const std::int64_t needed = std::max (framesOf (move / settings.maxRateDbPerSecond), framesOf (kShortestMoveSeconds));
            const std::int64_t gap = std::max<std::int64_t> (0, gapEnd - gapStart);
            const std::int64_t edge = std::min (framesOf (kEdgeSeconds), gap / 4);
            const std::int64_t room = gap - 2 * edge;
            // Where the pause is too short for the move (or there is none), the lower gain holds
            // into it and the move reaches past the pause on the side of the higher gain, the
            // quieter sound: no syllable of the louder one is ever lifted.
            const std::int64_t longest = framesOf (music ? kMusicMoveSeconds : kLongestPauseMoveSeconds);
            std::int64_t rampEnd = gapEnd - edge, rampStart = rampEnd - std::min (room, std::max (needed, longest));
            if (room < needed || parts[i + 1].splitBefore)
            {
                const std::int64_t length = music ? std::max (needed, longest) : needed;
                if (to > from)
                {
                    rampStart = gapStart + edge;
                    rampEnd = rampStart + length;
                }
                else
                {
                    rampEnd = gapEnd - edge;
                    rampStart = rampEnd - length;
                }
            }
            rampStart = std::max (rampStart, a.front().frame);
            rampEnd = std::max (rampStart, std::min (rampEnd, b.back().frame));
            if (move < 1e-4)
                continue; // the gain holds across
            // The first part's points up to the move, the second's from its end.
            const float atStart = gainOf (a, rampStart);
            const float atEnd = gainOf (b, rampEnd);
            while (a.size() > 1 && a.back().frame >= rampStart)
                a.pop_back();
            if (! a.empty() && a.back().frame >= rampStart)
                a.clear();
            a.push_back ({ rampStart, atStart });
            while (! b.empty() && b.front().frame <= rampEnd)
                b.erase (b.begin());
            b.insert (b.begin(), { rampEnd, atEnd });
        }
        for (const auto& pts : own)
            for (const auto& p : pts)
                if (points.empty() || p.frame >= points.back().frame)
                    points.push_back (p);
    }

    static float gainOf (const std::vector<kz::GainCurve::Point>& pts, std::int64_t frame)
    {
        return kz::GainCurve (pts).gainDbAt (frame);
    }

    // The output's loudness the curve leads to, from the blocks' powers times the curve's power
    // gain over each block; where peaks are known, a block the curve lifts over the ceiling loses
    // what the limiter takes (its power brought down by the overshoot).
    double expectedLufs() const
    {
        const kz::GainCurve curve (points);
        const double ceiling = std::pow (10.0, settings.ceilingDb / 20.0);
        std::vector<double> powers ((size_t) blocks);
        for (int b = 0; b < blocks; ++b)
        {
            double factor = 0.0, highest = 0.0;
            for (int k = 0; k < 4; ++k)
            {
                const double g = std::pow (10.0, curve.gainDbAt (frameOf (b) + (2 * k + 1) * analysis.blockFrames / 8) / 20.0);
                factor += g * g / 4.0;
                highest = std::max (highest, g);
            }
            double power = analysis.blockPowers[(size_t) b] * factor;
            if ((size_t) b < analysis.blockPeaks.size())
            {
                const double peak = analysis.blockPeaks[(size_t) b] * highest;
                if (peak > ceiling)
                    power *= std::pow (ceiling / peak, 2.0 * kLimiterShare);
            }
            powers[(size_t) b] = power;
        }
        const auto r = speech::gatedByFlags (powers, analysis.speech);
        return settings.anchorOnSpeech && std::isfinite (r.dialogueLufs) ? r.dialogueLufs : r.integratedLufs;
    }

    // The share of a block's overshoot the limiter takes from its power: it holds the peaks, which
    // are a part of the block only.
    static constexpr double kLimiterShare = 0.5;

    std::vector<LevelSegment> segments (const kz::GainCurve& curve) const
    {
        std::vector<LevelSegment> list;
        const double blockSeconds = analysis.blockFrames / analysis.sampleRate;
        const double total = (double) analysis.frames / analysis.sampleRate;
        const auto add = [&] (SegmentKind kind, double start, double end, double lufs)
        {
            end = std::min (end, total);
            if (end - start < 1e-9)
                return;
            LevelSegment s;
            s.kind = kind;
            s.startSeconds = start;
            s.endSeconds = end;
            s.inputLufs = lufs;
            const auto at = [&] (double t) { return (double) curve.gainDbAt ((std::int64_t) std::llround (t * analysis.sampleRate)); };
            s.startGainDb = at (start);
            s.endGainDb = at (end - 1.0 / analysis.sampleRate);
            double sum = 0.0;
            constexpr int steps = 32;
            for (int k = 0; k < steps; ++k)
                sum += at (start + (end - start) * (k + 0.5) / steps);
            s.gainDb = sum / steps;
            list.push_back (s);
        };
        double last = 0.0;
        for (const auto& p : parts)
        {
            const double start = p.first * blockSeconds;
            if (start > last)
                add (SegmentKind::pause, last, start, kMinusInfinity);
            add (p.kind, start, p.end * blockSeconds, p.lufs);
            last = p.end * blockSeconds;
        }
        if (total > last)
            add (SegmentKind::pause, last, total, kMinusInfinity);
        return list;
    }

    const LevelAnalysis& analysis;
    const LevelSettings settings;
    const int blocks;
    std::vector<double> gating; // each block's 400 ms gating block's power (0 for the first three)
    std::vector<Part> parts;
    std::vector<kz::GainCurve::Point> points;
};
} // namespace

const char* segmentKindName (SegmentKind kind)
{
    switch (kind)
    {
        case SegmentKind::speech: return "speech";
        case SegmentKind::music: return "music";
        case SegmentKind::pause: return "pause";
    }
    return "pause";
}

LevelPlan planLevels (const LevelAnalysis& analysis, const LevelSettings& settings)
{
    return Planner (analysis, settings).plan();
}
} // namespace kz::level
