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

namespace kzcli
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

juce::String systemError() { return juce::String (std::strerror (errno)).toLowerCase(); }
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

TempFile::TempFile (const juce::File& destination) : target (destination)
{
    checkWritable (destination);

    auto pattern = destination.getParentDirectory().getChildFile ("." + destination.getFileName() + ".kz-XXXXXX").getFullPathName().toStdString();

    const int fd = ::mkstemp (pattern.data());
    if (fd < 0)
        throw Failure ((shownName (destination) + ": cannot be written: " + systemError()).toStdString());
    temp = juce::File (juce::String (pattern));
    slot = claimSlot (temp.getFullPathName());
    ::fchmod (fd, fileMode);
    ::close (fd);
}

TempFile::~TempFile()
{
    if (! committed)
        ::unlink (temp.getFullPathName().toRawUTF8());
    releaseSlot (slot);
}

void TempFile::commit()
{
    if (::rename (temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        throw Failure ((shownName (target) + ": cannot be written: " + systemError()).toStdString());
    committed = true;
    releaseSlot (slot);
    slot = -1;
}
} // namespace kzcli
