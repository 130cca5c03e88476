#pragma once

#include "cli/Render.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace kz::cli
{
// A one-line progress report on stderr (what, percentage, speed as × real time, time left),
// redrawn at most ten times a second, only when stderr is a terminal and not quietened. Worker
// threads call add() as they go; all of it is thread-safe.
class Progress
{
public:
    Progress (std::string what, double totalSeconds, bool quiet);
    ~Progress();

    bool shown() const { return enabled; }

    void add (double audioSeconds);

    // Adds to the work to do, for passes that turn out to be needed.
    void addWork (double audioSeconds) { accumulate (total, audioSeconds); }

    void setWhat (const std::string& newWhat);

    // A callback for one file's render that adds its progress here, and each extra pass's work.
    // firstPassCounted: the file's length is already in the work to do (a batch adds every file's
    // before it starts); otherwise the first pass adds it as soon as it is known.
    ProgressCallback callback (bool firstPassCounted = true);

    // Removes the line.
    void finish();

    // "42 %  310x real time  0:03 left" for done out of total audio seconds in elapsed seconds.
    static std::string line (double done, double total, double elapsed);

private:
    static void accumulate (std::atomic<double>& value, double amount)
    {
        double old = value.load();
        while (! value.compare_exchange_weak (old, old + amount))
        {
        }
    }

    void draw (bool force);

    const bool enabled;
    std::string what;
    std::atomic<double> done { 0.0 }, total { 0.0 };
    std::mutex drawing;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn {};
    bool drawn = false;
};
} // namespace kz::cli
