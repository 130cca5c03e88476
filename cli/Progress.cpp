#include "cli/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace kz::cli
{
Progress::Progress (std::string whatText, double totalSeconds, bool quiet)
    : enabled (! quiet && ::isatty (STDERR_FILENO) != 0), what (std::move (whatText)), total (totalSeconds)
{
}

Progress::~Progress() { finish(); }

std::string Progress::line (double fraction, double doneSeconds, double totalSeconds, double elapsed)
{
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

void Progress::addWork (double audioSeconds)
{
    const std::lock_guard<std::mutex> lock (drawing);
    shownBefore = fraction();
    doneBefore = done.load();
    accumulate (total, audioSeconds);
}

double Progress::fraction() const
{
    const double left = total.load() - doneBefore;
    if (! (left > 0.0))
        return shownBefore;
    const double room = (1.0 - shownBefore) * (morePasses ? 0.5 : 1.0);
    return std::clamp (shownBefore + room * (done.load() - doneBefore) / left, shownBefore, 1.0);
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
            for (int highest = highestPass.load(); pass > highest && ! highestPass.compare_exchange_weak (highest, pass);)
            {
            }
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
    const int passNow = highestPass.load();
    const auto passText = passNow > 1 ? "  pass " + std::to_string (passNow) : std::string();
    std::fprintf (stderr, "\r\033[K%s%s  %s", what.c_str(), passText.c_str(), line (fraction(), done.load(), total.load(), elapsed).c_str());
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
