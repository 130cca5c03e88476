#include "CliFixture.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
namespace fs = std::filesystem;
using kz::test::readText;
using kz::test::writeAudio;
using kz::test::writeText;

// Every bad input gets one line on stderr naming the file (or option) and the problem, a non-zero
// exit status, and leaves the folder as it was, the input untouched.
class BadInput : public kz::test::CliScratch
{
protected:
    void SetUp() override
    {
        CliScratch::SetUp();
        ASSERT_TRUE (writeAudio (file ("good.wav"), kz::test::noise (2, 4800, 0.3f), 48000.0));
        ASSERT_TRUE (writeText (file ("empty.wav"), ""));
        ASSERT_TRUE (fs::create_directory (file ("folder")));
        ASSERT_TRUE (writeText (file ("corrupt.wav"), "RIFF....WAVEjunk that is not audio at all"));
        ASSERT_TRUE (writeAudio (file ("nine.wav"), kz::test::noise (9, 4800, 0.3f), 48000.0));
        ASSERT_TRUE (writeAudio (file ("cd.wav"), kz::test::noise (2, 4410, 0.3f), 44100.0));
        ASSERT_TRUE (writeText (file ("song.m4a"), "....ftypM4A an AAC file in an MP4 container"));
        ASSERT_TRUE (writeText (file ("clip.mkv"), "\x1a\x45\xdf\xa3 a Matroska file"));
        ASSERT_TRUE (writeText (file ("voice.wma"), std::string ("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16) + " ASF"));
        ASSERT_TRUE (writeText (file ("notes.wav"), "plain text named as a WAV"));
        ASSERT_TRUE (fs::create_directory (file ("songs")));
        ASSERT_TRUE (writeAudio (file ("songs/a.wav"), kz::test::noise (2, 4800, 0.3f), 48000.0));

        // Complete files with their ends cut off. libsndfile reads a WAV's or AIFF's frames as far
        // as the file goes: the header's own count shows what is missing.
        for (const char* name : { "cut.wav", "cut16.wav", "cut.aiff", "cut.flac" })
        {
            ASSERT_TRUE (writeAudio (file (name), kz::test::noise (2, 48000, 0.3f), 48000.0, name == std::string ("cut16.wav") ? 16 : 24));
            const auto data = readText (file (name));
            ASSERT_TRUE (writeText (file (name), data.substr (0, data.size() * 2 / 3)));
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
        std::string pipedIn = {}; // a file sent through standard input
    } cases[] {
        { { "render", "missing.wav", "out.wav" }, 1, "missing.wav: does not exist" },
        { { "render", "folder", "out.wav" }, 1, "folder: is a folder, not an audio file" },
        { { "render", "empty.wav", "out.wav" }, 1, "empty.wav: is empty" },
        { { "render", "cut.wav", "out.wav" }, 1, "cut.wav: is truncated" },
        { { "render", "cut16.wav", "out.wav" }, 1, "cut16.wav: is truncated" },
        { { "render", "cut.aiff", "out.wav" }, 1, "cut.aiff: is truncated" },
        { { "render", "cut.flac", "out.wav" }, 1, "cut.flac: is truncated" },
        { { "measure", "cut.aiff" }, 1, "cut.aiff: is truncated" },
        { { "render", "corrupt.wav", "out.wav" }, 1, "corrupt.wav: is a damaged WAV file: " },
        { { "render", "notes.wav", "out.wav" }, 1, "notes.wav: is not an audio file kz-loudness reads (WAV, AIFF, FLAC, Ogg, Opus, MP3)\n" },
        { { "render", "song.m4a", "out.wav" }, 1, "song.m4a: is an MP4 container, which kz-loudness does not read; convert it with ffmpeg: "
                                                  "ffmpeg -i song.m4a -f wav - | kz-loudness render - OUT\n" },
        { { "measure", "clip.mkv" }, 1, "clip.mkv: is a Matroska container, which kz-loudness does not read" },
        { { "render", "voice.wma", "out.wav" }, 1, "voice.wma: is an ASF (WMA) container, which kz-loudness does not read" },
        { { "render", "nine.wav", "out.wav" }, 1, "nine.wav: has 9 channels; 1 to 8 are supported" },
        { { "render", "good.wav", "good.wav" }, 2, "good.wav: is the input file" },
        { { "render", "good.wav", "./folder/../good.wav" }, 2, "good.wav: is the input file" },
        { { "render", "good.wav", "nowhere/out.wav" }, 1, "nowhere/out.wav: the folder nowhere does not exist" },
        { { "render", "good.wav", "/proc/kz-loudness-out.wav" }, 1, "/proc/kz-loudness-out.wav: cannot be written" },
        { { "render", "good.wav", "folder" }, 2, "folder: cannot write files without an extension" },
        { { "render", "good.wav", "out.m4a" }, 2, "out.m4a: cannot write \".m4a\" files" },
        { { "render", "good.wav", "out.flac", "--bits", "32" }, 2, "out.flac: FLAC holds 16 or 24 bits" },
        { { "render", "good.wav", "out.mp3", "--bits", "16" }, 2, "out.mp3: --bits is for WAV, AIFF and FLAC" },
        { { "render", "cd.wav", "out.opus" }, 1, "out.opus: Opus holds 8, 12, 16, 24 or 48 kHz audio, not 44100 Hz" },
        { { "render", "good.wav", "out.wav", "--report", "good.wav" }, 2, "good.wav: --report names an input file" },
        { { "render", "good.wav", "out.wav", "--plot", "good.wav" }, 2, "--plot: good.wav: the plot is a PNG" },
        { { "render", "good.wav", "out.wav", "--report", "out.wav" }, 2, "out.wav: --report names an output file" },
        { { "render", "good.wav", "out.wav", "--report", "x.png", "--plot", "x.png" }, 2, "x.png: --plot names the same file as --report" },
        { { "render", "good.wav", "out.wav", "--report", "-" }, 2, "standard output: --report names standard output" },
        { { "render", "in", "good.wav", "--out-dir", "folder", "--report", "folder/good.wav" }, 2, "folder/good.wav: --report names an output file" },
        { { "render", "good.wav", "out.wav", "--plot", "nowhere/plot.png" }, 1, "nowhere/plot.png: the folder nowhere does not exist" },
        { { "render", "good.wav", "out.wav", "--plot", "plot.jpg" }, 2, "--plot: plot.jpg: the plot is a PNG" },
        { { "render", "good.wav", "--out-dir", "folder", "--plot", "plot.png" }, 2, "--out-dir excludes --plot" },
        { { "render", "good.wav", "bad.wav", "--out-dir", "nowhere" }, 2, "--out-dir: Directory does not exist: nowhere" },
        { { "render", "good.wav", "--out-dir", "good.wav" }, 2, "--out-dir: Directory is actually a file: good.wav" },
        { { "render", "good.wav", "-", "--out-dir", "folder" }, 2, "standard input is for render IN OUT, not for --out-dir" },
        { { "render", "good.wav", "out.wav", "--target", "-40" }, 2, "--target: Value -40 not in range" },
        { { "render", "good.wav", "out.wav", "--ceiling", "0.5" }, 2, "--ceiling: Value 0.5 not in range" },
        { { "render", "good.wav", "out.wav", "--speed", "fast" }, 2, "--speed: Failed parsing fast as a" },
        { { "render", "good.wav", "out.wav", "--target", "1-2" }, 2, "--target: Failed parsing 1-2 as a" },
        { { "render", "good.wav", "out.wav", "--block", "0" }, 2, "--block: Value 0 not in range 1 to 16384" },
        { { "render", "good.wav", "out.wav", "--block", "2.5" }, 2, "--block: Failed parsing 2.5 as a" },
        { { "render", "good.wav", "out.wav", "--bits", "20" }, 2, "--bits: 20 not in {16,24,32}" },
        { { "render", "good.wav", "out.wav", "--preset", "cinema" }, 2, "--preset: cinema not in {ebu-r128,atsc-a85,podcast,streaming,dialogue}" },
        { { "measure", "good.wav", "--check", "cinema" }, 2, "--check: cinema not in" },
        { { "render", "good.wav", "out.wav", "--limiter", "brickwall" }, 2, "--limiter: brickwall not in {clean,zero-latency}" },
        { { "render", "good.wav", "out.wav", "--limiter", "zero-latency", "--true-peak" }, 2, "--true-peak needs --limiter clean" },
        { { "render", "good.wav", "out.wav", "--loud" }, 2, "--loud" },
        { { "render", "good.wav" }, 2, "render takes IN OUT" },
        { { "render", "good.wav", "--target", "-23.04" }, 2, "render takes IN OUT" },
        { { "measure", "corrupt.wav" }, 1, "corrupt.wav: is a damaged WAV file: " },
        { { "render", "songs", "--out-dir", "songs" }, 2, "songs/a.wav: is an input, and --out-dir songs would write an output over it; choose another folder" },
        { { "render", "good.wav", "--out-dir", "." }, 2, "good.wav: is an input, and --out-dir . would write an output over it" },
        { { "render", "songs", "folder", "--out-dir", "songs" }, 1, "folder: holds no audio files (.wav, .rf64," },
        { { "measure", "good.wav", "folder" }, 1, "folder: holds no audio files (.wav, .rf64," },
        { { "measure", "good.wav", "--quiet", "--json" }, 2, "--json excludes --quiet" },
        { { "measure", "good.wav", "-", "--tags", "r128" }, 2, "--tags writes into the files measured; standard input is not a file" },
        { { "rendr", "good.wav", "out.wav" }, 2, "\"rendr\" is not a command; give render, measure or presets (see" },
        { {}, 2, "a command is needed: render, measure or presets (see" },
        { { "measure", "-" }, 1, "standard input: is not a WAV stream", "corrupt.wav" },
        { { "render", "-", "out.wav", "--exact" }, 1, "standard input: is not a WAV stream", "corrupt.wav" },
        { { "render", "-", "out.wav", "--exact" }, 1, "standard input: has 9 channels", "nine.wav" },
    };

    const auto before = listing();
    const auto good = readText (file ("good.wav"));

    for (const auto& c : cases)
    {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        if (! c.pipedIn.empty())
            shown += "< " + c.pipedIn;
        SCOPED_TRACE (shown);

        const auto r = run (c.args, c.pipedIn);
        EXPECT_EQ (r.status, c.status);
        EXPECT_EQ (r.err.rfind ("kz-loudness: ", 0), 0u) << r.err;
        EXPECT_NE (r.err.find (c.message), std::string::npos) << r.err;
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ (r.err.find ("(see kz-loudness --help)") != std::string::npos, c.status == 2) << "usage errors point to --help";
        EXPECT_EQ (listing(), before);
    }

    EXPECT_EQ (readText (file ("good.wav")), good) << "the input is never modified";
}

using DamagedTags = kz::test::CliScratch;

// A valid file whose tags TagLib finds damaged is read, its audio as it is, its tags dropped with
// one note. The FLAC (made with ffmpeg, 0.05 s of a 440 Hz tone tagged with a title and an artist)
// has a metadata block of a reserved type and length 0 after its comment block: libFLAC and ffmpeg
// read it; TagLib marks the file invalid yet says it has a comment, which it hands back as null.
TEST_F (DamagedTags, AreDroppedWithOneNoteAndTheAudioRead)
{
    ASSERT_TRUE (fs::copy_file (fs::path (KZ_TEST_DATA) / "flac-zero-length-block.flac", file ("in.flac")));
    const auto in = kz::test::readAudio (file ("in.flac"));
    ASSERT_EQ (in.samples.frames(), 2205);

    const std::string note = "kz-loudness: in.flac: its tags are damaged and cannot be read; they are dropped\n";
    const std::vector<std::vector<std::string>> commands {
        { "measure", "in.flac" },
        { "render", "in.flac", "out.wav" },
        { "render", "in.flac", "out.flac", "--mode", "linear" },
        { "render", "in.flac", "--out-dir", "folder" },
    };
    ASSERT_TRUE (fs::create_directory (file ("folder")));
    for (const auto& args : commands)
    {
        SCOPED_TRACE (args[1] + " " + args.back());
        const auto r = run (args);
        EXPECT_EQ (r.status, 0);
        EXPECT_EQ (r.err, note);
    }
    // Too short to have a loudness, so left at its level: every sample as libsndfile reads IN.
    for (const char* out : { "out.wav", "out.flac", "folder/in.flac" })
    {
        SCOPED_TRACE (out);
        const auto written = kz::test::readAudio (file (out));
        EXPECT_EQ (kz::test::firstDifference (written.samples, in.samples), -1);
        EXPECT_TRUE (written.tags.empty());
    }
}

using Terminal = kz::test::CliScratch;

// Audio is not written into a terminal: render IN - with standard output on one is refused before
// any work, in one line.
TEST_F (Terminal, AudioIsNotWrittenIntoOne)
{
    ASSERT_TRUE (writeAudio (file ("in.wav"), kz::test::noise (2, 4800, 0.3f), 48000.0));
    const int master = ::posix_openpt (O_RDWR | O_NOCTTY);
    ASSERT_GE (master, 0);
    ASSERT_EQ (::grantpt (master), 0);
    ASSERT_EQ (::unlockpt (master), 0);
    const int terminal = ::open (::ptsname (master), O_RDWR | O_NOCTTY);
    ASSERT_GE (terminal, 0);
    std::string shown; // what reached the terminal, read as it comes so that a writer never waits
    std::thread reader (
        [&]
        {
            char bytes[4096];
            for (ssize_t n; (n = ::read (master, bytes, sizeof (bytes))) > 0;)
                shown.append (bytes, (size_t) n);
        });

    const std::string in = file ("in.wav").string(), err = file ("err.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, terminal, STDOUT_FILENO);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] { KZ_LOUDNESS, "render", in.c_str(), "-", nullptr };
    pid_t pid = 0;
    const int spawned = posix_spawn (&pid, KZ_LOUDNESS, &actions, nullptr, const_cast<char**> (argv), environ);
    posix_spawn_file_actions_destroy (&actions);
    int status = 0;
    if (spawned == 0)
        ::waitpid (pid, &status, 0);
    ::close (terminal); // the reader sees the end
    reader.join();
    ::close (master);

    ASSERT_EQ (spawned, 0);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 2) << status;
    EXPECT_EQ (readText (err), "kz-loudness: standard output is a terminal, not a place for audio: name OUT, or send \"-\" into a pipe "
                               "(see kz-loudness --help)\n");
    EXPECT_EQ (shown, "");
}

// kz-loudness started in a folder with these arguments, its stderr into a file.
class Interrupted : public kz::test::CliScratch
{
protected:
    pid_t start (const std::vector<std::string>& args) const { return kz::test::startKzLoudness (dir, args, {}, { errFile().string() }); }

    // Outside the folder, whose listing the tests check.
    fs::path errFile() const { return dir.string() + "-err.txt"; }

    void TearDown() override
    {
        fs::remove (errFile());
        CliScratch::TearDown();
    }
};

// Interrupted while writing, the renderer leaves nothing behind, says so in one line (not for
// SIGKILL, which cannot be caught) and ends as the signal says: its output has no name until
// complete, so not even SIGKILL leaves one (where the file system has O_TMPFILE; elsewhere the
// signal handlers remove the hidden temporary file).
TEST_F (Interrupted, RenderLeavesNothingBehind)
{
    ASSERT_TRUE (writeAudio (file ("long.wav"), kz::test::noise (2, 48000 * 60, 0.3f), 48000.0));
    const int probe = ::open (dir.c_str(), O_TMPFILE | O_RDWR, 0600);
    const bool unnamedFiles = probe >= 0;
    if (probe >= 0)
        ::close (probe);

    for (const int signal : { SIGINT, SIGTERM, SIGKILL })
    {
        SCOPED_TRACE (signal);
        if (signal == SIGKILL && ! unnamedFiles)
            continue;
        const pid_t pid = start ({ "render", "long.wav", "out.wav", "--block", "1", "--quiet" });
        ASSERT_GT (pid, 0);

        // Wait until the output is being written, then interrupt.
        for (int i = 0; i < 1000 && ! kz::test::holdsFileIn (pid, dir, "long.wav"); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_TRUE (kz::test::holdsFileIn (pid, dir, "long.wav")) << "an output open while rendering";
        if (unnamedFiles)
        {
            EXPECT_EQ (listing(), std::vector<std::string> { "long.wav" }) << "no name while rendering";
        }
        ::kill (pid, signal);

        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signal);
        EXPECT_EQ (listing(), std::vector<std::string> { "long.wav" });
        EXPECT_EQ (readText (errFile()), signal == SIGKILL ? ""
                                                           : "kz-loudness: interrupted before any output was finished: nothing was "
                                                             "written or changed\n");
    }
}

// An interrupted batch keeps the outputs it finished, complete, and names the last of them.
TEST_F (Interrupted, BatchSaysWhatIsKept)
{
    const auto first = kz::test::noise (2, 4800, 0.3f);
    ASSERT_TRUE (writeAudio (file ("a.wav"), first, 48000.0));
    ASSERT_TRUE (writeAudio (file ("b.wav"), kz::test::noise (2, 48000 * 60, 0.3f), 48000.0));
    ASSERT_TRUE (fs::create_directory (file ("out")));
    const pid_t pid = start ({ "render", "a.wav", "b.wav", "--out-dir", "out", "--jobs", "1", "--block", "1", "--quiet" });
    ASSERT_GT (pid, 0);
    // Interrupted once the second file's output is being written, the first one's committed.
    const auto secondStarted = [&] { return fs::exists (file ("out/a.wav")) && kz::test::holdsFileIn (pid, file ("out"), "a.wav"); };
    for (int i = 0; i < 1000 && ! secondStarted(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_TRUE (secondStarted());
    ::kill (pid, SIGTERM);

    int status = 0;
    ASSERT_EQ (::waitpid (pid, &status, 0), pid);
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGTERM);
    EXPECT_EQ (readText (errFile()), "kz-loudness: interrupted: the output finished before it (out/a.wav) is kept; nothing unfinished was written\n");
    EXPECT_EQ (kz::test::readAudio (file ("out/a.wav")).samples.frames(), first.frames());
    EXPECT_EQ (std::distance (fs::directory_iterator (file ("out")), fs::directory_iterator()), 1) << "nothing else in the folder";
}
} // namespace
