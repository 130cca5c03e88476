// The body of TruePeakDetector::loudGroupsSse and loudGroupsAvx, included once for each with
// KZ_GROUPS_NAME, KZ_GROUPS_LANES (the vector type's struct) and KZ_GROUPS_TARGET (its function
// attribute) defined: the same code for four and eight lanes, compiled for each processor.
KZ_GROUPS_TARGET int TruePeakDetector::KZ_GROUPS_NAME (const float* window, float* m, int n, int i, int& midpointsTo, float quiet,
                                                       float& peak) const noexcept
{
    using V = KZ_GROUPS_LANES;
    using Lanes = V::Lanes;
    constexpr int width = V::width;
    const int centre = pairs + 2;
    const Lanes floorLanes = V::constant (quiet * gainBound);
    Lanes largest = V::zero();
    for (; i + width <= n; i += width)
    {
        // The windows: window[i ... i + keep + width - 1] (a NaN passed over).
        float loudest = groupLoudest[(size_t) (i / 4)];
        if (width == 8)
            loudest = std::max (loudest, groupLoudest[(size_t) (i / 4 + 1)]);
        if (! (loudest > quiet))
            continue;

        // The midpoints after window[i + K - 1 ... i + K + width + 4], `width` at a time.
        if (midpointsTo < i + pairs - 1)
            midpointsTo = i + pairs - 1;
        for (; midpointsTo < i + pairs + width + 5; midpointsTo += width)
        {
            Lanes sums[kLanes] { V::zero(), V::zero(), V::zero(), V::zero() };
            const float* at = window + midpointsTo;
            for (int k = 0; k < pairs; k += kLanes)
                for (int r = 0; r < kLanes; ++r)
                    sums[r] = V::add (sums[r], V::mul (V::broadcast (halfBandBroadcast.data() + (size_t) ((k + r) * kLanes)),
                                                       V::add (V::load (at - k - r), V::load (at + 1 + k + r))));
            V::store (m + midpointsTo, V::add (V::add (sums[0], sums[1]), V::add (sums[2], sums[3])));
        }

        // What the half-samples allow: the points between them, the refinement and BS.1770's
        // points cannot exceed these bounds; where neither reaches the floor the intervals are
        // passed over.
        const float* x = window + i + centre - 3;
        const float* mid = m + i + centre - 3;
        {
            Lanes half = V::zero(), span = V::zero();
            for (int k = 0; k < 8 + width - 1; k += width)
                half = V::max (V::magnitude (V::load (x + std::min (k, 7))), half);
            for (int k = 0; k < 7 + width - 1; k += width)
                half = V::max (V::magnitude (V::load (mid + std::min (k, 6))), half);
            const float* first = window + i + centre + bs1770Newest - (bs1770Taps - 1);
            for (int k = 0; k < bs1770Taps + width - 1; k += width)
                span = V::max (V::magnitude (V::load (first + std::min (k, bs1770Taps - 1))), span);
            const Lanes reach = V::max (V::mul (half, V::constant (stepBound)), V::mul (span, V::constant (bs1770Points > 0 ? bs1770Bound : 0.0f)));
            if (! V::anyOverOrNaN (reach, floorLanes))
                continue;
        }

        Lanes steps[kSteps];
        for (auto& s : steps)
            s = V::zero();
        for (int w = 0; w < kStepWindow; ++w)
        {
            const Lanes z = V::load (w % 2 == 0 ? x + w / 2 : mid + w / 2);
            const float* h = stepBroadcast.data() + (size_t) (w * kSteps * kLanes);
            for (int q = 0; q < kSteps; ++q)
                steps[q] = V::add (steps[q], V::mul (V::broadcast (h + q * kLanes), z));
        }
        // The magnitudes in peakAt's order.
        const Lanes v[10] { V::magnitude (steps[3]), V::magnitude (V::load (x + 3)), V::magnitude (steps[0]),
                            V::magnitude (steps[1]), V::magnitude (steps[2]), V::magnitude (V::load (mid + 3)),
                            V::magnitude (steps[4]), V::magnitude (steps[5]), V::magnitude (steps[6]),
                            V::magnitude (V::load (x + 4)) };
        for (int k = 1; k < 9; ++k)
            largest = V::max (V::refined (v[k - 1], v[k], v[k + 1]), largest);
        for (int p = 0; p < bs1770Points; ++p)
        {
            Lanes point = V::zero();
            const float* span = window + i + centre + bs1770Newest;
            for (int k = 0; k < bs1770Taps; ++k)
                point = V::add (point, V::mul (V::broadcast (bs1770Broadcast.data() + (size_t) ((k * kLanes + p) * kLanes)), V::load (span - k)));
            largest = V::max (V::magnitude (point), largest);
        }
    }
    peak = std::max (peak, V::largestOf (largest));
    return i;
}

