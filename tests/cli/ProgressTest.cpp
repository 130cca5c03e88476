#include "CliFixture.h"

#include "cli/Progress.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using kz::test::writeAudio;

// At a steady pace the time left counts down with the clock; where the work slows (a measuring
// pass, then a slower engine pass) it holds instead of going up, and follows again once the work
// has caught up with it.
TEST (TimeLeft, CountsDownAndNeverGrows)
{
    kz::cli::TimeLeft steady;
    EXPECT_LT (steady.at (0.1, 0.01), 0.0) << "nothing to go by yet";
    for (double t = 1.0; t < 10.0; t += 1.0)
        EXPECT_NEAR (steady.at (t, t / 10.0), 10.0 - t, 1e-9);
    EXPECT_EQ (steady.at (10.0, 1.0), 0.0);

    // A third done in the first second, then a tenth in each of the next two: 2 s left at the
    // first pace, 4.5 s at the pace so far.
    kz::cli::TimeLeft slowing;
    EXPECT_NEAR (slowing.at (1.0, 1.0 / 3.0), 2.0, 1e-9);
    EXPECT_NEAR (slowing.at (3.0, 0.4), 2.0, 1e-9);
    EXPECT_NEAR (slowing.at (6.0, 0.75), 2.0, 1e-9);
    EXPECT_NEAR (slowing.at (8.0, 0.9), 8.0 / 9.0, 1e-9);
}

// One redraw of the progress line as a terminal shows it: "<head>  <n> %  <speed>  <m:ss> left".
struct Frame
{
    std::string head;
    int percent = 0;
    std::optional<int> secondsLeft;
};

class ProgressLine : public kz::test::CliScratch
{
protected:
    // Runs kz-loudness in the folder with stderr on a terminal (stdout into a file there), and
    // returns its exit status and every frame it drew.
    std::pair<int, std::vector<Frame>> runOnTerminal (const std::vector<std::string>& args) const
    {
        const int master = ::posix_openpt (O_RDWR | O_NOCTTY);
        EXPECT_GE (master, 0);
        ::grantpt (master);
        ::unlockpt (master);
        const int terminal = ::open (::ptsname (master), O_RDWR | O_NOCTTY);
        EXPECT_GE (terminal, 0);
        std::string shown; // read as it comes, so that the writer never waits
        std::thread reader (
            [&]
            {
                char bytes[4096];
                for (ssize_t n; (n = ::read (master, bytes, sizeof (bytes))) > 0;)
                    shown.append (bytes, (size_t) n);
            });

        const pid_t pid = kz::test::startKzLoudness (dir, args, { "table.txt" }, { {}, terminal });
        int status = 0;
        if (pid > 0)
            ::waitpid (pid, &status, 0);
        ::close (terminal); // the reader sees the end
        reader.join();
        ::close (master);

        std::vector<Frame> frames;
        const std::regex frame (R"(^(.*?)  (\d+) %(?:  \d+x real time)?(?:  (\d+):(\d\d) left)?$)");
        size_t at = 0;
        for (size_t next; at < shown.size(); at = next)
        {
            const auto start = shown.find ("\r\033[K", at);
            if (start == std::string::npos)
                break;
            next = shown.find ("\r\033[K", start + 4);
            const auto text = shown.substr (start + 4, (next == std::string::npos ? shown.size() : next) - start - 4);
            std::smatch m;
            if (std::regex_match (text, m, frame))
            {
                Frame f { m[1], std::stoi (m[2]), {} };
                if (m[3].matched)
                    f.secondsLeft = std::stoi (m[3]) * 60 + std::stoi (m[4]);
                frames.push_back (f);
            }
        }
        if (frames.size() < 3)
            ADD_FAILURE() << "drawn: " << shown;
        return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, frames };
    }

    // The highest number after word ("pass 3") in any frame's head, or 0.
    static int highest (const std::vector<Frame>& frames, const std::string& word)
    {
        int most = 0;
        for (const auto& f : frames)
            if (const auto at = f.head.find (word + " "); at != std::string::npos)
                most = std::max (most, std::atoi (f.head.c_str() + at + word.size() + 1));
        return most;
    }
};

// The line only goes forwards and ends at 100 %: the percentage never falls and the time left
// never grows, whatever passes follow; it names the stage, with passes and renders numbered as the
// report counts them, or for a batch the files done.
TEST_F (ProgressLine, GoesForwardsToTheEndAndCountsAsTheReport)
{
    for (const char* name : { "in.wav", "a.wav", "b.wav", "c.wav" })
        ASSERT_TRUE (writeAudio (file (name), kz::test::noise (2, 48000 * 12, 0.3f), 48000.0));
    ASSERT_TRUE (fs::create_directory (file ("out")));

    const struct
    {
        std::vector<std::string> args;
        std::vector<std::string> stages; // each shown at some point
    } cases[] {
        { { "render", "in.wav", "out.wav", "--mode", "linear" }, { "in.wav  measuring", "in.wav" } },
        { { "render", "in.wav", "out.wav", "--exact", "--target", "-14" }, { "in.wav  pass 1", "in.wav  writing" } },
        { { "render", "in.wav", "out.wav", "--mode", "linear", "--exact" }, { "in.wav  measuring", "in.wav  pass 1", "in.wav  writing" } },
        { { "render", "in.wav", "out.mp3", "--true-peak" }, { "in.wav", "in.wav  decoding OUT" } },
        { { "render", "a.wav", "b.wav", "c.wav", "--out-dir", "out", "--jobs", "1" }, { "0 of 3 files done", "3 of 3 files done" } },
        { { "render", "a.wav", "b.wav", "c.wav", "--out-dir", "out", "--album" }, { "0 of 3 files measured", "3 of 3 files rendered" } },
    };
    for (const auto& c : cases)
    {
        auto args = c.args;
        for (const char* more : { "--block", "2", "--report", "r.json" })
            args.push_back (more);
        SCOPED_TRACE (args[1] + " " + args[2] + " " + args[3]);
        const auto [status, frames] = runOnTerminal (args);
        EXPECT_EQ (status, 0);
        ASSERT_GE (frames.size(), 3u);

        for (size_t i = 1; i < frames.size(); ++i)
        {
            EXPECT_GE (frames[i].percent, frames[i - 1].percent) << frames[i].head;
            if (frames[i].secondsLeft && frames[i - 1].secondsLeft)
            {
                EXPECT_LE (*frames[i].secondsLeft, *frames[i - 1].secondsLeft) << frames[i].head << " " << frames[i].percent << " %";
            }
        }
        EXPECT_EQ (frames.back().percent, 100);
        for (const auto& stage : c.stages)
            EXPECT_TRUE (std::any_of (frames.begin(), frames.end(), [&] (const Frame& f) { return f.head == stage; })) << stage;

        // Numbered as the report counts: --exact's passes, a lossy OUT's renders; none in a batch.
        const auto report = nlohmann::json::parse (kz::test::readText (file ("r.json")));
        const auto& one = report.is_array() ? report[0] : report;
        EXPECT_EQ (highest (frames, "pass"), one.contains ("exact") ? one["exact"]["passes"].get<int>() : 0);
        const int renders = one.contains ("encoded_peak") ? one["encoded_peak"]["renders"].get<int>() : 1;
        EXPECT_EQ (std::max (1, highest (frames, "render")), renders);
        if (report.is_array())
        {
            int filesDone = 0;
            for (const auto& f : frames)
            {
                EXPECT_GE (std::atoi (f.head.c_str()), filesDone) << f.head;
                filesDone = std::atoi (f.head.c_str());
            }
        }
    }
}
} // namespace
