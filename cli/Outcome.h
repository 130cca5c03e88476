#pragma once

#include "cli/Failure.h"
#include "cli/Measure.h"
#include "cli/Render.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kz::cli
{
struct Preset;

// A file left as it is, and why ("out.wav exists and is kept (--no-overwrite)").
struct Skipped
{
    std::string reason;
};

// What became of one file of a run, for render, a batch, an album and measure alike: rendered (or
// measured), failed, or skipped.
struct Outcome
{
    std::string input, output; // as messages name them; measure has no output
    std::variant<RenderResult, Measurement, Failure, Skipped> result;

    const RenderResult* rendered() const { return std::get_if<RenderResult> (&result); }
    RenderResult* rendered() { return std::get_if<RenderResult> (&result); }
    const Measurement* measured() const { return std::get_if<Measurement> (&result); }
    const Failure* failure() const { return std::get_if<Failure> (&result); }
    const Skipped* skipped() const { return std::get_if<Skipped> (&result); }

    // "rendered", "measured", "failed" or "skipped", as reports name them.
    const char* statusName() const;
    // Why a file failed or was skipped: one line, as the failure's message; empty otherwise.
    std::string reason() const;
};

using Outcomes = std::vector<Outcome>;

// The exit status of a run over these outcomes: the worst of each failure's, a file that does
// not comply with checked's preset (when given), and a render that missed its target.
ExitStatus exitStatusOf (const Outcomes& outcomes, const Preset* checked);
} // namespace kz::cli
