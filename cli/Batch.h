#pragma once

#include "cli/Progress.h"
#include "cli/Render.h"

#include <string>
#include <vector>

namespace kzcli
{
struct BatchOutcome
{
    std::vector<RenderResult> rendered; // in the order of the inputs
    std::vector<std::string> errors;    // one line per file that failed
};

// Renders every input into outDir under its own file name, jobs files at a time. Each output is the
// same as rendering that file alone; a file that fails is reported (also to onError, as it happens)
// and the others still complete.
BatchOutcome renderBatch (const std::vector<juce::File>& inputs, const juce::File& outDir, const Settings& settings, int jobs,
                          Progress& progress, const std::function<void (const std::string&)>& onError);
} // namespace kzcli
