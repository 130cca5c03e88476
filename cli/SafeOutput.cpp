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
#include <utility>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
// Temporary files in progress and replaced files' backups, for the signal handlers: fixed storage,
// so that a handler reads nothing that another thread might free or move. A path is complete before
// its slot is marked used, and emptied by its first byte only.
constexpr int kSlots = 256;
struct Slot
{
    std::atomic<bool> used { false };
    std::atomic<bool> restore { false }; // path is a backup, to be renamed back over restoreTo
    char path[PATH_MAX] {};
    char restoreTo[PATH_MAX] {};
};
std::array<Slot, kSlots> slots;
std::mutex claiming;
mode_t fileMode = 0644;

int claimSlot (const std::string& path, const std::string& restoreTo = {})
{
    const std::lock_guard<std::mutex> lock (claiming);
    for (int i = 0; i < kSlots; ++i)
    {
        auto& s = slots[(size_t) i];
        if (! s.used.load())
        {
            std::strncpy (s.path, path.c_str(), sizeof (s.path) - 1);
            std::strncpy (s.restoreTo, restoreTo.c_str(), sizeof (s.restoreTo) - 1);
            s.restore.store (! restoreTo.empty());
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
    s.restore.store (false);
    s.path[0] = 0;
    s.restoreTo[0] = 0;
}

// A backup no longer to be restored: the commit it belonged to is complete.
void keepNoLonger (int i)
{
    if (i >= 0)
        slots[(size_t) i].restore.store (false);
}

std::atomic<void (*)()> signalHook { nullptr };

// The outputs kept so far (each counted once its commit is decided) and the last one's name, for
// the line an interruption prints: two buffers, so that a handler reads a complete name while the
// next is written.
std::atomic<int> outputsKept { 0 };
char keptNames[2][PATH_MAX] {};
std::atomic<int> lastKeptName { -1 };
std::mutex keeping;
bool stderrIsTerminal = false;

void noteKept (const std::string& name)
{
    const std::lock_guard<std::mutex> lock (keeping);
    const int next = lastKeptName.load() == 0 ? 1 : 0;
    std::strncpy (keptNames[next], name.c_str(), sizeof (keptNames[next]) - 1);
    lastKeptName.store (next);
    ++outputsKept;
}

// Text for a signal handler, which may call neither the standard library's formatting nor allocate.
struct SignalText
{
    char text[PATH_MAX + 512] {};
    size_t length = 0;

    SignalText& operator<< (const char* part)
    {
        while (*part != 0 && length + 1 < sizeof (text))
            text[length++] = *part++;
        return *this;
    }
    SignalText& operator<< (int n)
    {
        char digits[12];
        int count = 0;
        do
            digits[count++] = (char) ('0' + n % 10);
        while ((n /= 10) > 0 && count < (int) sizeof (digits));
        while (count > 0 && length + 1 < sizeof (text))
            text[length++] = digits[--count];
        return *this;
    }
};

// One line on stderr saying what an interruption kept: the outputs finished before it, as they
// are; nothing unfinished (a file without a name, or a hidden one removed), and the files it would
// have replaced as they were.
void sayWhatWasKept()
{
    SignalText line;
    if (stderrIsTerminal)
        line << "\r\033[K"; // over the progress line
    const int kept = outputsKept.load(), name = lastKeptName.load();
    if (kept == 0 || name < 0)
        line << "kz-loudness: interrupted before any output was finished: nothing was written or changed\n";
    else if (kept == 1)
        line << "kz-loudness: interrupted: the output finished before it (" << keptNames[name] << ") is kept; nothing unfinished was written\n";
    else
        line << "kz-loudness: interrupted: the " << kept << " outputs finished before it (the last: " << keptNames[name]
             << ") are kept; nothing unfinished was written\n";
    for (size_t at = 0; at < line.length;)
    {
        const auto put = ::write (STDERR_FILENO, line.text + at, line.length - at);
        if (put <= 0)
            break;
        at += (size_t) put;
    }
}

void removeTemporaryFiles (int signal)
{
    if (auto* hook = signalHook.load())
        hook();
    // Replaced files come back (a rename onto another name of the same file does nothing, hence
    // the unlink); temporary files go.
    for (auto& s : slots)
        if (s.used.load())
        {
            if (s.restore.load())
                ::rename (s.path, s.restoreTo);
            ::unlink (s.path);
        }
    if (signal == SIGINT || signal == SIGTERM)
        sayWhatWasKept();

    std::signal (signal, SIG_DFL);
    std::raise (signal);
}
} // namespace

void setSignalHook (void (*hook)()) { signalHook.store (hook); }

void installSignalCleanup()
{
    const mode_t mask = ::umask (0);
    ::umask (mask);
    fileMode = 0666 & ~mask;
    stderrIsTerminal = ::isatty (STDERR_FILENO) != 0;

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

FileSystemQuirks fileSystemQuirks;

fs::path workFolderFor (const fs::path& destination)
{
    return isStandardOutput (destination) ? fs::temp_directory_path() : destination.parent_path();
}

namespace
{
// The file a chain of symbolic links ends at (which may not exist yet), or file itself.
fs::path linkTarget (fs::path file)
{
    std::error_code error;
    for (int hops = 0; hops < 40 && fs::is_symlink (file, error); ++hops)
    {
        const auto to = fs::read_symlink (file, error);
        if (error)
            break;
        file = to.is_absolute() ? to : file.parent_path() / to;
    }
    return file;
}

// A hidden name in folder that no other run uses; it ends in name, so its extension still tells its format.
fs::path hiddenName (const fs::path& folder, const std::string& name)
{
    static std::atomic<unsigned int> serial { 0 };
    return folder / (".kz-" + std::to_string (::getpid()) + "-" + std::to_string (serial++) + "-" + name);
}

// Keeps file's present content under backup: a second name, or a copy where the file system has
// no hard links (FAT, exFAT, some network mounts). Sets errno when it fails.
bool keepPrevious (const fs::path& file, const fs::path& backup)
{
    if (! fileSystemQuirks.noHardLinks && ::link (file.c_str(), backup.c_str()) == 0)
        return true;
    std::error_code error;
    fs::copy_file (file, backup, error);
    if (! error)
        return true;
    ::unlink (backup.c_str());
    errno = error.value();
    return false;
}
} // namespace

TempFile::TempFile (const fs::path& destination, bool followLinks)
    : target (destination), real (followLinks && ! isStandardOutput (destination) ? linkTarget (destination) : destination)
{
    // Standard output gets a complete WAV (its header needs the length), kept in the temporary folder.
    const bool toPipe = isStandardOutput (destination);
    if (! toPipe)
        checkWritable (real);
    const auto folder = workFolderFor (real);
    const auto cannotWrite = [&] { return fileFailure (shownName (destination), "cannot be written: " + systemError()); };

    // A file without a name is never left behind, however the process ends. It is reached by its
    // /proc name, unless /proc is missing.
    if (! fileSystemQuirks.noTmpFile)
    {
        fd = ::open (folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, fileMode);
        if (fd >= 0)
        {
            temp = "/proc/self/fd/" + std::to_string (fd);
            if (::access (temp.c_str(), F_OK) == 0)
                return;
            ::close (fd);
            fd = -1;
        }
        else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        {
            throw cannotWrite();
        }
    }

    // The name is registered for the signal handlers before the file exists, so an interruption
    // at any moment finds every file this process created; unlinking a name not yet created is harmless.
    for (int attempt = 0;; ++attempt)
    {
        temp = hiddenName (folder, toPipe ? std::string ("stdout.wav") : real.filename().string());
        slot = claimSlot (temp.string());
        const int created = ::open (temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
        if (created >= 0)
        {
            ::close (created);
            named = true;
            return;
        }

        const int error = errno;
        releaseSlot (slot);
        slot = -1;
        if (error != EEXIST || attempt >= 100)
        {
            errno = error;
            throw cannotWrite();
        }
    }
}

TempFile::~TempFile()
{
    if (! committed && named)
        ::unlink (temp.c_str());
    if (fd >= 0)
        ::close (fd);
    releaseSlot (slot);
}

void TempFile::commit() { commitTogether ({ this }); }

void commitTogether (const std::vector<TempFile*>& files)
{
    // Each step that can fail first asks whether a test wants it to.
    int step = 0;
    const auto injected = [&]
    {
        const int now = step++;
        if (now == fileSystemQuirks.signalStep)
            std::raise (SIGTERM);
        if (now != fileSystemQuirks.failStep)
            return false;
        errno = EIO;
        return true;
    };
    const auto cannotWrite = [] (const TempFile* f) { return fileFailure (shownName (f->target), "cannot be written: " + systemError()); };

    // Every file complete on disk, with the permissions (and owner and group, where this user may
    // set them) of the file it replaces, and named beside it.
    for (auto* f : files)
    {
        if (isStandardOutput (f->target))
            continue;
        syncFile (f->temp, f->target);
        struct stat previous {};
        if (::stat (f->real.c_str(), &previous) == 0 && S_ISREG (previous.st_mode))
        {
            if (::chown (f->temp.c_str(), previous.st_uid, previous.st_gid) != 0 && errno == EPERM)
                ::chown (f->temp.c_str(), (uid_t) -1, previous.st_gid);
            if (::chmod (f->temp.c_str(), previous.st_mode & 07777) != 0)
                throw cannotWrite (f);
        }
        for (int attempt = 0; ! f->named; ++attempt)
        {
            const auto name = hiddenName (f->real.parent_path(), f->real.filename().string());
            f->slot = claimSlot (name.string());
            if (! injected() && ::linkat (AT_FDCWD, f->temp.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            {
                f->temp = name;
                f->named = true;
                break;
            }
            const int error = errno;
            releaseSlot (f->slot);
            f->slot = -1;
            errno = error;
            if (error != EEXIST || attempt >= 100)
                throw cannotWrite (f);
        }
    }

    // A replaced file stays reachable under a second name until all renames have succeeded.
    struct Done
    {
        TempFile* file;
        fs::path backup; // empty when nothing was replaced
        int slot = -1;
    };
    std::vector<Done> done;
    std::error_code ignored;
    const auto takeBack = [&]
    {
        const int error = errno;
        for (auto& d : done)
        {
            if (! d.backup.empty())
                ::rename (d.backup.c_str(), d.file->real.c_str());
            else
                ::unlink (d.file->real.c_str());
            releaseSlot (d.slot);
        }
        errno = error;
    };

    for (auto* f : files)
    {
        if (isStandardOutput (f->target))
            continue;
        Done d { f, {}, -1 };
        if (! fs::exists (f->real, ignored))
        {
            d.slot = claimSlot (f->real.string()); // a signal before the end removes the new file
        }
        else if (! fs::is_directory (f->real, ignored))
        {
            d.backup = f->temp.string() + "-previous";
            d.slot = claimSlot (d.backup.string(), f->real.string());
            if (injected() || ! keepPrevious (f->real, d.backup))
            {
                releaseSlot (d.slot);
                takeBack();
                throw cannotWrite (f);
            }
        }
        if (injected() || ::rename (f->temp.c_str(), f->real.c_str()) != 0)
        {
            const int error = errno;
            if (! d.backup.empty())
                ::unlink (d.backup.c_str());
            releaseSlot (d.slot);
            errno = error;
            takeBack();
            throw cannotWrite (f);
        }
        done.push_back (d);
    }

    // Decided: from here on a signal leaves the new files, and says they are kept.
    std::vector<std::string> names;
    for (auto& d : done)
        names.push_back (shownName (d.file->target));
    for (size_t i = 0; i < done.size(); ++i)
    {
        auto& d = done[i];
        if (d.backup.empty())
            releaseSlot (std::exchange (d.slot, -1));
        else
            keepNoLonger (d.slot);
        noteKept (names[i]);
    }
    for (auto& d : done)
    {
        if (! d.backup.empty())
            ::unlink (d.backup.c_str());
        releaseSlot (d.slot);
        syncFolder (d.file->real.parent_path());
        d.file->committed = true;
        releaseSlot (d.file->slot);
        d.file->slot = -1;
    }

    // Standard output last: once written it cannot be taken back.
    for (auto* f : files)
        if (isStandardOutput (f->target))
        {
            copyToStandardOutput (f->temp);
            if (f->named)
                ::unlink (f->temp.c_str());
            f->committed = true;
            releaseSlot (f->slot);
            f->slot = -1;
            noteKept (shownName (f->target));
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
