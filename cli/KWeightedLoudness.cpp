/*
 * Measures loudness from interleaved float audio by K-weighting each channel through a shelf and a
 * high-pass and summing the weighted squares. The audio is cut into 100 ms segments whose sums go
 * into a ring, from which overlapping 400 ms and 3 s blocks are averaged as they complete. Blocks
 * under the absolute gate are dropped at once, while the relative gates wait for the final
 * queries, since they depend on the mean of all kept blocks. Filter states and partial sums carry
 * over between calls, so audio may arrive in pieces of any size, but in order. A last segment that
 * is not full counts towards no block.
 */
#include "cli/KWeightedLoudness.h"

#include "speech/DialogueLoudness.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
    #include <emmintrin.h>
    #define KZ_K_WEIGHTED_SSE2 1
#endif

namespace kz::cli
{
namespace
{
// BS.1770's absolute gate, -70 LUFS, as a mean square; its relative gates, 10 LU for the
// integrated loudness and 20 LU for the range.
const double kAbsoluteGate = std::pow (10.0, (-70.0 + 0.691) / 10.0);
// Gates are compared as powers, not decibels: a tenth of the mean is 10 LU under it, a hundredth
// is 20 LU.
constexpr double kRelativeGate = 0.1, kRangeGate = 0.01;
// Counted in 100 ms segments: 3 s short-term blocks taken every second, and 400 ms gating blocks
// taken at every segment.
constexpr int kShortTermSegments = 30, kShortTermHop = 10, kGatingSegments = 4;

double loudnessOf (double meanSquare) { return 10.0 * std::log10 (meanSquare) - 0.691; }

// A biquad's coefficients and its two states, laid out as the loops take them.
enum Term
{
    b0,
    b1,
    b2,
    a1,
    a2
};
} // namespace

// The number of weights is also the channel count, and so the stride of the interleaved frames.
// The segment length is an integer division: 11025 Hz gives 11030 / 10 = 1103 frames. A reading of
// 0 or less turns readings off.
KWeightedLoudness::KWeightedLoudness (const std::vector<double>& channelWeights, double sampleRate, bool range, int reading)
    : channels ((int) channelWeights.size()),
      weights (channelWeights),
      keepRange (range),
      // libebur128 counts 100 ms as (rate + 5) / 10 frames.
      segmentFrames ((int) ((std::lround (sampleRate) + 5) / 10)),
      readingFrames (reading),
      toSegmentEnd (segmentFrames),
      toReadingEnd (reading > 0 ? reading : 1),
      segments (kShortTermSegments, 0.0)
{
    const speech::Bs1770Weighting k (std::lround (sampleRate));
    shelf = { k.shelf.b0, k.shelf.b1, k.shelf.b2, k.shelf.a1, k.shelf.a2 };
    highPass = { k.highPass.b0, k.highPass.b1, k.highPass.b2, k.highPass.a1, k.highPass.a2 };
    // Each channel's states after the coefficients: shelf s1, s2, high-pass s1, s2.
    shelf.resize (5 + 2 * (size_t) channels, 0.0);
    highPass.resize (5 + 2 * (size_t) channels, 0.0);
}

// Pass readings on every call or on none: readingSum grows either way, but toReadingEnd counts
// down only while readings are taken.
void KWeightedLoudness::addInterleaved (const float* frames, int n, std::vector<double>* readings)
{
    const bool reading = readings != nullptr && readingFrames > 0;
    while (n > 0)
    {
        // A run never crosses a segment or reading boundary, so its sum belongs whole to one of
        // each. With 4800-frame segments and 480-frame readings, a first call of 1000 frames runs
        // as 480, 480 and 40, leaving 440 to the next reading.
        const int now = std::min (n, reading ? std::min (toSegmentEnd, toReadingEnd) : toSegmentEnd);
        // addRun adds to runSum without clearing it.
        runSum = 0.0;
        addRun (frames, now);
        segmentSum += runSum;
        readingSum += runSum;
        frames += (size_t) now * (size_t) channels;
        n -= now;
        if ((toSegmentEnd -= now) == 0)
        {
            toSegmentEnd = segmentFrames;
            endSegment();
            if (! reading)
                flushDenormals();
        }
        if (reading && (toReadingEnd -= now) == 0)
        {
            toReadingEnd = readingFrames;
            // A reading is a mean weighted power, not yet in LUFS.
            readings->push_back (readingSum / readingFrames);
            readingSum = 0.0;
            flushDenormals();
        }
    }
}

// Filters n frames of every channel and adds their weighted squares to runSum. Coefficients and
// states share one vector per filter; states start at index 5, so storing them leaves the
// coefficients that s and h point to untouched.
void KWeightedLoudness::addRun (const float* x, int n)
{
    const double* s = shelf.data();
    const double* h = highPass.data();
    int c = 0;
#if KZ_K_WEIGHTED_SSE2
    // Two channels in the two lanes of one vector, each lane taking the scalar loop's operations.
    const __m128d sb0 = _mm_set1_pd (s[b0]), sb1 = _mm_set1_pd (s[b1]), sb2 = _mm_set1_pd (s[b2]), sa1 = _mm_set1_pd (s[a1]),
                  sa2 = _mm_set1_pd (s[a2]);
    const __m128d hb0 = _mm_set1_pd (h[b0]), hb1 = _mm_set1_pd (h[b1]), hb2 = _mm_set1_pd (h[b2]), ha1 = _mm_set1_pd (h[a1]),
                  ha2 = _mm_set1_pd (h[a2]);
    for (; c + 1 < channels; c += 2)
    {
        double* state1 = shelf.data() + 5 + 2 * c; // s1 of channels c and c + 1, then s2 of both
        double* state2 = highPass.data() + 5 + 2 * c;
        // In memory a channel's two states are neighbours, while a vector holds the same state of
        // two channels, hence the indices 0 and 2, then 1 and 3.
        __m128d shelf1 = _mm_setr_pd (state1[0], state1[2]), shelf2 = _mm_setr_pd (state1[1], state1[3]);
        __m128d high1 = _mm_setr_pd (state2[0], state2[2]), high2 = _mm_setr_pd (state2[1], state2[3]);
        __m128d sum = _mm_setzero_pd();
        const float* in = x + c;
        for (int i = 0; i < n; ++i, in += channels)
        {
            const __m128d v = _mm_setr_pd ((double) in[0], (double) in[1]);
            const __m128d y = _mm_add_pd (_mm_mul_pd (sb0, v), shelf1);
            // The first state takes the second's value from the previous frame, so it must be
            // updated before shelf2 is overwritten; the high-pass below keeps the same order.
            shelf1 = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (sb1, v), _mm_mul_pd (sa1, y)), shelf2);
            shelf2 = _mm_sub_pd (_mm_mul_pd (sb2, v), _mm_mul_pd (sa2, y));
            const __m128d z = _mm_add_pd (_mm_mul_pd (hb0, y), high1);
            high1 = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (hb1, y), _mm_mul_pd (ha1, z)), high2);
            high2 = _mm_sub_pd (_mm_mul_pd (hb2, y), _mm_mul_pd (ha2, z));
            sum = _mm_add_pd (sum, _mm_mul_pd (z, z));
        }
        // Each lane back to its channel's state: channel c's at state[0 ... 1], c + 1's at state[2 ... 3].
        const auto store = [] (__m128d lanes, double* first, double* second)
        {
            alignas (16) double each[2];
            _mm_store_pd (each, lanes);
            *first = each[0];
            *second = each[1];
        };
        store (shelf1, state1, state1 + 2);
        store (shelf2, state1 + 1, state1 + 3);
        store (high1, state2, state2 + 2);
        store (high2, state2 + 1, state2 + 3);
        double sums[2];
        store (sum, sums, sums + 1);
        runSum += weights[(size_t) c] * sums[0] + weights[(size_t) c + 1] * sums[1];
    }
