#include "engine/TruePeakDetector.h"

#if KZ_TRUE_PEAK_AVX
    #include <immintrin.h>
#endif

namespace kz
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kHalfBandBeta = 8.0, kStepBeta = 7.0;
constexpr int kStepReach = 6; // the 4 × interpolator's half-width, in half-samples

// The modified Bessel function of the first kind, order 0, by its power series.
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200 && term > 1.0e-17 * sum; ++k)
    {
        const double half = x / (2.0 * k);
        term *= half * half;
        sum += term;
    }
    return sum;
}

// sinc (s) under a Kaiser window reaching `reach` each side.
double windowedSinc (double s, double reach, double beta)
{
    if (std::abs (s) >= reach)
        return 0.0;
    const double r = s / reach;
    const double window = besselI0 (beta * std::sqrt (1.0 - r * r)) / besselI0 (beta);
    return s == 0.0 ? window : std::sin (kPi * s) / (kPi * s) * window;
}

// The peak of the crest at mid between left and right (magnitudes at points an eighth of a sample
// apart): where mid is the largest of the three and the three bend down, the vertex of the parabola
// through them, held to kLargestRise above mid; elsewhere mid itself.
[[maybe_unused]] inline float refined (float left, float mid, float right) noexcept
{
    const float bend = (left - mid) + (right - mid);
    if (! (mid >= left && mid >= right && bend < 0.0f))
        return mid;
    const float slope = right - left;
    return std::min (mid + (slope * slope) / (-8.0f * bend), mid * TruePeakDetector::kLargestRise);
}

#if KZ_TRUE_PEAK_SSE
inline __m128 magnitudeOf (__m128 v) noexcept { return _mm_and_ps (v, _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff))); }

// refined() in each lane, with the same operations in the same order.
inline __m128 refined (__m128 left, __m128 mid, __m128 right) noexcept
{
    const __m128 bend = _mm_add_ps (_mm_sub_ps (left, mid), _mm_sub_ps (right, mid));
    const __m128 slope = _mm_sub_ps (right, left);
    const __m128 vertex = _mm_add_ps (mid, _mm_div_ps (_mm_mul_ps (slope, slope), _mm_mul_ps (_mm_set1_ps (-8.0f), bend)));
    const __m128 held = _mm_min_ps (vertex, _mm_mul_ps (mid, _mm_set1_ps (TruePeakDetector::kLargestRise)));
    const __m128 crest = _mm_and_ps (_mm_and_ps (_mm_cmpge_ps (mid, left), _mm_cmpge_ps (mid, right)), _mm_cmplt_ps (bend, _mm_setzero_ps()));
    return _mm_or_ps (_mm_and_ps (crest, held), _mm_andnot_ps (crest, mid));
}
#endif

// Step q's place: the half-sample it follows (from the interval's sample: 0, or 1 for the
// midpoint, or -1 for the midpoint before), and how far after it, in quarters.
constexpr int kStepBase[] { 0, 0, 0, -1, 1, 1, 1 };
constexpr int kStepQuarter[] { 1, 2, 3, 3, 1, 2, 3 };
// Step q's lane in the interval's two vectors (the eighth of them is 0).
constexpr int kStepLane[] { 0, 1, 2, 3, 4, 5, 6 };
// to[i] = from[i × stride] for i < n.
void copyEvery (const float* from, int stride, int n, float* to) noexcept
{
    int i = 0;
#if KZ_TRUE_PEAK_SSE
    if (stride == 2) // the last load ends at from[2i + 7], which must be a sample of this channel's frames
        for (; i + 5 <= n; i += 4)
            _mm_storeu_ps (to + i, _mm_shuffle_ps (_mm_loadu_ps (from + 2 * i), _mm_loadu_ps (from + 2 * i + 4), _MM_SHUFFLE (2, 0, 2, 0)));
#endif
    for (; i < n; ++i)
        to[i] = from[(std::ptrdiff_t) i * stride];
}
} // namespace

