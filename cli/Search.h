#pragma once

#include "cli/EnginePass.h"
#include "cli/ScratchAudio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace kz::cli
{
// --exact's search moves one control (the rider's target, a static gain, an album's gain) until
// the output's loudness lands within Settings::kExactToleranceLu of the target. The output follows
// the control only in part (the limiter and the rider's range hold it back), so each correction is
// the error divided by the response, the output's move per unit of the control's as the last two
// passes showed it, held within kLeastResponse ... kMostResponse; under kNoResponse the control
// no longer moves the output and the search stops.
struct ExactSearch
{
    static constexpr double kLeastResponse = 0.1, kMostResponse = 2.0, kNoResponse = 0.02;
};

// The control a search moves: where it starts, where a correction takes it (on its steps and
// within its bounds), the smallest move worth another pass, and the response to assume before two
// passes have shown one.
template <typename Value>
struct SearchControl
{
    Value start;
    std::function<Value (Value value, double correctionLu)> corrected;
    Value smallestMove;
    std::function<double (double errorLu)> firstResponse = [] (double) { return 1.0; };
};

// The search: at most mostPasses passes, each run (value, pass) (pass counting from 1) rendering
// with the control at value and returning the output's loudness; keep () is called right after
// the run whose output is the closest to targetLufs so far. Stops within the tolerance, at a
// loudness that is not finite (silence), where the output stops following the control, or where
// the next move would be smaller than the smallest. Returns the passes run.
template <typename Value, typename Run, typename Keep>
int closestTo (double targetLufs, const SearchControl<Value>& control, int mostPasses, Run&& run, Keep&& keep)
{
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    Value value = control.start, previousValue = value;
    double closestError = unknown, previousLufs = unknown;
    int passes = 0;
    while (passes < mostPasses)
    {
        const double lufs = run (value, ++passes);
        const double error = targetLufs - lufs;
        const bool landed = std::abs (error) <= Settings::kExactToleranceLu || ! std::isfinite (error);
        const bool first = ! std::isfinite (previousLufs);
        // Asked before keep(), which may take the pass away.
        double response = ! landed && first ? control.firstResponse (error) : 1.0;
        if (! std::isfinite (closestError) || std::abs (error) < std::abs (closestError))
        {
            closestError = error;
            keep();
        }
        if (landed)
            break;
        if (! first)
        {
            response = (lufs - previousLufs) / (double) (value - previousValue);
            if (! (response > ExactSearch::kNoResponse))
                break;
        }
        const Value next = control.corrected (value, error / std::clamp (response, ExactSearch::kLeastResponse, ExactSearch::kMostResponse));
        if (std::abs (next - value) < control.smallestMove)
            break;
        previousLufs = lufs;
        previousValue = value;
        value = next;
    }
    return passes;
}

// A search over engine passes, each measuring only the output's integrated loudness (or, anchored
// on dialogue, the dialogue's, gated with the input's speechFlags) and keeping its output in a
// scratch file beside OUT (in the temporary folder for standard output), so that the closest
// pass's output is written into OUT afterwards without running the engine again. The first pass
// also feeds firstPassInput. The engine is deterministic: the kept output is exactly what
// rendering with its rider target or static gain again would give.
struct Search
{
    Pass closest;
    std::unique_ptr<ScratchAudio> closestAudio;
    int passes = 0;
};

// The rider target that brings the output to settings.targetLufs, on the target's 0.1 LU steps.
Search searchRiderTarget (InputAudio& input, const std::filesystem::path& out, const std::vector<Sink>& firstPassInput,
                          const Settings& settings, const std::vector<bool>* speechFlags, const ProgressCallback& progress);

// Linear mode: the static gain that does, from gainDb and never past boundDb, made up for what
// the limiter takes; passSettings has the rider off. Level mode: the same search over a constant
// offset of the planned curve (renderPass's planned).
Search searchStaticGain (InputAudio& input, const std::filesystem::path& out, const std::vector<Sink>& firstPassInput,
                         const Settings& passSettings, double gainDb, double boundDb, const std::vector<bool>* speechFlags,
                         const ProgressCallback& progress, const kz::GainCurve* planned = nullptr);
} // namespace kz::cli
