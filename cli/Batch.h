#pragma once

#include "cli/Failure.h"
#include "cli/Outcome.h"
#include "cli/Progress.h"
#include "cli/Settings.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kz::cli
{
struct BatchFile
{
    std::filesystem::path input, output;
};

// The files of a batch: each input into outDir under its file name; a folder's audio files (by
// extension, in sorted order; links followed, except into a cycle) into the same relative paths
// under outDir (leaving out outDir's own files when outDir lies inside the folder). Throws Failure,
// before anything is written, for a folder that holds no audio files and for an output that would
// land on an input (outDir the input folder itself, say).
std::vector<BatchFile> batchFiles (const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& outDir);

// The files measure reads: each input file as it is, each folder's audio files as batchFiles finds
// them. Throws Failure for a folder that holds no audio files.
std::vector<std::filesystem::path> inputFiles (const std::vector<std::filesystem::path>& inputs);

// Renders every file on at most jobs threads: jobs files at a time, each job measuring inline; only
// when there are fewer files than jobs does each output's meter run on a thread of its own beside
// the engine. Each output is the same as rendering that file alone; a file that fails is reported
// (also to onFailure, as it happens) and the others still complete. Output folders under outDir
// are made as needed. Each output is committed as soon as it is rendered, unless commit is false
// (then each result's pending file waits for its commit()). Every file has its outcome, rendered
// or failed, in the order of the files.
Outcomes renderBatch (const std::vector<BatchFile>& files, const Settings& settings, int jobs, Progress& progress,
                          const std::function<void (const Failure&)>& onFailure, bool commit = true);

// Runs work (i) for i = 0 ... n - 1 on at most jobs threads.
void forEachOnThreads (size_t n, int jobs, const std::function<void (size_t)>& work);
} // namespace kz::cli
