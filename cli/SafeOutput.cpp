#include "cli/SafeOutput.h"

#include "cli/Failure.h"
#include "cli/Paths.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kz::cli
{
namespace fs = std::filesystem;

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

int claimSlot (const std::string& path)
{
    const std::lock_guard<std::mutex> lock (claiming);
    for (int i = 0; i < kSlots; ++i)
    {
        auto& s = slots[(size_t) i];
        if (! s.used.load())
        {
            std::strncpy (s.path, path.c_str(), sizeof (s.path) - 1);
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

void checkWritable (const fs::path& file)
{
    const auto name = shownName (file);
    const auto folder = file.parent_path();
    std::error_code error;
    if (fs::is_directory (file, error))
        throw fileFailure (name, "is a folder");
    if (! fs::is_directory (folder, error))
        throw fileFailure (name, "the folder " + shownName (folder) + " does not exist");
    if (::access (folder.c_str(), W_OK) != 0)
        throw fileFailure (name, "the folder " + shownName (folder) + " cannot be written: " + systemError());
}

namespace
{
void syncFile (const fs::path& file, const fs::path& shown)
{
    const int fd = ::open (file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync (fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close (fd);
    if (! ok)
    {
        errno = error;
        throw fileFailure (shownName (shown), "cannot be written: " + systemError());
    }
}

// Makes a rename durable: the folder's entry reaches the disk too.
void syncFolder (const fs::path& folder)
{
    const int fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}

// Copies a complete temporary file to standard output. A failure to read it back names the
// temporary file; a failure to write names standard output.
void copyToStandardOutput (const fs::path& file)
{
    const auto cannotRead = [&] { return fileFailure (shownName (file), "cannot be read back for standard output: " + systemError()); };
    const auto cannotWrite = [] { return fileFailure (shownName (standardOutput()), "cannot be written: " + systemError()); };

    // Closed however the copy ends, after the message has read errno.
    struct OpenFile
    {
        int fd;
        ~OpenFile()
        {
            if (fd >= 0)
                ::close (fd);
        }
    } in { ::open (file.c_str(), O_RDONLY | O_CLOEXEC) };
    if (in.fd < 0)
        throw cannotRead();

    std::vector<char> chunk (1 << 16);
    for (;;)
    {
        const auto got = ::read (in.fd, chunk.data(), chunk.size());
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw cannotRead();
        for (ssize_t at = 0; at < got;)
        {
            const auto put = ::write (STDOUT_FILENO, chunk.data() + at, (size_t) (got - at));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                throw cannotWrite();
            at += put;
        }
    }
}
} // namespace

fs::path workFolderFor (const fs::path& destination)
{
    return isStandardOutput (destination) ? fs::temp_directory_path() : destination.parent_path();
}

TempFile::TempFile (const fs::path& destination) : target (destination)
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
        temp = folder / (".kz-" + std::to_string (::getpid()) + "-" + std::to_string (serial++) + "-"
                         + (toPipe ? std::string ("stdout.wav") : destination.filename().string()));
        slot = claimSlot (temp.string());
        const int fd = ::open (temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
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
            throw fileFailure (shownName (destination), "cannot be written: " + systemError());
        }
    }
}

TempFile::~TempFile()
{
    if (! committed)
        ::unlink (temp.c_str());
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
        fs::path backup; // empty when nothing was replaced
    };
    std::vector<Done> done;
    std::error_code ignored;
    const auto takeBack = [&]
    {
        for (auto& d : done)
        {
            if (! d.backup.empty())
                fs::rename (d.backup, d.file->target, ignored);
            else
                fs::remove (d.file->target, ignored);
        }
    };

    for (auto* f : files)
    {
        if (isStandardOutput (f->target))
            continue;
        fs::path backup;
        if (fs::exists (f->target, ignored) && ! fs::is_directory (f->target, ignored))
        {
            backup = f->temp.string() + "-previous";
            std::error_code linkError;
            fs::create_hard_link (f->target, backup, linkError);
            if (linkError)
                backup.clear();
        }
        std::error_code renameError;
        fs::rename (f->temp, f->target, renameError);
        if (renameError)
        {
            if (! backup.empty())
                fs::remove (backup, ignored);
            takeBack();
            throw fileFailure (shownName (f->target), "cannot be written: " + systemError (renameError));
        }
        done.push_back ({ f, backup });
    }

    for (auto& d : done)
    {
        if (! d.backup.empty())
            fs::remove (d.backup, ignored);
        syncFolder (d.file->target.parent_path());
        d.file->committed = true;
        releaseSlot (d.file->slot);
        d.file->slot = -1;
    }

    // Standard output last: once written it cannot be taken back.
    for (auto* f : files)
        if (isStandardOutput (f->target))
        {
            copyToStandardOutput (f->temp);
            fs::remove (f->temp, ignored);
            f->committed = true;
            releaseSlot (f->slot);
            f->slot = -1;
        }
}

std::unique_ptr<TempFile> writeContents (const fs::path& file, std::string_view bytes)
{
    auto temp = std::make_unique<TempFile> (file);
    std::ofstream stream (temp->file(), std::ios::binary | std::ios::trunc);
    stream.write (bytes.data(), (std::streamsize) bytes.size());
    stream.close();
    if (! stream)
        throw fileFailure (shownName (file), "cannot be written: " + systemError());
    return temp;
}
} // namespace kz::cli
