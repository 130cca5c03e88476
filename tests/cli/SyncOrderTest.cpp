// A committed output is on the disk before its name is: every file of a commit is flushed (fsync)
// before the rename that puts it in place, and the folder after, with or without O_TMPFILE and
// hard links. fsync and rename are taken over for this test program (a definition here wins over
// the C library's for the library it links) and pass each call on to the C library, noting the
// inode each reaches while a test listens.
#include "CliFixture.h"

#include "cli/SafeOutput.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct Call
{
    enum Kind
    {
        sync,
        rename
    } kind;
    ino_t inode; // the file flushed, or the file renamed
};

std::mutex calls;
bool listening = false;
std::vector<Call> heard;

void note (Call::Kind kind, ino_t inode)
{
    const std::lock_guard<std::mutex> lock (calls);
    if (listening)
        heard.push_back ({ kind, inode });
}

template <typename Fn>
Fn next (const char* name)
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C"
{
int fsync (int fd)
{
    struct stat s {};
    if (::fstat (fd, &s) == 0)
        note (Call::sync, s.st_ino);
    static const auto real = next<int (*) (int)> ("fsync");
    return real (fd);
}

int rename (const char* from, const char* to)
{
    struct stat s {};
    if (::lstat (from, &s) == 0)
        note (Call::rename, s.st_ino);
    static const auto real = next<int (*) (const char*, const char*)> ("rename");
    return real (from, to);
}
}

namespace
{
namespace fs = std::filesystem;
using kz::test::writeText;

using SyncOrder = kz::test::CliScratch;

ino_t inodeOf (const fs::path& file)
{
    struct stat s {};
    EXPECT_EQ (::stat (file.c_str(), &s), 0) << file;
    return s.st_ino;
}

TEST_F (SyncOrder, EveryFileIsFlushedBeforeItIsNamedAndTheFolderAfter)
{
    struct Restore
    {
        ~Restore()
        {
            kz::cli::fileSystemQuirks = {};
            listening = false;
        }
    } restore;

    const std::vector<std::string> names { "a.wav", "a.json" };
    for (const bool tmpFile : { true, false })
        for (const bool hardLinks : { true, false })
            for (const bool replacing : { false, true })
            {
                SCOPED_TRACE (std::string (tmpFile ? "O_TMPFILE" : "hidden names") + (hardLinks ? ", hard links" : ", copies")
                              + (replacing ? ", replacing" : ", new"));
                for (const auto& n : names)
                {
                    fs::remove (file (n));
                    if (replacing)
                    {
                        ASSERT_TRUE (writeText (file (n), "old " + n));
                    }
                }
                kz::cli::fileSystemQuirks = { ! tmpFile, ! hardLinks };
                std::vector<std::unique_ptr<kz::cli::TempFile>> files;
                for (const auto& n : names)
                    files.push_back (kz::cli::writeContents (file (n), "new " + n));
                {
                    const std::lock_guard<std::mutex> lock (calls);
                    heard.clear();
                    listening = true;
                }
                kz::cli::commitTogether ({ files[0].get(), files[1].get() });
                {
                    const std::lock_guard<std::mutex> lock (calls);
                    listening = false;
                }
                for (const auto& n : names)
                    ASSERT_EQ (kz::test::readText (file (n)), "new " + n);

                // Each new file: flushed, then renamed into place, every flush of the commit
                // before its first rename (so that no name appears before all are on the disk).
                size_t firstRename = heard.size(), lastRename = 0;
                for (size_t k = 0; k < heard.size(); ++k)
                    if (heard[k].kind == Call::rename)
                    {
                        firstRename = std::min (firstRename, k);
                        lastRename = k;
                    }
                for (const auto& n : names)
                {
                    SCOPED_TRACE (n);
                    const auto inode = inodeOf (file (n));
                    size_t flushed = heard.size(), named = heard.size();
                    for (size_t k = 0; k < heard.size(); ++k)
                    {
                        if (heard[k].kind == Call::sync && heard[k].inode == inode && flushed == heard.size())
                            flushed = k;
                        if (heard[k].kind == Call::rename && heard[k].inode == inode)
                            named = k;
                    }
                    ASSERT_LT (named, heard.size()) << "renamed into place";
                    ASSERT_LT (flushed, heard.size()) << "flushed";
                    EXPECT_LT (flushed, firstRename) << "flushed before any file of the commit is named";
                }
                // And the folder's entries reach the disk after the last rename.
                const auto folder = inodeOf (dir);
                bool folderFlushed = false;
                for (size_t k = lastRename + 1; k < heard.size(); ++k)
                    folderFlushed = folderFlushed || (heard[k].kind == Call::sync && heard[k].inode == folder);
                EXPECT_TRUE (folderFlushed) << "the folder flushed after the renames";
            }
}
} // namespace
