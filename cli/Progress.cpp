#include "cli/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace kz::cli
{
double TimeLeft::at (double elapsed, double fraction)
{
    if (fraction >= 1.0)
        shown = 0.0;
    else if (elapsed > 0.2 && fraction > 0.0)
    {
        const double atThisPace = elapsed * (1.0 - fraction) / fraction;
        shown = shown < 0.0 ? atThisPace : std::min (shown, atThisPace);
    }
    return shown;
}

Progress::Progress (std::string whatText, bool quiet) : enabled (! quiet && ::isatty (STDERR_FILENO) != 0), what (std::move (whatText)) {}

Progress::~Progress() { finish(); }

double Progress::weightOf (Stage s)
{
    // Timed on the demo programme (1:45 of stereo WAV) beside a pass rendering it into a WAV:
    // measuring IN takes about 0.3 of it, decoding an MP3 OUT about 0.3, copying the closest pass
    // into OUT about 0.4. Passes into lossy formats take longer; the estimate of the time left
    // follows the pace as it goes.
    switch (s)
    {
        case Stage::measuring: return 0.3;
        case Stage::pass: return 1.0;
        case Stage::writing: return 0.4;
        case Stage::decoding: return 0.3;
        case Stage::encodedPeak: return 1.0;
    }
    return 1.0;
}

double Progress::workOf (double seconds, const WorkPlan& p)
{
    return seconds
           * ((p.measuring ? weightOf (Stage::measuring) : 0.0) + p.passes * weightOf (Stage::pass)
              + (p.search ? weightOf (Stage::writing) : 0.0) + (p.decoding ? weightOf (Stage::decoding) : 0.0)
              + p.encodedRenders * (weightOf (Stage::encodedPeak) + weightOf (Stage::decoding)));
}

namespace
{
std::string minutes (double seconds)
{
    const int s = (int) std::ceil (std::max (0.0, seconds));
    char text[32];
    std::snprintf (text, sizeof (text), "%d:%02d", s / 60, s % 60);
    return text;
}

std::string speedText (double speed)
{
    char text[48];
    std::snprintf (text, sizeof (text), "  %.0fx real time", speed);
    return text;
}
} // namespace

std::string Progress::line (double fraction, double speed, double secondsLeft)
{
    auto text = std::to_string ((int) (std::clamp (fraction, 0.0, 1.0) * 100.0)) + " %";
    if (speed > 0.0)
        text += speedText (speed);
    if (secondsLeft >= 0.0)
        text += "  " + minutes (secondsLeft) + " left";
    return text;
}

std::string Progress::lineOfUnknownLength (double secondsDone, double speed)
{
    return minutes (secondsDone) + " done" + (speed > 0.0 ? speedText (speed) : std::string());
}

void Progress::countFiles (int n, const std::string& doneWord)
{
    const std::lock_guard<std::mutex> lock (state);
    files = n;
    filesDone = 0;
    filesDoneWord = doneWord;
}

void Progress::expectWork (double seconds, const WorkPlan& plan)
{
    if (! enabled)
        return;
    const std::lock_guard<std::mutex> lock (state);
    const double work = workOf (seconds, plan);
    addWork (work);
    expectedWork += work;
}

void Progress::addWork (double work)
{
    if (! (work > 0.0))
        return;
    shownBefore = fraction();
    doneBefore = doneWork.load();
    total += work;
}

void Progress::takeWork (double work)
{
    const double expected = std::min (expectedWork, work);
    expectedWork -= expected;
    addWork (work - expected);
}

double Progress::fraction() const
{
    const double left = total - doneBefore;
    if (! (left > 0.0))
        return std::max (shownBefore, lastFraction);
    const double f = shownBefore + (1.0 - shownBefore) * (doneWork.load() - doneBefore) / left;
    return std::clamp (f, std::max (shownBefore, lastFraction), 1.0);
}

void Progress::addDone (double work, double audioSeconds)
{
    if (work > 0.0)
        accumulate (doneWork, work);
    if (audioSeconds > 0.0)
        accumulate (audioDone, audioSeconds);
}

void Progress::drawSoon()
{
    std::unique_lock<std::mutex> lock (state, std::try_to_lock);
    if (lock.owns_lock())
        draw (false, lock);
}

void Progress::draw (bool force, std::unique_lock<std::mutex>&)
{
    const auto now = std::chrono::steady_clock::now();
    if (completed || (! force && drawn && now - lastDrawn < std::chrono::milliseconds (100)))
        return;

    const double elapsed = std::chrono::duration<double> (now - started).count();
    const double speed = elapsed > 0.2 ? audioDone.load() / elapsed : 0.0;
    std::string text;
    if (total > 0.0)
    {
        lastFraction = fraction();
        text = line (lastFraction, speed, timeLeft.at (elapsed, lastFraction));
    }
    else
        text = lineOfUnknownLength (audioDone.load(), speed);

    const auto head = files > 0 ? std::to_string (filesDone) + " of " + std::to_string (files) + (files == 1 ? " file " : " files ") + filesDoneWord
                                : what + (stage.empty() ? std::string() : "  " + stage);
    std::fprintf (stderr, "\r\033[K%s  %s", head.c_str(), text.c_str());
    std::fflush (stderr);
    lastDrawn = now;
    drawn = true;
}

void Progress::clearLine()
{
    if (drawn)
    {
        std::fprintf (stderr, "\r\033[K");
        std::fflush (stderr);
        drawn = false;
    }
}

void Progress::complete()
{
    if (! enabled)
        return;
    std::unique_lock<std::mutex> lock (state);
    if (total > 0.0)
    {
        shownBefore = lastFraction = 1.0;
        doneBefore = total;
    }
    filesDone = files;
    draw (true, lock);
    clearLine();
    completed = true;
}

void Progress::finish()
{
    const std::lock_guard<std::mutex> lock (state);
    clearLine();
}

std::unique_ptr<Progress::File> Progress::file (const WorkPlan& plan, double seconds) { return std::make_unique<File> (*this, plan, seconds); }

//==============================================================================
Progress::File::File (Progress& p, const WorkPlan& workPlan, double length) : progress (p), plan (workPlan)
{
    if (! progress.enabled)
        return;
    if (length > 0.0)
    {
        const std::lock_guard<std::mutex> lock (progress.state);
        lengthKnown (length);
    }
    report = [this] (double secondsDone, double totalSeconds, Step now) { reported (secondsDone, totalSeconds, now); };
}

Progress::File::~File()
{
    if (! progress.enabled)
        return;
    std::unique_lock<std::mutex> lock (progress.state);
    progress.addDone (expected - done, 0.0);
    if (progress.files > 0)
        progress.filesDone = std::min (progress.filesDone + 1, progress.files);
    progress.draw (false, lock);
}

void Progress::File::lengthKnown (double length)
{
    seconds = length;
    expected = workOf (seconds, plan);
    progress.takeWork (expected);
}

double Progress::File::workLeftAfter (const Step& s) const
{
    const double writing = plan.search ? weightOf (Stage::writing) : 0.0;
    const double decoding = plan.decoding ? weightOf (Stage::decoding) : 0.0;
    // The encoded-peak renders expected after render n (the first is the pass), each decoded again.
    const auto rendersAfter = [&] (int n)
    { return std::max (0, 1 + plan.encodedRenders - n) * (weightOf (Stage::encodedPeak) + weightOf (Stage::decoding)); };
    switch (s.stage)
    {
        case Stage::measuring: return plan.passes * weightOf (Stage::pass) + writing + decoding + rendersAfter (1);
        case Stage::pass: return std::max (0, plan.passes - s.number) * weightOf (Stage::pass) + writing + decoding + rendersAfter (1);
        case Stage::writing: return decoding + rendersAfter (1);
        case Stage::decoding: return rendersAfter (s.number);
        case Stage::encodedPeak: return weightOf (Stage::decoding) + rendersAfter (s.number);
    }
    return 0.0;
}

void Progress::File::reported (double secondsDone, double totalSeconds, Step now)
{
    if (seconds < 0.0 || now != step)
    {
        const std::unique_lock<std::mutex> lock (progress.state);
        if (seconds < 0.0)
            lengthKnown (totalSeconds);
        if (now != step)
        {
            // The work now expected of this file: what it has done, this step and the plan's
            // stages after it. More is added; less (passes it did not need) is counted done.
            step = now;
            stepSeconds = 0.0;
            const double wanted = done + seconds * (weightOf (step.stage) + workLeftAfter (step));
            if (wanted > expected)
                progress.addWork (wanted - expected);
            else
                progress.addDone (expected - wanted, 0.0);
            done += std::max (0.0, expected - wanted);
            expected = std::max (expected, wanted);

            if (progress.files == 0)
            {
                switch (step.stage)
                {
                    case Stage::measuring: progress.stage = "measuring"; break;
                    case Stage::pass: progress.stage = plan.search ? "pass " + std::to_string (step.number) : std::string(); break;
                    case Stage::writing: progress.stage = "writing"; break;
                    case Stage::decoding: progress.stage = "decoding OUT"; break;
                    case Stage::encodedPeak: progress.stage = "encoded peak, render " + std::to_string (step.number); break;
                }
            }
        }
    }

    const double advanced = secondsDone - stepSeconds;
    if (! (advanced > 0.0))
        return;
    stepSeconds = secondsDone;
    if (! (seconds > 0.0))
    {
        // A pipe of unknown length: only the audio done is shown.
        progress.addDone (0.0, advanced);
        progress.drawSoon();
        return;
    }
    // Never more than expected of it: a step longer than the file's length adds its own.
    const double work = advanced * weightOf (step.stage);
    if (done + work > expected)
    {
        const std::lock_guard<std::mutex> lock (progress.state);
        progress.addWork (done + work - expected);
        expected = done + work;
    }
    done += work;
    progress.addDone (work, advanced);
    progress.drawSoon();
}
} // namespace kz::cli
