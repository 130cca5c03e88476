#pragma once

#include "cli/AudioBuffer.h"
#include "cli/Progress.h"
#include "cli/Settings.h"
#include "engine/GainCurve.h"
#include "engine/Readouts.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kz::cli
{
class InputAudio;

// The engine's history, one entry every tick of audio, as the plug-in's graph shows it.
struct History
{
    std::vector<float> input, output, gain, limit;
    double tickSeconds = kz::Readouts::kTickSeconds;
};

// The limiter counts as active where it reduces the gain by more than this: the graph's red marks
// (GraphPainter::kLimitMarkDb, which Plot.cpp checks is the same).
constexpr float kLimiterActiveDb = 0.2f;

// The engine's settings as the plug-in's parameters would hold them when a host sets these values,
// with true peak as the settings ask (the plug-in runs with it off).
kz::EngineSettings engineSettingsFor (const Settings& settings, float riderTargetLufs);

// A static gain in dB as the factor a pass multiplies the input by.
float gainFactor (double gainDb);

// Where a pass's audio goes besides the engine: frames start ... start + n of a block.
using Sink = std::function<void (const AudioBuffer& block, int start, int n)>;

struct PassSinks
{
    std::vector<Sink> input;  // IN as read, before any static gain
    std::vector<Sink> output; // the engine's output, aligned with IN
};

// What one pass did: the rider's gain range, the limiter's work, the history.
struct Pass
{
    float gainMinDb = 0.0f, gainMaxDb = 0.0f;
    double limiterSeconds = 0.0;
    History history;
    float riderTargetLufs = 0.0f; // as the engine held it
    std::int64_t frames = 0;
    float limiterDeepestDb = 0.0f;
    double inputGainDb = 0.0; // linear mode's static gain; level mode's offset of the planned curve
};

// One run of the whole input, from its start, through a fresh engine set up as the settings and
// riderTarget say, block by block as a host plays it and aligned as a host's delay compensation
// aligns it: the output has the input's length and timing. The input is followed by silence until
// the look-ahead has given back the input's last frame; blocks are always full. A pipe's length is
// known only when its end is read. With a static gain (linear mode), the input is multiplied by it
// before the engine, whose rider then holds still (settings with no range). A plain engine per
// pass: nothing in it is shared, so passes run on threads of their own. With a planned curve (level
// mode), its gain plus staticGainDb takes the rider's place, applied by the engine before its
// limiter (Engine::processPlanned); the history's gain trace is then the planned gain.
Pass renderPass (InputAudio& input, const Settings& settings, float riderTarget, double staticGainDb, const PassSinks& sinks,
                 const ProgressCallback& progress, Step step, const kz::GainCurve* planned = nullptr);
} // namespace kz::cli
