#pragma once

#include "engine/Decibels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kz
{
// A gain in dB over the frames of a programme, given by points (frame, dB) in order of frame: the
// gain moves linearly in dB from one point to the next (as a fader moves), holds the first point's
// value before it and the last one's after it. No point: 0 dB everywhere.
//
// An offline renderer plans such a curve for a whole file and hands the engine its gains block by
// block (Reader::fill); the engine applies them before its limiter (Engine::processPlanned).
class GainCurve
{
public:
    struct Point
    {
        std::int64_t frame = 0;
        float gainDb = 0.0f;
    };

    GainCurve() = default;

    // Throws std::invalid_argument for points out of order (two may share a frame: a step) or a
    // gain that is not finite.
    explicit GainCurve (std::vector<Point> curvePoints) : points (std::move (curvePoints))
    {
        for (std::size_t i = 0; i < points.size(); ++i)
        {
            if (! std::isfinite (points[i].gainDb))
                throw std::invalid_argument ("a gain curve's gains must be finite");
            if (i > 0 && points[i].frame < points[i - 1].frame)
                throw std::invalid_argument ("a gain curve's points must be in order of frame");
        }
    }

    // One gain per block of blockFrames frames, each held over its block and moving to the next one
    // over the `rampFrames` frames that end at the next block's start (a step where rampFrames is 0).
    static GainCurve fromBlocks (const std::vector<float>& blockGainsDb, int blockFrames, int rampFrames = 0)
    {
        if (blockFrames < 1 || rampFrames < 0 || rampFrames > blockFrames)
            throw std::invalid_argument ("a block's frames must be 1 or more, its ramp within them");
        std::vector<Point> p;
        for (std::size_t b = 0; b < blockGainsDb.size(); ++b)
        {
            const auto start = (std::int64_t) b * blockFrames;
            if (b > 0 && blockGainsDb[b] != blockGainsDb[b - 1])
                p.push_back ({ start - rampFrames, blockGainsDb[b - 1] });
            if (b == 0 || blockGainsDb[b] != blockGainsDb[b - 1])
                p.push_back ({ start, blockGainsDb[b] });
        }
        return GainCurve (std::move (p));
    }

    const std::vector<Point>& curvePoints() const noexcept { return points; }
    bool empty() const noexcept { return points.empty(); }

    // The gain at a frame, in dB.
    float gainDbAt (std::int64_t frame) const noexcept
    {
        if (points.empty())
            return 0.0f;
        const auto after = std::upper_bound (points.begin(), points.end(), frame,
                                             [] (std::int64_t f, const Point& p) { return f < p.frame; });
        if (after == points.begin())
            return points.front().gainDb;
        if (after == points.end())
            return points.back().gainDb;
        return between (*(after - 1), *after, frame);
    }

    // Reads the curve's gain factors frame after frame, from frame 0 on, in O(1) a frame.
    class Reader
    {
    public:
        explicit Reader (const GainCurve& gainCurve) : curve (&gainCurve) {}

        // Writes the gain factors of the next n frames into gains.
        void fill (float* gains, int n) noexcept
        {
            const auto& p = curve->points;
            for (int i = 0; i < n; ++i, ++frame)
            {
                while (next < p.size() && p[next].frame <= frame)
                    ++next;
                float dB = 0.0f;
                if (p.empty())
                    dB = 0.0f;
                else if (next == 0)
                    dB = p.front().gainDb;
                else if (next == p.size())
                    dB = p.back().gainDb;
                else
                    dB = between (p[next - 1], p[next], frame);
                gains[i] = decibelsToGain (dB);
            }
        }

        std::int64_t position() const noexcept { return frame; }

    private:
        const GainCurve* curve;
        std::int64_t frame = 0;
        std::size_t next = 0; // the first point after the frame
    };

private:
    static float between (const Point& a, const Point& b, std::int64_t frame) noexcept
    {
        if (b.frame == a.frame)
            return b.gainDb;
        const double t = (double) (frame - a.frame) / (double) (b.frame - a.frame);
        return (float) ((double) a.gainDb + t * ((double) b.gainDb - (double) a.gainDb));
    }

    std::vector<Point> points;
};
} // namespace kz
