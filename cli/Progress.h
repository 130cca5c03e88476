#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kz::cli
{
// The stages of one file's work, as the progress line names them.
enum class Stage
{
    measuring,  // IN measured before it is rendered ("measuring")
    pass,       // an engine pass into OUT, or one of --exact's search ("pass 2")
    writing,    // the search's closest pass written into OUT ("writing")
    decoding,   // a lossy OUT decoded and measured as written ("decoding OUT")
    encodedPeak // a lossy OUT rendered again under a lower ceiling ("encoded peak, render 2")
};

// Where one file's work stands: its stage and, for passes and renders, their number as the report
// counts them (from 1). A pass is given by its number alone.
struct Step
{
    Step (int passNumber) : number (passNumber) {}
    Step (Stage s, int n = 1) : stage (s), number (n) {}
    bool operator== (const Step& other) const { return stage == other.stage && number == other.number; }
    bool operator!= (const Step& other) const { return ! (*this == other); }

    Stage stage = Stage::pass;
    int number = 1;
};

// Called now and then with the seconds of the file done so far in a step, out of totalSeconds (0
// while a pipe's length is unknown).
using ProgressCallback = std::function<void (double secondsDone, double totalSeconds, Step step)>;

// The work one file is expected to take, as known before it starts; a search's further passes and
// encoded-peak renders add to it as they start, passes it did not need are counted done when it
// writes.
struct WorkPlan
{
    bool measuring = false; // IN measured first
    int passes = 1;         // engine passes
    bool search = false;    // --exact: its passes numbered on the line, the closest written into OUT
    bool decoding = false;  // a lossy OUT decoded and measured
    int encodedRenders = 0; // a lossy OUT rendered again under a lower ceiling (and decoded again), beyond the first

    // A file measured and nothing more.
    static WorkPlan measuringOnly()
    {
        WorkPlan plan;
        plan.measuring = true;
        plan.passes = 0;
        return plan;
    }
};

// The time left as the progress line shows it: at the pace so far (the time taken over the fraction
// done, which averages out each stage's own speed), and never more than shown before, so that it
// only counts down; where the work slows it holds until the work catches up with it.
class TimeLeft
{
public:
    // The seconds left after elapsed seconds with this fraction of the work done; negative while
    // there is nothing to go by yet.
    double at (double elapsed, double fraction);

private:
    double shown = -1.0;
};

// A one-line progress report on stderr (the file and its stage, or a batch's count of files;
// percentage, speed as × real time, time left), redrawn at most ten times a second, only when
// stderr is a terminal and not quietened. The work is counted in seconds of audio, each stage
// weighed by what it costs beside an engine pass. The percentage never goes back (work added on
// the way, another pass, spreads over what is left to show) and the time left never grows
// (TimeLeft). Thread-safe: files rendered at once report from their own threads.
class Progress
{
public:
    Progress (std::string what, bool quiet);
    ~Progress();

    bool shown() const { return enabled; }

    // A batch: the line counts the files whose work has ended ("3 of 12 files rendered"), from 0.
    void countFiles (int files, const std::string& doneWord);

    // Work that will come (a file of these seconds with this plan), counted in what is left to do
    // now; the files that do it take their share from it instead of adding their own.
    void expectWork (double seconds, const WorkPlan& plan);

    // One file's part of the work, reported through its callback(); when it is destroyed (the file
    // done, or failed), what it was expected to do and did not is counted done. seconds: the file's
    // length when known beforehand (its work is then counted at once); otherwise its first report
    // gives it.
    class File
    {
    public:
        File (Progress& progress, const WorkPlan& plan, double seconds);
        ~File();

        File (const File&) = delete;
        File& operator= (const File&) = delete;

        // Empty when no line is shown.
        const ProgressCallback& callback() const { return report; }

    private:
        void reported (double secondsDone, double totalSeconds, Step step);
        void lengthKnown (double length);
        double workLeftAfter (const Step& step) const; // of the plan's stages, per second of audio

        Progress& progress;
        const WorkPlan plan;
        double seconds = -1.0; // the file's length, once known
        double expected = 0.0; // its work, counted in the work to do
        double done = 0.0;     // its work done
        Step step { Stage::pass, 0 };
        double stepSeconds = 0.0; // the seconds done in the present step
        ProgressCallback report;
    };
    std::unique_ptr<File> file (const WorkPlan& plan, double seconds = 0.0);

    // The work is done: the line shows 100 % once, then goes.
    void complete();

    // Removes the line (before a message, or at the end).
    void finish();

    // "42 %  310x real time  0:03 left": the fraction shown, the speed (none when 0) and the time
    // left (none when negative); "1:10 done  310x real time" for audio of unknown length.
    static std::string line (double fraction, double speed, double secondsLeft);
    static std::string lineOfUnknownLength (double secondsDone, double speed);

    // What a stage costs beside an engine pass, per second of audio; the work a file of these
    // seconds is expected to take with this plan.
    static double weightOf (Stage stage);
    static double workOf (double seconds, const WorkPlan& plan);

private:
    static void accumulate (std::atomic<double>& value, double amount)
    {
        double old = value.load();
        while (! value.compare_exchange_weak (old, old + amount))
        {
        }
    }

    // Each called with the state locked.
    void addWork (double work);  // more to do: what is left to show spreads over it
    void takeWork (double work); // a file's work: from what is expected, the rest added
    double fraction() const;
    void draw (bool force, std::unique_lock<std::mutex>& lock);
    void clearLine();

    // From the files' threads, without the lock.
    void addDone (double work, double audioSeconds);
    void drawSoon();

    const bool enabled;
    std::string what, stage; // the file and its stage's name, or the batch's count
    int files = 0, filesDone = 0;
    std::string filesDoneWord;
    std::atomic<double> doneWork { 0.0 }, audioDone { 0.0 };
    std::mutex state;
    double total = 0.0, expectedWork = 0.0;
    double shownBefore = 0.0, doneBefore = 0.0; // the fraction shown and the work done when work was last added
    double lastFraction = 0.0;
    TimeLeft timeLeft;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn {};
    bool drawn = false, completed = false;
};
} // namespace kz::cli
