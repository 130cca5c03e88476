#include "CliFixture.h"

#include "cli/Failure.h"
#include "cli/SafeOutput.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using kz::test::readText;
using kz::test::writeAudio;
using kz::test::writeText;

// Replacing outputs that exist: as the user keeps them (their permissions, links), or not at all.
class Replace : public kz::test::CliScratch
{
protected:
    void SetUp() override
    {
        CliScratch::SetUp();
        ASSERT_TRUE (writeAudio (file ("in.wav"), kz::test::noise (2, 9600, 0.3f), 48000.0));
    }

    static mode_t modeOf (const fs::path& f)
    {
        struct stat s {};
        ::stat (f.c_str(), &s);
        return s.st_mode & 07777;
    }

    // Whether f now holds the rendered audio (not the text it held before).
    static bool isRendered (const fs::path& f) { return kz::test::readAudio (f).samples.frames() == 9600; }
};

// The permission bits, and the owner and group where the user may set them (root may: the test
// gives the file another owner then).
TEST_F (Replace, KeepsPermissionsAndOwner)
{
    const bool root = ::geteuid() == 0;
    for (const mode_t mode : { 0600u, 0640u, 0755u })
    {
        SCOPED_TRACE (mode);
        ASSERT_TRUE (writeText (file ("out.wav"), "old"));
        ASSERT_EQ (::chmod (file ("out.wav").c_str(), mode), 0);
        if (root)
        {
            ASSERT_EQ (::chown (file ("out.wav").c_str(), 4321, 4322), 0);
        }
        struct stat before {};
        ::stat (file ("out.wav").c_str(), &before);
        const auto r = run ({ "render", "in.wav", "out.wav", "--quiet" });
        EXPECT_EQ (r.status, 0) << r.err;
        EXPECT_TRUE (isRendered (file ("out.wav")));
        EXPECT_EQ (modeOf (file ("out.wav")), mode);
        struct stat after {};
        ::stat (file ("out.wav").c_str(), &after);
        EXPECT_EQ (after.st_uid, before.st_uid);
        EXPECT_EQ (after.st_gid, before.st_gid);
    }
}

// A link as OUT is written through: the file it points to is replaced (or made), the link kept.
TEST_F (Replace, WritesThroughLinks)
{
    ASSERT_TRUE (fs::create_directory (file ("store")));
    struct Case
    {
        const char* link;
        const char* to; // relative to the link's folder
        bool exists;
    };
    for (const auto& c : { Case { "out.wav", "store/old.wav", true }, Case { "new.wav", "store/new.wav", false },
                           Case { "chain.wav", "out.wav", true } })
    {
        SCOPED_TRACE (c.link);
        const auto real = fs::canonical (dir) / "store" / (c.exists ? "old.wav" : "new.wav");
        if (c.exists)
        {
            ASSERT_TRUE (writeText (real, "old"));
        }
        fs::create_symlink (c.to, file (c.link));

        const auto r = run ({ "render", "in.wav", c.link, "--quiet" });
        EXPECT_EQ (r.status, 0) << r.err;
        EXPECT_TRUE (fs::is_symlink (file (c.link)));
        EXPECT_EQ (fs::read_symlink (file (c.link)), c.to);
        EXPECT_TRUE (isRendered (real));
        std::vector<std::string> stored;
        for (const auto& f : fs::directory_iterator (file ("store")))
            stored.push_back (f.path().filename().string());
        EXPECT_EQ (stored.size(), fs::exists (file ("store/new.wav")) ? 2u : 1u) << "nothing else beside the target";
    }
}

