#pragma once

#include "cli/Failure.h"
#include "cli/Progress.h"
#include "cli/Render.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace kz::cli
{
struct BatchOutcome
{
    std::vector<RenderResult> rendered; // in the order of the inputs
    std::vector<Failure> failures;      // one per file that failed, in the order of the inputs
};

struct BatchFile
{
    std::filesystem::path input, output;
};

// The files of a batch: each input into outDir under its file name; a folder's audio files (by
// extension, in sorted order; links followed, except into a cycle) into the same relative paths
// under outDir.
std::vector<BatchFile> batchFiles (const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& outDir);

// Renders every file on at most jobs threads: jobs files at a time, each job measuring inline; only
// when there are fewer files than jobs does each output's meter run on a thread of its own beside
// the engine. Each output is the same as rendering that file alone; a file that fails is reported
// (also to onFailure, as it happens) and the others still complete. Output folders under outDir
// are made as needed. Each output is committed as soon as it is rendered, unless commit is false
// (then each result's pending file waits for its commit()).
BatchOutcome renderBatch (const std::vector<BatchFile>& files, const Settings& settings, int jobs, Progress& progress,
                          const std::function<void (const Failure&)>& onFailure, bool commit = true);

// Runs work (i) for i = 0 ... n - 1 on at most jobs threads.
void forEachOnThreads (size_t n, int jobs, const std::function<void (size_t)>& work);
} // namespace kz::cli