#endif
    // Continues from the c the vector loop left: with five channels, only the last one. Without
    // SSE2 it takes them all.
    for (; c < channels; ++c)
    {
        double* state1 = shelf.data() + 5 + 2 * c;
        double* state2 = highPass.data() + 5 + 2 * c;
        double shelf1 = state1[0], shelf2 = state1[1], high1 = state2[0], high2 = state2[1], sum = 0.0;
        const float* in = x + c;
        for (int i = 0; i < n; ++i, in += channels)
        {
            const double v = *in;
            const double y = s[b0] * v + shelf1;
            shelf1 = s[b1] * v - s[a1] * y + shelf2;
            shelf2 = s[b2] * v - s[a2] * y;
            const double z = h[b0] * y + high1;
            high1 = h[b1] * y - h[a1] * z + high2;
            high2 = h[b2] * y - h[a2] * z;
            sum += z * z;
        }
        state1[0] = shelf1;
        state1[1] = shelf2;
        state2[0] = high1;
        state2[1] = high2;
        runSum += weights[(size_t) c] * sum;
    }
}

// Call it only between runs, as addRun works on local copies of the states. The loop starts past
// the five coefficients, which must stay as they are.
void KWeightedLoudness::flushDenormals()
{
    // A decaying filter's states reach denormals, which are slow and say nothing (libebur128
    // flushes them too).
    for (auto* states : { &shelf, &highPass })
        for (size_t i = 5; i < states->size(); ++i)
            if (std::abs ((*states)[i]) < DBL_MIN)
                (*states)[i] = 0.0;
}