TEST_F (Replace, NoOverwriteKeepsExistingOutputs)
{
    // A single render: a note, nothing written, success.
    ASSERT_TRUE (writeText (file ("out.wav"), "old"));
    auto r = run ({ "render", "in.wav", "out.wav", "-n", "--report", "out.json" });
    EXPECT_EQ (r.status, 0) << r.err;
    EXPECT_EQ (r.err, "kz-loudness: note: out.wav exists and is kept (--no-overwrite); skipped\n");
    EXPECT_EQ (readText (file ("out.wav")), "old");
    EXPECT_FALSE (fs::exists (file ("out.json")));

    // A batch: the existing output kept, the others rendered.
    ASSERT_TRUE (fs::create_directory (file ("done")));
    ASSERT_TRUE (writeAudio (file ("other.wav"), kz::test::noise (2, 9600, 0.2f), 48000.0));
    ASSERT_TRUE (writeText (file ("done/in.wav"), "old"));
    r = run ({ "render", "in.wav", "other.wav", "--out-dir", "done", "--no-overwrite" });
    EXPECT_EQ (r.status, 0) << r.err;
    EXPECT_NE (r.err.find ("done/in.wav exists and is kept"), std::string::npos) << r.err;
    // The table accounts for the skipped file too.
    EXPECT_NE (r.out.find ("skipped"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("1 rendered, 0 failed, 1 skipped"), std::string::npos) << r.out;
    EXPECT_EQ (readText (file ("done/in.wav")), "old");
    EXPECT_TRUE (isRendered (file ("done/other.wav")));

    // Without it, both are replaced.
    r = run ({ "render", "in.wav", "out.wav", "--quiet" });
    EXPECT_EQ (r.status, 0) << r.err;
    EXPECT_TRUE (isRendered (file ("out.wav")));
}

// Audio, report and plot committed together: a failure at any step of the commit leaves every
// previous output as it was and nothing else behind, with or without O_TMPFILE and hard links.
TEST_F (Replace, FailedCommitKeepsEveryPreviousOutput)
{
    struct Restore
    {
        ~Restore() { kz::cli::fileSystemQuirks = {}; }
    } restore;

    const std::vector<std::string> names { "a.wav", "a.png", "a.json" }; // a.png does not exist before
    for (const bool tmpFile : { true, false })
        for (const bool hardLinks : { true, false })
        {
            SCOPED_TRACE (std::string (tmpFile ? "O_TMPFILE" : "hidden names") + (hardLinks ? ", hard links" : ", copies"));
            ASSERT_TRUE (writeText (file ("a.wav"), "old audio"));
            ASSERT_TRUE (writeText (file ("a.json"), "old report"));
            ASSERT_EQ (::chmod (file ("a.wav").c_str(), 0600), 0);
            const auto mode = modeOf (file ("a.wav")); // 0777 on exFAT, which keeps none
            fs::remove (file ("a.png"));
            const auto before = listing();

            bool committed = false;
            int failures = 0;
            for (int step = 0; ! committed && step < 20; ++step)
            {
                SCOPED_TRACE (step);
                kz::cli::fileSystemQuirks = { ! tmpFile, ! hardLinks, step };
                try
                {
                    std::vector<std::unique_ptr<kz::cli::TempFile>> files;
                    for (const auto& n : names)
                        files.push_back (kz::cli::writeContents (file (n), "new " + n));
                    kz::cli::commitTogether ({ files[0].get(), files[1].get(), files[2].get() });
                    committed = true;
                }
                catch (const kz::cli::Failure& failure)
                {
                    ++failures;
                    EXPECT_NE (std::string (failure.what()).find ("cannot be written"), std::string::npos) << failure.what();
                }
                if (! committed)
                {
                    EXPECT_EQ (listing(), before);
                    EXPECT_EQ (readText (file ("a.wav")), "old audio");
                    EXPECT_EQ (readText (file ("a.json")), "old report");
                    EXPECT_EQ (modeOf (file ("a.wav")), mode);
                }
            }
            EXPECT_TRUE (committed);
            EXPECT_GE (failures, 5) << "two backups and three renames at least";
            EXPECT_EQ (listing(), std::vector<std::string> ({ "a.json", "a.png", "a.wav", "in.wav" }));
            for (const auto& n : names)
                EXPECT_EQ (readText (file (n)), "new " + n);
            EXPECT_EQ (modeOf (file ("a.wav")), mode);
        }
}

// SIGTERM at any step of a commit (in a child process that has the signal handlers) leaves every
// previous output as it was and nothing else behind.
TEST_F (Replace, SignalDuringCommitKeepsEveryPreviousOutput)
{
    const std::vector<std::string> names { "a.wav", "a.png", "a.json" }; // a.png does not exist before
    for (const bool tmpFile : { true, false })
        for (const bool hardLinks : { true, false })
        {
            SCOPED_TRACE (std::string (tmpFile ? "O_TMPFILE" : "hidden names") + (hardLinks ? ", hard links" : ", copies"));
            ASSERT_TRUE (writeText (file ("a.wav"), "old audio"));
            ASSERT_TRUE (writeText (file ("a.json"), "old report"));
            fs::remove (file ("a.png"));
            const auto before = listing();

            bool committed = false;
            for (int step = 0; ! committed && step < 20; ++step)
            {
                SCOPED_TRACE (step);
                const pid_t child = ::fork();
                ASSERT_GE (child, 0);
                if (child == 0)
                {
                    kz::cli::fileSystemQuirks = { ! tmpFile, ! hardLinks, -1, step };
                    kz::cli::installSignalCleanup();
                    try
                    {
                        std::vector<std::unique_ptr<kz::cli::TempFile>> files;
                        for (const auto& n : names)
                            files.push_back (kz::cli::writeContents (file (n), "new " + n));
                        kz::cli::commitTogether ({ files[0].get(), files[1].get(), files[2].get() });
                    }
                    catch (...)
                    {
                        ::_exit (1);
                    }
                    ::_exit (0);
                }
                int status = 0;
                ASSERT_EQ (::waitpid (child, &status, 0), child);
                committed = WIFEXITED (status);
                if (committed)
                {
                    EXPECT_EQ (WEXITSTATUS (status), 0);
                    break;
                }
                EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGTERM);
                EXPECT_EQ (listing(), before);
                EXPECT_EQ (readText (file ("a.wav")), "old audio");
                EXPECT_EQ (readText (file ("a.json")), "old report");
            }
            EXPECT_TRUE (committed);
            EXPECT_EQ (listing(), std::vector<std::string> ({ "a.json", "a.png", "a.wav", "in.wav" }));
            for (const auto& n : names)
                EXPECT_EQ (readText (file (n)), "new " + n);
        }
}
} // namespace