void TruePeakDetector::prepare (int channelCount, double sampleRate)
{
    pairs = std::max (2, halfBandPairsFor (sampleRate));
    windowLength = 2 * pairs + 6;
    const int centre = pairs + 2; // the window's index of the interval's own sample
    numChannels = std::max (1, channelCount);

    // The half-band filter: the midpoint after sample i is the sum over k of
    // halfBand[k] × (x[i - k] + x[i + 1 + k]), the windowed sinc at k + 1/2, scaled so that a
    // constant reads as itself.
    halfBand.assign ((size_t) pairs, 0.0f);
    {
        std::vector<double> h ((size_t) pairs);
        double sum = 0.0;
        for (int k = 0; k < pairs; ++k)
            sum += 2.0 * (h[(size_t) k] = windowedSinc (k + 0.5, pairs, kHalfBandBeta));
        for (int k = 0; k < pairs; ++k)
            halfBand[(size_t) k] = (float) (h[(size_t) k] / sum);
    }
    halfBandBroadcast.assign ((size_t) (pairs * kLanes), 0.0f);
    for (int k = 0; k < pairs; ++k)
        std::fill_n (halfBandBroadcast.begin() + k * kLanes, kLanes, halfBand[(size_t) k]);
#if KZ_TRUE_PEAK_AVX
    useAvx = __builtin_cpu_supports ("avx");
#endif

    // The 4 × interpolator on the half-samples z (samples at even places, midpoints at odd ones):
    // the point a quarter q after half-sample b is the sum over t of g_q (t) × z[b + t], g_q the
    // windowed sinc at q/4 - t, scaled to sum to 1. The step window is z[2j - 6 ... 2j + 7].
    stepCoefficients.assign ((size_t) (kStepWindow * 8), 0.0f);
    stepBroadcast.assign ((size_t) (kStepWindow * kSteps * kLanes), 0.0f);
    for (int q = 0; q < kSteps; ++q)
    {
        const double u = kStepQuarter[q] / 4.0;
        double sum = 0.0;
        for (int t = 1 - kStepReach; t <= kStepReach; ++t)
            sum += windowedSinc (u - t, kStepReach, kStepBeta);
        for (int t = 1 - kStepReach; t <= kStepReach; ++t)
        {
            const int w = 6 + kStepBase[q] + t;
            const auto c = (float) (windowedSinc (u - t, kStepReach, kStepBeta) / sum);
            stepCoefficients[(size_t) (w * 8 + kStepLane[q])] = c;
            for (int lane = 0; lane < kLanes; ++lane)
                stepBroadcast[(size_t) ((w * kSteps + q) * kLanes + lane)] = c;
        }
    }

    // BS.1770-4's interpolator as libebur128 builds it: h[j] = sinc ((j - 24) / factor) × Hann
    // window, j = 0 … 48, taps under 1e-6 taken as 0; 4 × under 96 kHz and 2 × under 192 kHz
    // (from there libebur128 reads the samples). Its point p after sample j is the sum over k of
    // h[factor × k + p] × x[j + (taps - 1) / 2 - k], where the window reaches that far.
    const int factor = sampleRate < 96000.0 ? 4 : (sampleRate < 192000.0 ? 2 : 1);
    bs1770Taps = (kBs1770Length + factor - 1) / factor;
    bs1770Newest = (bs1770Taps - 1) / 2;
    const bool fits = centre + bs1770Newest <= windowLength - 1 && centre - (bs1770Taps - 1 - bs1770Newest) >= 0;
    bs1770Points = factor > 1 && fits ? factor - 1 : 0;
    bs1770Coefficients.assign ((size_t) (bs1770Taps * kLanes), 0.0f);
    bs1770Broadcast.assign ((size_t) (bs1770Taps * kLanes * kLanes), 0.0f);
    for (int p = 1; p <= bs1770Points; ++p)
        for (int k = 0; k < bs1770Taps; ++k)
        {
            const int j = factor * k + p;
            if (j >= kBs1770Length)
                continue;
            const double m = (double) j - (kBs1770Length - 1) / 2.0;
            double c = std::sin (m * kPi / factor) / (m * kPi / factor) * 0.5 * (1.0 - std::cos (2.0 * kPi * j / (kBs1770Length - 1)));
            if (std::abs (c) < 1.0e-6)
                c = 0.0;
            bs1770Coefficients[(size_t) (k * kLanes + p - 1)] = (float) c;
            for (int lane = 0; lane < kLanes; ++lane)
                bs1770Broadcast[(size_t) ((k * kLanes + p - 1) * kLanes + lane)] = (float) c;
        }

    // The bound: each point's coefficients on the window's samples (the steps' through the
    // midpoints they read), their magnitudes summed; the largest, times the refinement's rise,
    // raised by far more than the roundings of the float sums could add.
    double largest = 1.0, largestStep = 1.0, largestBs1770 = 0.0;
    {
        double midpointSum = 0.0;
        for (const float c : halfBand)
            midpointSum += 2.0 * std::abs ((double) c);
        largest = std::max (largest, midpointSum);
        for (int q = 0; q < kSteps; ++q)
        {
            std::vector<double> onSamples ((size_t) windowLength, 0.0);
            double stepSum = 0.0;
            for (int w = 0; w < kStepWindow; ++w)
            {
                const double c = stepCoefficients[(size_t) (w * 8 + kStepLane[q])];
                const int sample = centre - 3 + w / 2; // the window's index of x[j - 3 + w / 2]
                if (w % 2 == 0)
                    onSamples[(size_t) sample] += c;
                else
                    for (int k = 0; k < pairs; ++k)
                    {
                        onSamples[(size_t) (sample - k)] += c * halfBand[(size_t) k];
                        onSamples[(size_t) (sample + 1 + k)] += c * halfBand[(size_t) k];
                    }
                stepSum += std::abs (c);
            }
            double sum = 0.0;
            for (const double c : onSamples)
                sum += std::abs (c);
            largest = std::max (largest, sum);
            largestStep = std::max (largestStep, stepSum);
        }
        for (int p = 0; p < bs1770Points; ++p)
        {
            double sum = 0.0;
            for (int k = 0; k < bs1770Taps; ++k)
                sum += std::abs ((double) bs1770Coefficients[(size_t) (k * kLanes + p)]);
            largest = std::max (largest, sum);
            largestBs1770 = std::max (largestBs1770, sum);
        }
    }
    gainBound = (float) (largest * kLargestRise * 1.001);
    stepBound = (float) (largestStep * kLargestRise * 1.001);
    bs1770Bound = (float) (largestBs1770 * 1.001);

    history.assign ((size_t) (numChannels * 2 * windowLength), 0.0f);
    midpoints.assign ((size_t) (numChannels * 2 * windowLength), 0.0f);
    midpointsUpTo.assign ((size_t) numChannels, kNoMidpoints);
    silentFrames.assign ((size_t) numChannels, windowLength);
    // A block's last group of midpoints is computed four at a time past the last one read: room
    // for it, never read.
    scratch.assign ((size_t) (windowLength - 1 + kBlockFrames + 8), 0.0f);
    scratchMidpoints.assign (scratch.size(), 0.0f);
    fourLoudest.assign (scratch.size() / 4 + 1, 0.0f);
    fourForward.assign (fourLoudest.size(), 0.0f);
    fourBackward.assign (fourLoudest.size(), 0.0f);
    groupLoudest.assign ((size_t) (kBlockFrames / 4), 0.0f);
    channelStarts.assign ((size_t) numChannels, nullptr);
    quietLevel = quietSample = 0.0f;
    reset();
}

