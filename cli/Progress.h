#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace kz::cli
{
// Called now and then with the seconds of audio of the current pass done so far, out of
// totalSeconds, and the pass's number (passes after the first are extra work).
using ProgressCallback = std::function<void (double secondsDone, double totalSeconds, int pass)>;

// A one-line progress report on stderr (what, the pass beyond the first, percentage, speed as × real
// time, time left), redrawn at most ten times a second, only when stderr is a terminal and not
// quietened. Worker threads call add() as they go; all of it is thread-safe. The percentage never
// goes back: work added on the way (another pass) spreads over what is left to show.
class Progress
{
public:
    Progress (std::string what, double totalSeconds, bool quiet);
    ~Progress();

    bool shown() const { return enabled; }

    void add (double audioSeconds);

    // Adds to the work to do, for passes that turn out to be needed.
    void addWork (double audioSeconds);

    void setWhat (const std::string& newWhat);

    // Passes may follow the work known so far (--exact, linear mode's measuring pass): each share of
    // work added fills only half of what is left to show, keeping room for the next.
    void expectMorePasses() { morePasses = true; }

    // A callback for one file's render that adds its progress here, and each extra pass's work.
    // firstPassCounted: the file's length is already in the work to do (a batch adds every file's
    // before it starts); otherwise the first pass adds it as soon as it is known.
    ProgressCallback callback (bool firstPassCounted = true);

    // Removes the line.
    void finish();

    // "42 %  310x real time  0:03 left": the fraction shown, and done out of total audio seconds
    // in elapsed seconds for the speed and the time left.
    static std::string line (double fraction, double done, double total, double elapsed);

private:
    static void accumulate (std::atomic<double>& value, double amount)
    {
        double old = value.load();
        while (! value.compare_exchange_weak (old, old + amount))
        {
        }
    }

    void draw (bool force);

    // The fraction to show: done out of total, the part after the last added work spread over what
    // was left to show then. Called with drawing locked.
    double fraction() const;

    const bool enabled;
    std::string what;
    std::atomic<double> done { 0.0 }, total { 0.0 };
    std::atomic<int> highestPass { 1 }; // of the passes reported
    std::atomic<bool> morePasses { false };
    std::mutex drawing;
    double shownBefore = 0.0, doneBefore = 0.0; // the fraction shown and the work done when work was last added
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn {};
    bool drawn = false;
};
} // namespace kz::cli
