#include "CliFixture.h"

#include <csignal>
#include <spawn.h>
#include <thread>

extern char** environ;

namespace
{
using kz::test::writeAudio;

// Every bad input gets one line on stderr naming the file (or option) and the problem, a non-zero
// exit status, and leaves the folder as it was, the input untouched.
class BadInput : public kz::test::CliScratch
{
protected:
    void SetUp() override
    {
        CliScratch::SetUp();
        ASSERT_TRUE (writeAudio (file ("good.wav"), kz::test::noise (2, 4800, 0.3f), 48000.0));
        ASSERT_TRUE (file ("empty.wav").create());
        ASSERT_TRUE (file ("folder").createDirectory());
        ASSERT_TRUE (file ("corrupt.wav").replaceWithText ("RIFF....WAVEjunk that is not audio at all"));
        ASSERT_TRUE (writeAudio (file ("three.wav"), kz::test::noise (3, 4800, 0.3f), 48000.0));
        ASSERT_TRUE (writeAudio (file ("cd.wav"), kz::test::noise (2, 4410, 0.3f), 44100.0));
        ASSERT_TRUE (file ("song.m4a").replaceWithText (juce::String ("....ftypM4A ") + "an AAC file in an MP4 container"));

        // Complete files with their ends cut off. libsndfile reads a WAV's or AIFF's frames as far
        // as the file goes: the header's own count shows what is missing.
        for (const char* name : { "cut.wav", "cut16.wav", "cut.aiff", "cut.flac" })
        {
            ASSERT_TRUE (writeAudio (file (name), kz::test::noise (2, 48000, 0.3f), 48000.0, name == std::string ("cut16.wav") ? 16 : 24));
            juce::MemoryBlock data;
            ASSERT_TRUE (file (name).loadFileAsData (data));
            ASSERT_TRUE (file (name).replaceWithData (data.getData(), data.getSize() * 2 / 3));
        }
    }
};

TEST_F (BadInput, OneLineNamingTheProblemAndNothingLeftBehind)
{
    const struct
    {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] {
        { { "render", "missing.wav", "out.wav" }, 1, "missing.wav: does not exist" },
        { { "render", "folder", "out.wav" }, 1, "folder: is a folder, not an audio file" },
        { { "render", "empty.wav", "out.wav" }, 1, "empty.wav: is empty" },
        { { "render", "cut.wav", "out.wav" }, 1, "cut.wav: is truncated" },
        { { "render", "cut16.wav", "out.wav" }, 1, "cut16.wav: is truncated" },
        { { "render", "cut.aiff", "out.wav" }, 1, "cut.aiff: is truncated" },
        { { "render", "cut.flac", "out.wav" }, 1, "cut.flac: is truncated" },
        { { "measure", "cut.aiff" }, 1, "cut.aiff: is truncated" },
        { { "render", "corrupt.wav", "out.wav" }, 1, "corrupt.wav: is not an audio file kz-loudness reads" },
        { { "render", "song.m4a", "out.wav" }, 1, "song.m4a: is not an audio file kz-loudness reads" },
        { { "render", "three.wav", "out.wav" }, 1, "three.wav: has 3 channels; only mono and stereo are supported" },
        { { "render", "good.wav", "good.wav" }, 1, "good.wav: is the input file" },
        { { "render", "good.wav", "./folder/../good.wav" }, 1, "good.wav: is the input file" },
        { { "render", "good.wav", "nowhere/out.wav" }, 1, "nowhere/out.wav: the folder nowhere does not exist" },
        { { "render", "good.wav", "/proc/kz-loudness-out.wav" }, 1, "/proc/kz-loudness-out.wav: cannot be written" },
        { { "render", "good.wav", "folder" }, 1, "folder: cannot write files without an extension" },
        { { "render", "good.wav", "out.m4a" }, 1, "out.m4a: cannot write \".m4a\" files" },
        { { "render", "good.wav", "out.flac", "--bits", "32" }, 1, "out.flac: FLAC holds 16 or 24 bits" },
        { { "render", "good.wav", "out.mp3", "--bits", "16" }, 1, "out.mp3: --bits is for WAV, AIFF and FLAC" },
        { { "render", "cd.wav", "out.opus" }, 1, "out.opus: Opus holds 8, 12, 16, 24 or 48 kHz audio, not 44100 Hz" },
        { { "render", "good.wav", "out.wav", "--report", "good.wav" }, 1, "good.wav: --report names an input file" },
        { { "render", "good.wav", "out.wav", "--plot", "good.wav" }, 1, "good.wav: the plot is a PNG" },
        { { "render", "good.wav", "out.wav", "--report", "out.wav" }, 1, "out.wav: --report names an output file" },
        { { "render", "good.wav", "out.wav", "--report", "x.png", "--plot", "x.png" }, 1, "x.png: --plot names the same file as --report" },
        { { "render", "good.wav", "out.wav", "--report", "-" }, 1, "standard output: --report names standard output" },
        { { "render", "in", "good.wav", "--out-dir", "folder", "--report", "folder/good.wav" }, 1, "folder/good.wav: --report names an output file" },
        { { "render", "good.wav", "out.wav", "--plot", "nowhere/plot.png" }, 1, "nowhere/plot.png: the folder nowhere does not exist" },
        { { "render", "good.wav", "out.wav", "--plot", "plot.jpg" }, 1, "plot.jpg: the plot is a PNG" },
        { { "render", "good.wav", "bad.wav", "--out-dir", "nowhere" }, 1, "nowhere: the output folder does not exist" },
        { { "render", "good.wav", "out.wav", "--target", "-40" }, 2, "--target: Value -40 not in range" },
        { { "render", "good.wav", "out.wav", "--ceiling", "0.5" }, 2, "--ceiling: Value 0.5 not in range" },
        { { "render", "good.wav", "out.wav", "--speed", "fast" }, 2, "--speed: Failed parsing fast as a" },
        { { "render", "good.wav", "out.wav", "--target", "1-2" }, 2, "--target: Failed parsing 1-2 as a" },
        { { "render", "good.wav", "out.wav", "--block", "0" }, 2, "--block: Value 0 not in range 1 to 16384" },
        { { "render", "good.wav", "out.wav", "--block", "2.5" }, 2, "--block: Failed parsing 2.5 as a" },
        { { "render", "good.wav", "out.wav", "--bits", "20" }, 2, "--bits: 20 not in {16,24,32}" },
        { { "render", "good.wav", "out.wav", "--preset", "cinema" }, 2, "--preset: cinema not in {ebu-r128,atsc-a85,podcast,streaming}" },
        { { "measure", "good.wav", "--check", "cinema" }, 2, "--check: cinema not in" },
        { { "render", "good.wav", "out.wav", "--limiter", "brickwall" }, 2, "--limiter: brickwall not in {clean,zero-latency}" },
        { { "render", "good.wav", "out.wav", "--limiter", "zero-latency", "--true-peak" }, 2, "--true-peak needs --limiter clean" },
        { { "render", "good.wav", "out.wav", "--loud" }, 2, "--loud" },
        { { "render", "good.wav" }, 2, "render takes IN OUT" },
        { { "measure", "corrupt.wav" }, 1, "corrupt.wav: is not an audio file kz-loudness reads" },
    };

    const auto before = listing();
    juce::MemoryBlock good;
    ASSERT_TRUE (file ("good.wav").loadFileAsData (good));

    for (const auto& c : cases)
    {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE (shown);

        const auto r = run (c.args);
        EXPECT_EQ (r.status, c.status);
        EXPECT_EQ (r.err.rfind ("kz-loudness: ", 0), 0u) << r.err;
        EXPECT_NE (r.err.find (c.message), std::string::npos) << r.err;
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ (listing(), before);
    }

    juce::MemoryBlock after;
    ASSERT_TRUE (file ("good.wav").loadFileAsData (after));
    EXPECT_EQ (after, good) << "the input is never modified";
}

using Interrupted = kz::test::CliScratch;

// Interrupted while writing, the renderer removes its temporary file and ends as the signal says.
TEST_F (Interrupted, RenderLeavesNothingBehind)
{
    ASSERT_TRUE (writeAudio (file ("long.wav"), kz::test::noise (2, 48000 * 60, 0.3f), 48000.0));
    for (const int signal : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signal);
        const std::string in = file ("long.wav").getFullPathName().toStdString(), out = file ("out.wav").getFullPathName().toStdString();
        const char* argv[] { KZ_LOUDNESS, "render", in.c_str(), out.c_str(), "--block", "1", "--quiet", nullptr };
        pid_t pid = 0;
        ASSERT_EQ (posix_spawn (&pid, KZ_LOUDNESS, nullptr, nullptr, const_cast<char**> (argv), environ), 0);

        // Wait until the temporary output exists, then interrupt.
        for (int i = 0; i < 1000 && listing().size() < 2; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_EQ (listing().size(), 2) << "a temporary output while rendering";
        ::kill (pid, signal);

        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signal);
        EXPECT_EQ (listing(), juce::StringArray ({ "long.wav" }));
    }
}
} // namespace