void TruePeakDetector::reset() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
    std::fill (midpoints.begin(), midpoints.end(), 0.0f);
    std::fill (midpointsUpTo.begin(), midpointsUpTo.end(), kNoMidpoints);
    std::fill (silentFrames.begin(), silentFrames.end(), windowLength);
    position = 0;
    framesFed = 0;
    givenBefore = 0;
    quietFrames = windowLength; // silence is quiet at any level
    stretchPeak = stretchPeakBefore = 0.0f;
    stretchFrames = 0;
}

bool TruePeakDetector::feedPartly (const float* frame, int given, float& loudest) noexcept
{
    bool loud = false;
    for (int c = 0; c < numChannels; ++c)
    {
        auto& silent = silentFrames[(size_t) c];
        if (c < givenBefore)
            silent = 0; // it had a sample the frame before
        float sample = 0.0f;
        if (c < given)
            sample = frame[c];
        else if (silent < windowLength)
            ++silent;
        else
            continue;
        float* ring = ringOf (c);
        ring[position] = ring[position + windowLength] = sample;
        const float magnitude = std::abs (sample);
        loud = loud || ! (magnitude <= quietSample);
        loudest = std::max (loudest, magnitude);
    }
    return loud;
}

float TruePeakDetector::midpointOf (const float* x) const noexcept
{
    // Four sums, one for each pair modulo 4, added in pairs: the order a block's lanes take too.
    float lanes[kLanes] {};
#if KZ_TRUE_PEAK_SSE
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < pairs; k += kLanes)
    {
        const __m128 before = _mm_loadu_ps (x - k - 3); // x[-k - 3 ... -k], to be taken the other way round
        const __m128 pair = _mm_add_ps (_mm_shuffle_ps (before, before, _MM_SHUFFLE (0, 1, 2, 3)), _mm_loadu_ps (x + 1 + k));
        sum = _mm_add_ps (sum, _mm_mul_ps (_mm_loadu_ps (halfBand.data() + k), pair));
    }
    _mm_storeu_ps (lanes, sum);
