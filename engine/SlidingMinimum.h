#pragma once

#include <algorithm>
#include <vector>

namespace kz
{
// The exact minimum of the last `length` values pushed, in amortised constant time per value.
//
// A ring holds the window's values; beside it a deque (a second ring of positions) holds the
// ascending minima: the positions of values smaller than every value pushed after them. Any
// other value is never the minimum again before it leaves the window, so the deque's front is
// the window's minimum. Each value enters and leaves the deque at most once, so a push costs
// O(1) on average and at most O(length) once.
//
// Storage is allocated only by assign(); fill() and push() never allocate and may run on the
// audio thread. Values are never NaN (the limiter's required gains lie in 0 ... 1).
class SlidingMinimum
{
public:
    // A window of `length` values (at least 1), all equal to `value`.
    void assign (int length, float value)
    {
        const auto size = (size_t) std::max (1, length);
        values.resize (size);
        minima.resize (size);
        fill (value);
    }

    // Every value of the window becomes `value`; the length stays. Never allocates.
    void fill (float value) noexcept
    {
        std::fill (values.begin(), values.end(), value);
        pos = 0;
        // Equal values all stand for one another: the newest of them is the only candidate.
        head = 0;
        count = 1;
        minima[0] = size() - 1;
    }

    int size() const noexcept { return (int) values.size(); }

    // Replaces the window's oldest value by v and returns the minimum of the window.
    float push (float v) noexcept
    {
        const int n = size();

        // The value at pos leaves the window now.
        if (count > 0 && minima[(size_t) head] == pos)
        {
            head = head + 1 == n ? 0 : head + 1;
            --count;
        }

        // Values not smaller than v can no longer be the minimum while v is in the window.
        while (count > 0 && ! (values[(size_t) minima[(size_t) back()]] < v))
            --count;

        values[(size_t) pos] = v;
        minima[(size_t) wrap (head + count)] = pos;
        ++count;
        pos = pos + 1 == n ? 0 : pos + 1;

        return values[(size_t) minima[(size_t) head]];
    }

private:
    int wrap (int i) const noexcept { return i >= size() ? i - size() : i; }
    int back() const noexcept { return wrap (head + count - 1); }

    std::vector<float> values; // the window, oldest at pos
    std::vector<int> minima;   // ring of positions into values, ascending values from head
    int pos = 0, head = 0, count = 0;
};
} // namespace kz
