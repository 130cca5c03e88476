#pragma once

// Collects the median of each benchmark's repetitions while Google Benchmark prints its usual
// report, so that a program can print a summary table of medians at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace kz::bench
{
class MedianCollector : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && ! run.error_occurred)
                medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns (runs);
    }

    // The median CPU time per iteration, in the benchmark's own time unit; 0 when it did not run.
    double median (const std::string& functionAndArgs) const
    {
        const auto found = medians.find (functionAndArgs);
        return found == medians.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> medians;
};

// Runs every benchmark the command line selects, then hands the medians to printTable.
template <typename PrintTable>
int runAndTabulate (int argc, char** argv, PrintTable&& printTable)
{
    benchmark::Initialize (&argc, argv);
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks (&collector);
    printTable (collector);
    benchmark::Shutdown();
    return 0;
}
} // namespace kz::bench