#else
    for (int k = 0; k < pairs; k += kLanes)
        for (int r = 0; r < kLanes; ++r)
            lanes[r] = lanes[r] + halfBand[(size_t) (k + r)] * (x[-k - r] + x[1 + k + r]);
#endif
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

float TruePeakDetector::peakOfWindows (int at, int given) noexcept
{
    const auto newest = framesFed - 1;
    const int centre = pairs + 2;
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
    {
        if (! (c < given || silentFrames[(size_t) c] < windowLength))
            continue;
        const float* window = ringOf (c) + at;
        float* ring = midpointRingOf (c);
        // The midpoints this interval reads that are not in the ring yet, the newest after
        // x[newest - K], each in the slots of the sample it follows.
        auto& upTo = midpointsUpTo[(size_t) c];
        for (auto i = std::max (upTo + 1, newest - pairs - 6); i <= newest - pairs; ++i)
        {
            const int w = (int) (i - newest) + windowLength - 1;
            const float m = midpointOf (window + w);
            const int slot = (at + w) % windowLength;
            ring[slot] = ring[slot + windowLength] = m;
        }
        upTo = newest - pairs;
        const float* m = ring + at + centre - 3;

        // The bound the half-samples give (see processFrames): where it is at or under the level
        // asked about, or under what another channel already has, it stands for the estimate.
        const float reach = reachOf (window, m, std::max (quietLevel, peak));
        peak = std::max (peak, reach <= std::max (quietLevel, peak) ? reach : peakAt (window, m));
    }
    return peak;
}

float TruePeakDetector::reachOf (const float* window, const float* m, float level) const noexcept
{
    const int centre = pairs + 2;
    const float* x = window + centre - 3;
#if KZ_TRUE_PEAK_SSE
    // The largest of each vector's lanes, in a vector's every lane; a NaN is passed over.
    const auto largestOf = [] (__m128 v)
    {
        v = _mm_max_ps (_mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)), v);
        return _mm_cvtss_f32 (_mm_max_ps (_mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 0, 3, 2)), v));
    };
    __m128 half = _mm_max_ps (magnitudeOf (_mm_loadu_ps (x)), _mm_setzero_ps());
    half = _mm_max_ps (magnitudeOf (_mm_loadu_ps (x + 4)), half);
    // m[6], just computed frame by frame, is read alone: a wide load over a narrow store that
    // has not reached the cache yet waits for it.
    half = _mm_max_ps (magnitudeOf (_mm_loadu_ps (m)), half);
    half = _mm_max_ps (magnitudeOf (_mm_loadu_ps (m + 2)), half);
    half = _mm_max_ps (magnitudeOf (_mm_set_ss (m[6])), half);
    const float reach = largestOf (half) * stepBound;
    if (! (reach <= level) || bs1770Points == 0)
        return reach; // the estimate is computed anyway, or BS.1770's points are none
    __m128 span = _mm_setzero_ps();
    const float* first = window + centre + bs1770Newest - (bs1770Taps - 1);
    for (int k = 0; k < bs1770Taps + 3; k += 4)
        span = _mm_max_ps (magnitudeOf (_mm_loadu_ps (first + std::min (k, bs1770Taps - 4))), span);
    return std::max (reach, largestOf (span) * bs1770Bound);
