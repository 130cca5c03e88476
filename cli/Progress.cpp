#include "cli/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace kz::cli
{
Progress::Progress (std::string whatText, double totalSeconds, bool quiet)
    : enabled (! quiet && ::isatty (STDERR_FILENO) != 0), what (std::move (whatText)), total (totalSeconds)
{
}

Progress::~Progress() { finish(); }

std::string Progress::line (double doneSeconds, double totalSeconds, double elapsed)
{
    const double fraction = totalSeconds > 0.0 ? std::clamp (doneSeconds / totalSeconds, 0.0, 1.0) : 0.0;
    char text[128];
    int length = std::snprintf (text, sizeof (text), "%d %%", (int) (fraction * 100.0));
    if (elapsed > 0.2 && doneSeconds > 0.0)
    {
        const double speed = doneSeconds / elapsed;
        const int left = (int) std::ceil (std::max (0.0, totalSeconds - doneSeconds) / speed);
        std::snprintf (text + length, sizeof (text) - (size_t) length, "  %.0fx real time  %d:%02d left", speed, left / 60, left % 60);
    }
    return text;
}

void Progress::add (double audioSeconds)
{
    if (! enabled)
        return;
    accumulate (done, audioSeconds);
    draw (false);
}

ProgressCallback Progress::callback (bool firstPassCounted)
{
    if (! enabled)
        return {};

    // The seconds done of the pass last reported; pass 0 before the first when its work is not counted yet.
    auto last = std::make_shared<std::pair<double, int>> (0.0, firstPassCounted ? 1 : 0);
    return [this, last] (double secondsDone, double totalSeconds, int pass)
    {
        if (pass != last->second)
        {
            addWork (totalSeconds);
            *last = { 0.0, pass };
        }
        add (secondsDone - last->first);
        last->first = secondsDone;
    };
}

void Progress::setWhat (const std::string& newWhat)
{
    if (! enabled)
        return;
    const std::lock_guard<std::mutex> lock (drawing);
    what = newWhat;
}

void Progress::draw (bool force)
{
    std::unique_lock<std::mutex> lock (drawing, std::try_to_lock);
    if (! lock.owns_lock())
        return;

    const auto now = std::chrono::steady_clock::now();
    if (! force && drawn && now - lastDrawn < std::chrono::milliseconds (100))
        return;

    const double elapsed = std::chrono::duration<double> (now - started).count();
    std::fprintf (stderr, "\r\033[K%s  %s", what.c_str(), line (done.load(), total.load(), elapsed).c_str());
    std::fflush (stderr);
    lastDrawn = now;
    drawn = true;
}

void Progress::finish()
{
    const std::lock_guard<std::mutex> lock (drawing);
    if (drawn)
    {
        std::fprintf (stderr, "\r\033[K");
        std::fflush (stderr);
        drawn = false;
    }
}
} // namespace kz::cli
