#include "cli/Batch.h"

#include "cli/AudioFiles.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kz::cli
{
std::vector<BatchFile> batchFiles (const std::vector<juce::File>& inputs, const juce::File& outDir)
{
    std::vector<BatchFile> files;
    for (const auto& in : inputs)
    {
        if (! in.isDirectory())
        {
            files.push_back ({ in, outDir.getChildFile (in.getFileName()) });
            continue;
        }
        auto found = in.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::noCycles);
        found.sort();
        for (const auto& f : found)
            if (isAudioFileName (f) && ! f.getFileName().startsWithChar ('.') && ! f.isAChildOf (outDir) && f != outDir)
                files.push_back ({ f, outDir.getChildFile (f.getRelativePathFrom (in)) });
    }
    return files;
}

BatchOutcome renderBatch (const std::vector<BatchFile>& files, const Settings& batchSettings, int jobs, Progress& progress,
                          const std::function<void (const std::string&)>& onError)
{
    const size_t n = files.size();
    auto settings = batchSettings;
    settings.meterOnThread = jobs > (int) n;
    std::vector<std::optional<RenderResult>> results (n);
    std::vector<std::string> errors (n);
    std::mutex reporting;

    const auto failed = [&] (size_t i, const std::string& message)
    {
        const std::lock_guard<std::mutex> lock (reporting);
        errors[i] = message;
        if (onError)
            onError (message);
    };

    // Two inputs of the same name would write one output.
    std::map<juce::String, size_t> firstWithName;
    std::vector<bool> runs (n, true);
    for (size_t i = 0; i < n; ++i)
    {
        const auto [at, isNew] = firstWithName.emplace (files[i].output.getFullPathName(), i);
        if (! isNew)
        {
            runs[i] = false;
            failed (i, (shownName (files[i].input) + ": has the same name as " + shownName (files[at->second].input)
                        + "; their outputs would be one file").toStdString());
        }
    }

    std::atomic<size_t> next { 0 };
    const auto work = [&]
    {
        for (size_t i = next++; i < n; i = next++)
        {
            if (! runs[i])
                continue;
            try
            {
                const auto folder = files[i].output.getParentDirectory();
                if (! folder.isDirectory() && ! folder.createDirectory())
                    throw Failure ((shownName (folder) + ": cannot be made").toStdString());
                auto result = renderFile (files[i].input, files[i].output, settings, progress.callback());
                result.commit();
                results[i] = std::move (result);
            }
            catch (const Failure& e)
            {
                failed (i, e.what());
            }
            catch (const std::exception& e)
            {
                failed (i, (shownName (files[i].input) + ": " + e.what()).toStdString());
            }
        }
    };

    std::vector<std::thread> workers;
    for (int j = 1; j < std::min<int> (jobs, (int) n); ++j)
        workers.emplace_back (work);
    work();
    for (auto& w : workers)
        w.join();

    BatchOutcome outcome;
    for (size_t i = 0; i < n; ++i)
    {
        if (results[i])
            outcome.rendered.push_back (std::move (*results[i]));
        if (! errors[i].empty())
            outcome.errors.push_back (errors[i]);
    }
    return outcome;
}
} // namespace kz::cli
