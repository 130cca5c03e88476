#pragma once

#include "cli/Progress.h"
#include "cli/Render.h"

#include <string>
#include <vector>

namespace kz::cli
{
struct BatchOutcome
{
    std::vector<RenderResult> rendered; // in the order of the inputs
    std::vector<std::string> errors;    // one line per file that failed
};

struct BatchFile
{
    juce::File input, output;
};

// The files of a batch: each input into outDir under its file name; a folder's audio files (by
// extension, in sorted order) into the same relative paths under outDir.
std::vector<BatchFile> batchFiles (const std::vector<juce::File>& inputs, const juce::File& outDir);

// Renders every file on at most jobs threads: jobs files at a time, each job measuring inline; only
// when there are fewer files than jobs does each output's meter run on a thread of its own beside
// the engine. Each output is the same as rendering that file alone; a file that fails is reported
// (also to onError, as it happens) and the others still complete. Output folders under outDir are
// made as needed.
BatchOutcome renderBatch (const std::vector<BatchFile>& files, const Settings& settings, int jobs, Progress& progress,
                          const std::function<void (const std::string&)>& onError);
} // namespace kz::cli
