#include "cli/SafeOutput.h"

#include "cli/AudioFiles.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kz::cli
{
namespace
{
// Temporary files in progress, for the signal handlers: fixed storage, so that a handler reads
// nothing that another thread might free or move. A path is complete before its slot is marked used,
// and emptied by its first byte only.
constexpr int kSlots = 256;
struct Slot
{
    std::atomic<bool> used { false };
    char path[PATH_MAX] {};
};
std::array<Slot, kSlots> slots;
std::mutex claiming;
mode_t fileMode = 0644;

int claimSlot (const juce::String& path)
{
    const std::lock_guard<std::mutex> lock (claiming);
    for (int i = 0; i < kSlots; ++i)
    {
        auto& s = slots[(size_t) i];
        if (! s.used.load())
        {
            std::strncpy (s.path, path.toRawUTF8(), sizeof (s.path) - 1);
            s.used.store (true);
            return i;
        }
    }
    return -1;
}

void releaseSlot (int i)
{
    if (i < 0)
        return;
    const std::lock_guard<std::mutex> lock (claiming);
    auto& s = slots[(size_t) i];
    s.used.store (false);
    s.path[0] = 0;
}

void removeTemporaryFiles (int signal)
{
    for (auto& s : slots)
        if (s.used.load())
            ::unlink (s.path);

    std::signal (signal, SIG_DFL);
    std::raise (signal);
}
} // namespace

void installSignalCleanup()
{
    const mode_t mask = ::umask (0);
    ::umask (mask);
    fileMode = 0666 & ~mask;

    struct sigaction action {};
    action.sa_handler = removeTemporaryFiles;
    sigemptyset (&action.sa_mask);
    for (int s : { SIGINT, SIGTERM, SIGHUP })
        sigaction (s, &action, nullptr);

    // A closed pipe on standard output is an error to report (and clean up after), not a silent death.
    std::signal (SIGPIPE, SIG_IGN);
}

void checkWritable (const juce::File& file)
{
    const auto name = shownName (file);
    const auto folder = file.getParentDirectory();
    if (file.isDirectory())
        throw Failure ((name + ": is a folder").toStdString());
    if (! folder.isDirectory())
        throw Failure ((name + ": the folder " + shownName (folder) + " does not exist").toStdString());
    if (::access (folder.getFullPathName().toRawUTF8(), W_OK) != 0)
        throw Failure ((name + ": the folder " + shownName (folder) + " cannot be written: " + systemError()).toStdString());
}

namespace
{
void syncFile (const juce::File& file, const juce::File& shown)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync (fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close (fd);
    if (! ok)
    {
        errno = error;
        throw Failure ((shownName (shown) + ": cannot be written: " + systemError()).toStdString());
    }
}

// Makes a rename durable: the folder's entry reaches the disk too.
void syncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}

void copyToStandardOutput (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure (("standard output: cannot be written: " + systemError()).toStdString());
    std::vector<char> chunk (1 << 16);
    for (;;)
    {
        const auto got = ::read (fd, chunk.data(), chunk.size());
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        for (ssize_t at = 0; got > 0 && at < got;)
        {
            const auto put = ::write (STDOUT_FILENO, chunk.data() + at, (size_t) (got - at));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
            {
                const int error = errno;
                ::close (fd);
                errno = error;
                throw Failure (("standard output: cannot be written: " + systemError()).toStdString());
            }
            at += put;
        }
        if (got < 0)
        {
            const int error = errno;
            ::close (fd);
            errno = error;
            throw Failure (("standard output: cannot be written: " + systemError()).toStdString());
        }
    }
    ::close (fd);
}
} // namespace

juce::File workFolderFor (const juce::File& destination)
{
    return isStandardOutput (destination) ? juce::File::getSpecialLocation (juce::File::tempDirectory) : destination.getParentDirectory();
}

TempFile::TempFile (const juce::File& destination) : target (destination)
{
    // Standard output gets a complete WAV (its header needs the length), kept in the temporary folder.
    const bool toPipe = isStandardOutput (destination);
    if (! toPipe)
        checkWritable (destination);

    // The name is registered for the signal handlers before the file exists, so an interruption
    // at any moment finds every file this process created; unlinking a name not yet created is harmless.
    // It ends in the destination's name, so its extension still tells its format.
    static std::atomic<unsigned int> serial { 0 };
    const auto folder = workFolderFor (destination);
    for (int attempt = 0;; ++attempt)
    {
        temp = folder.getChildFile (".kz-" + juce::String ((int) ::getpid()) + "-" + juce::String (serial++) + "-"
                                    + (toPipe ? juce::String ("stdout.wav") : destination.getFileName()));
        slot = claimSlot (temp.getFullPathName());
        const int fd = ::open (temp.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
        if (fd >= 0)
        {
            ::close (fd);
            return;
        }

        const int error = errno;
        releaseSlot (slot);
        slot = -1;
        if (error != EEXIST || attempt >= 100)
        {
            errno = error;
            throw Failure ((shownName (destination) + ": cannot be written: " + systemError()).toStdString());
        }
    }
}

TempFile::~TempFile()
{
    if (! committed)
        ::unlink (temp.getFullPathName().toRawUTF8());
    releaseSlot (slot);
}

void TempFile::commit() { commitTogether ({ this }); }

void commitTogether (const std::vector<TempFile*>& files)
{
    for (auto* f : files)
        if (! isStandardOutput (f->target))
            syncFile (f->temp, f->target);

    // A replaced destination stays reachable under a second name until all renames have succeeded.
    struct Done
    {
        TempFile* file;
        juce::File backup;
    };
    std::vector<Done> done;
    const auto takeBack = [&]
    {
        for (auto& d : done)
        {
            if (d.backup != juce::File())
                ::rename (d.backup.getFullPathName().toRawUTF8(), d.file->target.getFullPathName().toRawUTF8());
            else
                ::unlink (d.file->target.getFullPathName().toRawUTF8());
        }
    };

    for (auto* f : files)
    {
        if (isStandardOutput (f->target))
            continue;
        juce::File backup;
        if (f->target.existsAsFile())
        {
            backup = f->temp.getSiblingFile (f->temp.getFileName() + "-previous");
            if (::link (f->target.getFullPathName().toRawUTF8(), backup.getFullPathName().toRawUTF8()) != 0)
                backup = juce::File();
        }
        if (::rename (f->temp.getFullPathName().toRawUTF8(), f->target.getFullPathName().toRawUTF8()) != 0)
        {
            const int error = errno;
            if (backup != juce::File())
                ::unlink (backup.getFullPathName().toRawUTF8());
            takeBack();
            errno = error;
            throw Failure ((shownName (f->target) + ": cannot be written: " + systemError()).toStdString());
        }
        done.push_back ({ f, backup });
    }

    for (auto& d : done)
    {
        if (d.backup != juce::File())
            ::unlink (d.backup.getFullPathName().toRawUTF8());
        syncFolder (d.file->target.getParentDirectory());
        d.file->committed = true;
        releaseSlot (d.file->slot);
        d.file->slot = -1;
    }

    // Standard output last: once written it cannot be taken back.
    for (auto* f : files)
        if (isStandardOutput (f->target))
        {
            copyToStandardOutput (f->temp);
            ::unlink (f->temp.getFullPathName().toRawUTF8());
            f->committed = true;
            releaseSlot (f->slot);
            f->slot = -1;
        }
}
} // namespace kz::cli
