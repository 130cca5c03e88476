#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace kz::cli
{
// A file written under a temporary name in its destination's folder and renamed over the
// destination only when complete, so that a failure, an interruption or a crash never leaves a
// half-written file under the destination's name. Until commit() the temporary file is removed by
// the destructor and by the signal handlers that installSignalCleanup() sets up.
class TempFile
{
public:
    // Throws Failure when the destination's folder is missing or cannot be written.
    explicit TempFile (const std::filesystem::path& destination);
    ~TempFile();

    TempFile (const TempFile&) = delete;
    TempFile& operator= (const TempFile&) = delete;

    const std::filesystem::path& file() const { return temp; }
    const std::filesystem::path& destination() const { return target; }

    // Flushes the temporary file to disk and renames it to the destination (for standard output:
    // copies it there); throws Failure if that fails.
    void commit();

private:
    friend void commitTogether (const std::vector<TempFile*>&);

    std::filesystem::path target, temp;
    int slot = -1;
    bool committed = false;
};

// Commits files that belong together (a file's audio, report and plot): all are flushed to disk
// first, then renamed; if a rename fails, the ones already renamed are taken back (a replaced file
// is restored) and Failure is thrown, so either all destinations are new or none is.
void commitTogether (const std::vector<TempFile*>& files);

// Writes bytes into file under a temporary name, to be committed with the audio. Throws Failure.
std::unique_ptr<TempFile> writeContents (const std::filesystem::path& file, std::string_view bytes);

// On SIGINT, SIGTERM and SIGHUP: removes every temporary file not yet committed, then ends the
// process as the signal would have.
void installSignalCleanup();

// Where the temporary files for a destination go: its own folder, or the temporary folder for
// standard output.
std::filesystem::path workFolderFor (const std::filesystem::path& destination);

// Checks that file can be created or replaced: its folder exists and is writable, and it is not a
// folder itself. Throws Failure naming the file otherwise.
void checkWritable (const std::filesystem::path& file);
} // namespace kz::cli
