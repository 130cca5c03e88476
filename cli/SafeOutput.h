#pragma once

#include <JuceHeader.h>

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
    explicit TempFile (const juce::File& destination);
    ~TempFile();

    TempFile (const TempFile&) = delete;
    TempFile& operator= (const TempFile&) = delete;

    const juce::File& file() const { return temp; }
    const juce::File& destination() const { return target; }

    // Flushes the temporary file to disk and renames it to the destination (for standard output:
    // copies it there); throws Failure if that fails.
    void commit();

private:
    friend void commitTogether (const std::vector<TempFile*>&);

    juce::File target, temp;
    int slot = -1;
    bool committed = false;
};

// Commits files that belong together (a file's audio, report and plot): all are flushed to disk
// first, then renamed; if a rename fails, the ones already renamed are taken back (a replaced file
// is restored) and Failure is thrown, so either all destinations are new or none is.
void commitTogether (const std::vector<TempFile*>& files);

// On SIGINT, SIGTERM and SIGHUP: removes every temporary file not yet committed, then ends the
// process as the signal would have.
void installSignalCleanup();

// Where the temporary files for a destination go: its own folder, or the temporary folder for
// standard output.
juce::File workFolderFor (const juce::File& destination);

// Checks that file can be created or replaced: its folder exists and is writable, and it is not a
// folder itself. Throws Failure naming the file otherwise.
void checkWritable (const juce::File& file);
} // namespace kz::cli
