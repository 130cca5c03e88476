#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace kz::cli
{
// A file written without a name (O_TMPFILE) in its destination's folder, named and renamed over
// the destination only when complete, so that a failure, an interruption or even SIGKILL never
// leaves a half-written file behind. Where the file system has no O_TMPFILE it is written under a
// hidden name (".kz-PID-N-name") that the destructor and the signal handlers that
// installSignalCleanup() sets up remove until commit(). A destination that is a symbolic link is
// written through: the file it points to is replaced, the link kept. A replaced file's permission
// bits (and owner and group, where the user may set them) pass to the new one.
class TempFile
{
public:
    // Throws Failure when the destination's folder is missing or cannot be written. A scratch file
    // that is never committed follows no link (a name in the temporary folder may be anyone's).
    explicit TempFile (const std::filesystem::path& destination, bool followLinks = true);
    ~TempFile();

    TempFile (const TempFile&) = delete;
    TempFile& operator= (const TempFile&) = delete;

    // The name to open the file by (for a file without a name: /proc/self/fd/N, which libsndfile,
    // TagLib and the standard library open as any other); its extension tells nothing.
    const std::filesystem::path& file() const { return temp; }
    const std::filesystem::path& destination() const { return target; }

    // Flushes the temporary file to disk and renames it to the destination (for standard output:
    // copies it there); throws Failure if that fails.
    void commit();

private:
    friend void commitTogether (const std::vector<TempFile*>&);

    std::filesystem::path target, real, temp; // real: the file target's links lead to
    int fd = -1;                              // the file without a name, or -1 for a hidden name
    bool named = false;                       // whether temp is a name in the folder
    int slot = -1;
    bool committed = false;
};

// Commits files that belong together (a file's audio, report and plot): all are flushed to disk
// and named first, then each replaced file is kept under a second name (a hard link, or a copy where
// the file system has none) and the new one renamed over it; if a step fails, the ones already
// renamed are taken back (a replaced file is restored) and Failure is thrown, so either all
// destinations are new or none is. A signal during the renames takes them back too (the replaced
// files restored, the new ones removed).
void commitTogether (const std::vector<TempFile*>& files);

// For tests only: makes the file system act as some do, without O_TMPFILE or hard links, or makes
// step failStep of the next commits (counting from 0: each naming, backup and rename) fail, or
// raises SIGTERM just before step signalStep.
struct FileSystemQuirks
{
    bool noTmpFile = false, noHardLinks = false;
    int failStep = -1, signalStep = -1;
};
extern FileSystemQuirks fileSystemQuirks;

// Writes bytes into file under a temporary name, to be committed with the audio. Throws Failure.
std::unique_ptr<TempFile> writeContents (const std::filesystem::path& file, std::string_view bytes);

// On SIGINT, SIGTERM and SIGHUP: removes every temporary file not yet committed, takes back a
// commit under way, then ends the process as the signal would have.
void installSignalCleanup();

// A function the signal handlers run first, before the temporary files go (async-signal-safe calls
// only): tagging in place completes a write into a file there.
void setSignalHook (void (*hook)());

// Where the temporary files for a destination go: its own folder, or the temporary folder for
// standard output.
std::filesystem::path workFolderFor (const std::filesystem::path& destination);

// Checks that file can be created or replaced: its folder exists and is writable, and it is not a
// folder itself. Throws Failure naming the file otherwise.
void checkWritable (const std::filesystem::path& file);
} // namespace kz::cli
