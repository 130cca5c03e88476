#include "cli/Batch.h"

#include "cli/AudioFiles.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kzcli
{
BatchOutcome renderBatch (const std::vector<juce::File>& inputs, const juce::File& outDir, const Settings& settings, int jobs,
                          Progress& progress, const std::function<void (const std::string&)>& onError)
{
    const size_t n = inputs.size();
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
        const auto [at, isNew] = firstWithName.emplace (inputs[i].getFileName(), i);
        if (! isNew)
        {
            runs[i] = false;
            failed (i, (shownName (inputs[i]) + ": has the same name as " + shownName (inputs[at->second])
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
                auto result = renderFile (inputs[i], outDir.getChildFile (inputs[i].getFileName()), settings, progress.callback());
                result.commit();
                results[i] = std::move (result);
            }
            catch (const std::exception& e)
            {
                failed (i, e.what());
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
} // namespace kzcli