#else
    (void) level;
    float half = 0.0f, span = 0.0f;
    for (int u = 0; u < kMidpoints; ++u)
        half = std::max ({ half, std::abs (x[u]), std::abs (m[u]) });
    half = std::max (half, std::abs (x[7]));
    for (int k = 0; k < (bs1770Points > 0 ? bs1770Taps : 0); ++k)
        span = std::max (span, std::abs (window[centre + bs1770Newest - k]));
    return std::max (half * stepBound, span * bs1770Bound);
#endif
}

float TruePeakDetector::peakAt (const float* window, const float* m) const noexcept
{
    // magnitudes[0 ... 9]: the point before the interval's sample, the sample, 3 points, the
    // midpoint, 3 points, the next sample.
    const int centre = pairs + 2;
    const float* x = window + centre - 3; // x[j - 3 ...]
    alignas (16) float magnitudes[12] {};
#if KZ_TRUE_PEAK_SSE
    __m128 first = _mm_setzero_ps(), second = _mm_setzero_ps(); // steps 1, 2, 3, -1; steps 5, 6, 7
    for (int w = 0; w < kStepWindow; ++w)
    {
        const __m128 z = _mm_set1_ps (w % 2 == 0 ? x[w / 2] : m[w / 2]);
        first = _mm_add_ps (first, _mm_mul_ps (_mm_loadu_ps (stepCoefficients.data() + w * 8), z));
        second = _mm_add_ps (second, _mm_mul_ps (_mm_loadu_ps (stepCoefficients.data() + w * 8 + kLanes), z));
    }
    _mm_storeu_ps (magnitudes + 2, magnitudeOf (first));
    _mm_storeu_ps (magnitudes + 6, magnitudeOf (second));
    magnitudes[0] = magnitudes[5];
    magnitudes[1] = std::abs (x[3]);
    magnitudes[5] = std::abs (m[3]);
    magnitudes[9] = std::abs (x[4]);
    __m128 largest = _mm_setzero_ps(); // a NaN is passed over (_mm_max_ps keeps its second operand)
    for (int k = 1; k < 9; k += kLanes)
        largest = _mm_max_ps (refined (_mm_loadu_ps (magnitudes + k - 1), _mm_loadu_ps (magnitudes + k), _mm_loadu_ps (magnitudes + k + 1)), largest);
    if (bs1770Points > 0)
    {
        __m128 points = _mm_setzero_ps();
        const float* span = window + centre + bs1770Newest;
        for (int k = 0; k < bs1770Taps; ++k)
            points = _mm_add_ps (points, _mm_mul_ps (_mm_loadu_ps (bs1770Coefficients.data() + kLanes * k), _mm_set1_ps (span[-k])));
        largest = _mm_max_ps (magnitudeOf (points), largest);
    }
    alignas (16) float lanes[kLanes];
    _mm_store_ps (lanes, largest);
    float peak = 0.0f;
    for (const float v : lanes)
        peak = std::max (peak, v);
    return peak;
#else
    float steps[8] {};
    for (int w = 0; w < kStepWindow; ++w)
    {
        const float z = w % 2 == 0 ? x[w / 2] : m[w / 2];
        for (int lane = 0; lane < 8; ++lane)
            steps[lane] = steps[lane] + stepCoefficients[(size_t) (w * 8 + lane)] * z;
    }
    const float ordered[10] { steps[3], x[3], steps[0], steps[1], steps[2], m[3], steps[4], steps[5], steps[6], x[4] };
    for (int k = 0; k < 10; ++k)
        magnitudes[k] = std::abs (ordered[k]);
    float peak = 0.0f;
    for (int k = 1; k < 9; ++k)
        peak = std::max (peak, refined (magnitudes[k - 1], magnitudes[k], magnitudes[k + 1])); // a NaN is passed over
    const float* span = window + centre + bs1770Newest;
    for (int p = 0; p < bs1770Points; ++p)
    {
        float point = 0.0f;
        for (int k = 0; k < bs1770Taps; ++k)
            point = point + bs1770Coefficients[(size_t) (kLanes * k + p)] * span[-k];
        peak = std::max (peak, std::abs (point));
    }
    return peak;
#endif
}

