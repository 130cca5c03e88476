#include "cli/Batch.h"

#include "cli/Measure.h"
#include "cli/Paths.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
// A folder's audio files at any depth, sorted by path, hidden files left out. Links are followed,
// except a link back to a folder the walk is already inside (a cycle).
std::vector<fs::path> audioFilesIn (const fs::path& folder)
{
    std::error_code error;
    std::vector<fs::path> inside { fs::canonical (folder, error) }; // the folders around the walk's place, outermost first
    std::vector<fs::path> found;
    const auto options = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator at (folder, options, error), end; ! error && at != end; at.increment (error))
    {
        std::error_code unreadable; // a broken link is a file that will not open, as render says
        if (at->is_directory (unreadable))
        {
            inside.resize ((size_t) at.depth() + 1);
            const auto real = fs::canonical (at->path(), unreadable);
            if (unreadable || std::find (inside.begin(), inside.end(), real) != inside.end())
                at.disable_recursion_pending();
            else
                inside.push_back (real);
            continue;
        }
        if (isAudioFileName (at->path()) && at->path().filename().string().front() != '.')
            found.push_back (at->path());
    }
    // By the paths' text, as a listing shows them ("a-b.wav" before "a/b.wav").
    std::sort (found.begin(), found.end(), [] (const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

// A folder's audio files; a folder without any is a failure.
std::vector<fs::path> audioFilesOrFail (const fs::path& folder)
{
    auto found = audioFilesIn (folder);
    if (found.empty())
        throw fileFailure (shownName (folder), "holds no audio files (" + audioExtensionList() + ")");
    return found;
}
} // namespace

std::vector<BatchFile> batchFiles (const std::vector<fs::path>& inputs, const fs::path& outDir)
{
    std::vector<BatchFile> files;
    for (const auto& in : inputs)
    {
        std::error_code error;
        if (! fs::is_directory (in, error))
        {
            files.push_back ({ in, outDir / in.filename() });
            continue;
        }
        // An output folder inside the input folder holds earlier outputs, not inputs.
        const bool outDirInside = isInside (outDir, in);
        const auto sizeBefore = files.size();
        for (const auto& f : audioFilesOrFail (in))
            if (! (outDirInside && isInside (f, outDir)))
                files.push_back ({ f, outDir / f.lexically_relative (in) });
        if (files.size() == sizeBefore)
            throw fileFailure (shownName (in), "holds audio files only inside --out-dir " + shownName (outDir));
    }

    // No output may replace an input: the same path, or one file reached through links.
    std::map<fs::path, fs::path> inputAt;
    for (const auto& f : files)
    {
        std::error_code error;
        inputAt.emplace (fs::weakly_canonical (f.input, error), f.input);
    }
    for (const auto& f : files)
    {
        std::error_code error;
        const auto at = inputAt.find (fs::weakly_canonical (f.output, error));
        if (at != inputAt.end())
            throw usageFailure (shownName (at->second) + ": is an input, and --out-dir " + shownName (outDir)
                                + " would write an output over it; choose another folder");
    }
    return files;
}

std::vector<fs::path> inputFiles (const std::vector<fs::path>& inputs)
{
    std::vector<fs::path> files;
    for (const auto& in : inputs)
    {
        std::error_code error;
        if (! fs::is_directory (in, error))
            files.push_back (in);
        else
            for (auto& f : audioFilesOrFail (in))
                files.push_back (std::move (f));
    }
    return files;
}

Outcomes renderBatch (const std::vector<BatchFile>& files, const Settings& batchSettings, int jobs, Progress& progress,
                          const std::function<void (const Failure&)>& onFailure, bool commit)
{
    const size_t n = files.size();
    auto settings = batchSettings;
    settings.meterOnThread = jobs > (int) n;
    std::vector<std::optional<RenderResult>> results (n);
    std::vector<std::optional<Failure>> failures (n);
    std::mutex reporting;

    const auto failed = [&] (size_t i, const Failure& failure)
    {
        const std::lock_guard<std::mutex> lock (reporting);
        failures[i] = failure;
        if (onFailure)
            onFailure (failure);
    };

    // Two inputs of the same name would write one output.
    std::map<fs::path, size_t> firstWithName;
    std::vector<bool> runs (n, true);
    for (size_t i = 0; i < n; ++i)
    {
        const auto [at, isNew] = firstWithName.emplace (files[i].output, i);
        if (! isNew)
        {
            runs[i] = false;
            failed (i, fileFailure (shownName (files[i].input),
                                    "has the same name as " + shownName (files[at->second].input) + "; their outputs would be one file"));
        }
    }

    // Each file's part of the progress line, its length read first (each file opened once more)
    // only when the line is shown.
    std::vector<std::unique_ptr<Progress::File>> parts;
    for (const auto& f : files)
        parts.push_back (progress.file (renderPlan (settings, f.output), progress.shown() ? durationOf (f.input) : 0.0));

    forEachOnThreads (n, jobs,
                      [&] (size_t i)
                      {
                          const auto part = std::move (parts[i]); // its work ends with this
                          if (! runs[i])
                              return;
                          try
                          {
                              results[i] = failingAs (shownName (files[i].input),
                                                      [&]
                                                      {
                                                          const auto folder = files[i].output.parent_path();
                                                          std::error_code error;
                                                          if (! fs::is_directory (folder, error))
                                                              fs::create_directories (folder, error);
                                                          if (error)
                                                              throw fileFailure (shownName (folder), "cannot be made: " + systemError (error));
                                                          auto result = renderFile (files[i].input, files[i].output, settings, part->callback());
                                                          if (commit)
                                                              result.commit();
                                                          return result;
                                                      });
                          }
                          catch (const Failure& failure)
                          {
                              failed (i, failure);
                          }
                      });

    Outcomes outcomes;
    for (size_t i = 0; i < n; ++i)
    {
        Outcome o { shownName (files[i].input), shownName (files[i].output), {} };
        if (failures[i])
            o.result = *failures[i];
        else
            o.result = std::move (*results[i]);
        outcomes.push_back (std::move (o));
    }
    return outcomes;
}

void forEachOnThreads (size_t n, int jobs, const std::function<void (size_t)>& work)
{
    std::atomic<size_t> next { 0 };
    const auto worker = [&]
    {
        for (size_t i = next++; i < n; i = next++)
            work (i);
    };
    std::vector<std::thread> workers;
    for (int j = 1; j < std::min<int> (jobs, (int) n); ++j)
        workers.emplace_back (worker);
    worker();
    for (auto& w : workers)
        w.join();
}
} // namespace kz::cli