// Closes a 100 ms segment and adds whichever blocks end with it, as mean squares.
void KWeightedLoudness::endSegment()
{
    // The count moves on after the write, so the newest segment is at segmentCount - 1 and the
    // ring always holds the last 30.
    segments[(size_t) (segmentCount++ % kShortTermSegments)] = segmentSum;
    segmentSum = 0.0;
    const auto lastSegments = [this] (int count)
    {
        double sum = 0.0;
        for (int i = 1; i <= count; ++i)
            sum += segments[(size_t) ((segmentCount - i) % kShortTermSegments)];
        return sum / ((double) count * segmentFrames);
    };
    if (segmentCount >= kGatingSegments)
        if (const double block = lastSegments (kGatingSegments); block >= kAbsoluteGate)
            gatingBlocks.push_back (block);
    // The first short-term block comes at segment 30; the counter then restarts at 20, so the next
    // come at 40, 50 and so on. Without keepRange none are stored and rangeLu gives 0.
    if (keepRange && ++shortTermCounter == kShortTermSegments)
    {
        if (const double block = lastSegments (kShortTermSegments); block >= kAbsoluteGate)
            shortTermBlocks.push_back (block);
        shortTermCounter = kShortTermSegments - kShortTermHop;
    }
}

double KWeightedLoudness::integratedLufs() const { return integratedLufsOf ({ this }); }

// Pools the gating blocks of all meters under one relative gate, rather than averaging their
// loudnesses, so a longer programme weighs more. Minus infinity means no block reached the
// absolute gate, as with silence or under 400 ms of audio.
double KWeightedLoudness::integratedLufsOf (const std::vector<const KWeightedLoudness*>& meters)
{
    double sum = 0.0;
    size_t count = 0;
    for (const auto* m : meters)
        for (const double block : m->gatingBlocks)
        {
            sum += block;
            ++count;
        }
    if (count == 0)
        return -std::numeric_limits<double>::infinity();
    // Blocks of 0.01 and 0.0001 have a mean of 0.00505 and a gate of 0.000505, so only the first
    // counts, giving -20.691 LUFS.
    const double gate = sum / (double) count * kRelativeGate;
    sum = 0.0;
    count = 0;
    for (const auto* m : meters)
        for (const double block : m->gatingBlocks)
            if (block >= gate)
            {
                sum += block;
                ++count;
            }
    return count == 0 ? -std::numeric_limits<double>::infinity() : loudnessOf (sum / (double) count);
}

double KWeightedLoudness::rangeLu() const
{
    // EBU Tech 3342 as libebur128 reads it: the short-term blocks 20 LU under their mean power
    // left out, then the 10th and 95th percentiles by the index (n - 1) p rounded.
    if (shortTermBlocks.empty())
        return 0.0;
    // Sorting a copy leaves the stored blocks in time order, and lets the gate be a single cut
    // found by binary search.
    auto sorted = shortTermBlocks;
    std::sort (sorted.begin(), sorted.end());
    double power = 0.0;
    for (const double b : sorted)
        power += b;
    power /= (double) sorted.size();
    const auto first = std::lower_bound (sorted.begin(), sorted.end(), power * kRangeGate);
    const auto size = (size_t) (sorted.end() - first);
    if (size == 0)
        return 0.0;
    // Adding 0.5 before the cast rounds to the nearest index: of 21 blocks, the high one is index
    // 19 and the low one index 2. A single block gives a range of 0.
    const double high = first[(std::ptrdiff_t) ((double) (size - 1) * 0.95 + 0.5)];
    const double low = first[(std::ptrdiff_t) ((double) (size - 1) * 0.1 + 0.5)];
    return loudnessOf (high) - loudnessOf (low);
}
} // namespace kz::cli