void TruePeakDetector::loudestOfGroups (const float* window, int groups) noexcept
{
    // Each four samples' largest (a NaN passed over), then the largest of each run of `span` of
    // them: the largest of the run's end within its stretch of span, and of its start within the
    // one before (van Herk and Gil-Werman's sliding maximum).
    const int span = (windowLength + 2) / 4 + 1; // the fours that window[i ... i + windowLength + 2] reaches, i a multiple of 4
    const int fours = groups - 1 + span;
    float* each = fourLoudest.data();
    int f = 0;
#if KZ_TRUE_PEAK_SSE
    for (; f + 4 <= fours; f += 4)
    {
        __m128 a = magnitudeOf (_mm_loadu_ps (window + 4 * f)), b = magnitudeOf (_mm_loadu_ps (window + 4 * f + 4)),
               c = magnitudeOf (_mm_loadu_ps (window + 4 * f + 8)), d = magnitudeOf (_mm_loadu_ps (window + 4 * f + 12));
        _MM_TRANSPOSE4_PS (a, b, c, d);
        _mm_storeu_ps (each + f, _mm_max_ps (d, _mm_max_ps (c, _mm_max_ps (b, _mm_max_ps (a, _mm_setzero_ps())))));
    }
#endif
    for (; f < fours; ++f)
    {
        float largest = 0.0f;
        for (int k = 0; k < 4; ++k)
            largest = std::max (largest, std::abs (window[4 * f + k]));
        each[f] = largest;
    }
    float* forward = fourForward.data();
    float* backward = fourBackward.data();
    for (int start = 0; start < fours; start += span)
    {
        const int end = std::min (fours, start + span);
        forward[start] = each[start];
        for (int k = start + 1; k < end; ++k)
            forward[k] = std::max (forward[k - 1], each[k]);
        backward[end - 1] = each[end - 1];
        for (int k = end - 2; k >= start; --k)
            backward[k] = std::max (backward[k + 1], each[k]);
    }
    for (int g = 0; g < groups; ++g)
        groupLoudest[(size_t) g] = std::max (backward[g], forward[g + span - 1]);
}

namespace
{
#if KZ_TRUE_PEAK_SSE
// Four floats side by side.
struct Sse
{
    using Lanes = __m128;
    static constexpr int width = 4;
    static Lanes zero() noexcept { return _mm_setzero_ps(); }
    static Lanes load (const float* p) noexcept { return _mm_loadu_ps (p); }
    static Lanes broadcast (const float* fourCopies) noexcept { return _mm_load_ps (fourCopies); } // 4 copies, 16-byte aligned
    static Lanes constant (float v) noexcept { return _mm_set1_ps (v); }
    static void store (float* p, Lanes v) noexcept { _mm_storeu_ps (p, v); }
    static Lanes add (Lanes a, Lanes b) noexcept { return _mm_add_ps (a, b); }
    static Lanes sub (Lanes a, Lanes b) noexcept { return _mm_sub_ps (a, b); }
    static Lanes mul (Lanes a, Lanes b) noexcept { return _mm_mul_ps (a, b); }
    static Lanes div (Lanes a, Lanes b) noexcept { return _mm_div_ps (a, b); }
    static Lanes max (Lanes a, Lanes b) noexcept { return _mm_max_ps (a, b); } // b where either is NaN
    static Lanes min (Lanes a, Lanes b) noexcept { return _mm_min_ps (a, b); }
    static Lanes magnitude (Lanes v) noexcept { return magnitudeOf (v); }
    static Lanes select (Lanes mask, Lanes a, Lanes b) noexcept { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); }
    static Lanes crest (Lanes left, Lanes mid, Lanes right, Lanes bend) noexcept
    {
        return _mm_and_ps (_mm_and_ps (_mm_cmpge_ps (mid, left), _mm_cmpge_ps (mid, right)), _mm_cmplt_ps (bend, _mm_setzero_ps()));
    }
    static Lanes refined (Lanes left, Lanes mid, Lanes right) noexcept { return kz::refined (left, mid, right); }
    static bool anyOverOrNaN (Lanes v, Lanes level) noexcept
    {
        return _mm_movemask_ps (_mm_or_ps (_mm_cmpgt_ps (v, level), _mm_cmpunord_ps (v, v))) != 0;
    }
    static float largestOf (Lanes v) noexcept
    {
        alignas (16) float lanes[width];
        _mm_store_ps (lanes, v);
        float largest = 0.0f;
        for (const float l : lanes)
            largest = std::max (largest, l);
        return largest;
    }
};
#endif

#if KZ_TRUE_PEAK_AVX
    #define KZ_AVX __attribute__ ((target ("avx")))
// Eight floats side by side: the same operations as Sse's, on twice as many lanes.
struct Avx
{
    using Lanes = __m256;
    static constexpr int width = 8;
    KZ_AVX static Lanes zero() noexcept { return _mm256_setzero_ps(); }
    KZ_AVX static Lanes load (const float* p) noexcept { return _mm256_loadu_ps (p); }
    KZ_AVX static Lanes broadcast (const float* fourCopies) noexcept { return _mm256_broadcast_ss (fourCopies); }
    KZ_AVX static Lanes constant (float v) noexcept { return _mm256_set1_ps (v); }
    KZ_AVX static void store (float* p, Lanes v) noexcept { _mm256_storeu_ps (p, v); }
    KZ_AVX static Lanes add (Lanes a, Lanes b) noexcept { return _mm256_add_ps (a, b); }
    KZ_AVX static Lanes sub (Lanes a, Lanes b) noexcept { return _mm256_sub_ps (a, b); }
    KZ_AVX static Lanes mul (Lanes a, Lanes b) noexcept { return _mm256_mul_ps (a, b); }
    KZ_AVX static Lanes div (Lanes a, Lanes b) noexcept { return _mm256_div_ps (a, b); }
    KZ_AVX static Lanes max (Lanes a, Lanes b) noexcept { return _mm256_max_ps (a, b); } // b where either is NaN
    KZ_AVX static Lanes min (Lanes a, Lanes b) noexcept { return _mm256_min_ps (a, b); }
    KZ_AVX static Lanes magnitude (Lanes v) noexcept { return _mm256_and_ps (v, _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff))); }
    KZ_AVX static Lanes select (Lanes mask, Lanes a, Lanes b) noexcept { return _mm256_blendv_ps (b, a, mask); }
    KZ_AVX static Lanes crest (Lanes left, Lanes mid, Lanes right, Lanes bend) noexcept
    {
        return _mm256_and_ps (_mm256_and_ps (_mm256_cmp_ps (mid, left, _CMP_GE_OS), _mm256_cmp_ps (mid, right, _CMP_GE_OS)),
                              _mm256_cmp_ps (bend, _mm256_setzero_ps(), _CMP_LT_OS));
    }
    // refined() in each lane, with the same operations in the same order.
    KZ_AVX static Lanes refined (Lanes left, Lanes mid, Lanes right) noexcept
    {
        const Lanes bend = add (sub (left, mid), sub (right, mid));
        const Lanes slope = sub (right, left);
        const Lanes vertex = add (mid, div (mul (slope, slope), mul (constant (-8.0f), bend)));
        const Lanes held = min (vertex, mul (mid, constant (TruePeakDetector::kLargestRise)));
        return select (crest (left, mid, right, bend), held, mid);
    }
    KZ_AVX static bool anyOverOrNaN (Lanes v, Lanes level) noexcept
    {
        return _mm256_movemask_ps (_mm256_or_ps (_mm256_cmp_ps (v, level, _CMP_GT_OS), _mm256_cmp_ps (v, v, _CMP_UNORD_Q))) != 0;
    }
    KZ_AVX static float largestOf (Lanes v) noexcept
    {
        alignas (32) float lanes[width];
        _mm256_store_ps (lanes, v);
        float largest = 0.0f;
        for (const float l : lanes)
            largest = std::max (largest, l);
        return largest;
    }
};
#endif

} // namespace

#if KZ_TRUE_PEAK_SSE
    #define KZ_GROUPS_NAME loudGroupsSse
    #define KZ_GROUPS_LANES Sse
    #define KZ_GROUPS_TARGET
    #include "engine/TruePeakGroups.inl"
    #undef KZ_GROUPS_NAME
    #undef KZ_GROUPS_LANES
    #undef KZ_GROUPS_TARGET
#endif

#if KZ_TRUE_PEAK_AVX
    #define KZ_GROUPS_NAME loudGroupsAvx
    #define KZ_GROUPS_LANES Avx
    #define KZ_GROUPS_TARGET KZ_AVX
    #include "engine/TruePeakGroups.inl"
    #undef KZ_GROUPS_NAME
    #undef KZ_GROUPS_LANES
    #undef KZ_GROUPS_TARGET
#endif

float TruePeakDetector::processFrames (const float* const* channels, int stride, int numFrames, float floor) noexcept
{
    const int keep = windowLength - 1; // the samples before a frame that its window reaches back to
    const int centre = pairs + 2;
    float peak = 0.0f;
    // Frames whose windows hold no sample over this cannot raise the peak past the floor or the
    // largest estimate of the stretches before.
    float quiet = std::max (0.0f, floor) / gainBound;
    for (int c = 0; c < numChannels; ++c)
    {
        float* ring = ringOf (c);
        float* window = scratch.data();
        float* m = scratchMidpoints.data(); // m[w]: the midpoint after window[w], where computed
        // The ring's last samples, the oldest first, then each stretch of the block after them:
        // frame i's window is window[i ... i + keep].
        std::copy (ring + position + 1, ring + position + 1 + keep, window);
        for (int done = 0; done < numFrames;)
        {
            const int n = std::min (kBlockFrames, numFrames - done);
            const float* from = channels[c] + (std::ptrdiff_t) done * stride;
            if (stride == 1)
                std::copy (from, from + n, window + keep);
            else
                copyEvery (from, stride, n, window + keep);
            int i = 0;
#if KZ_TRUE_PEAK_SSE
            // Four (or eight) intervals at a time, each value in its own lane, each summed as
            // peakAt and midpointOf sum it.
            const int groups = n / 4;
            // A stretch whose samples are all quiet is passed over whole.
            __m128 stretchLoudest = _mm_setzero_ps();
            for (int k = 0; k + 4 <= keep + 4 * groups; k += 4)
                stretchLoudest = _mm_max_ps (magnitudeOf (_mm_loadu_ps (window + k)), stretchLoudest);
            for (int k = (keep + 4 * groups) / 4 * 4; k < keep + 4 * groups; ++k)
                stretchLoudest = _mm_max_ps (magnitudeOf (_mm_set1_ps (window[k])), stretchLoudest);
            if (_mm_movemask_ps (_mm_cmpgt_ps (stretchLoudest, _mm_set1_ps (quiet))) == 0)
            {
                i = 4 * groups;
            }
            else if (groups > 0)
            {
                loudestOfGroups (window, groups);
                int midpointsTo = 0; // m[... midpointsTo - 1] are computed, from where the last jump landed
    #if KZ_TRUE_PEAK_AVX
                if (useAvx)
                    i = loudGroupsAvx (window, m, n, i, midpointsTo, quiet, peak);
    #endif
                i = loudGroupsSse (window, m, n, i, midpointsTo, quiet, peak);
            }
#endif
            for (; i < n; ++i)
            {
                float mids[kMidpoints];
                for (int u = 0; u < kMidpoints; ++u)
                    mids[u] = midpointOf (window + i + centre - 3 + u);
                peak = std::max (peak, peakAt (window + i, mids));
            }
            std::copy (window + n, window + n + keep, window);
            done += n;
            quiet = std::max (quiet, peak / gainBound);
        }
        // The ring as feeding the block frame by frame would have left it.
        const int next = (position + numFrames) % windowLength;
        for (int i = 0; i < keep; ++i)
        {
            const int slot = (next + 1 + i) % windowLength;
            ring[slot] = ring[slot + windowLength] = window[i];
        }
        if (numFrames > 0)
        {
            silentFrames[(size_t) c] = 0;
            midpointsUpTo[(size_t) c] = kNoMidpoints; // frame by frame, the midpoints are computed afresh
        }
    }
    position = (position + numFrames) % windowLength;
    framesFed += numFrames;
    if (numFrames > 0)
    {
        givenBefore = numChannels;
        quietFrames = 0; // frame by frame, the next windows are looked at afresh
    }
    return peak;
}
} // namespace kz
