// A pass's audio kept for --exact's search in a file without a name.
#include "cli/ScratchAudio.h"

#include "cli/AudioFiles.h"
#include "cli/Failure.h"
#include "cli/Paths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kz::cli
{
// Spools a pass's interleaved float samples through an unnamed file. write() appends at position
// and makes that point the length, rewind() goes back to the start for reading, and
// readInterleaved() advances through what was written until length. Writing and reading share the
// one position, so rewind() has to come between them, and restart() also zeroes length so that the
// next pass overwrites the same bytes. Each transfer gives its own offset to pwrite or pread, so
// the descriptor's file offset plays no part. Errors leave through fail(), which reads errno.
ScratchAudio::ScratchAudio (const std::filesystem::path& folder, const std::filesystem::path& shownAs, int channels)
    : shown (shownName (shownAs)), numChannels (channels)
{
    // Without a name from the start where the file system allows (not even SIGKILL leaves it).
    fd = ::open (folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return;
    std::string pattern = (folder / ".kz-pass-XXXXXX").string();
    fd = ::mkstemp (pattern.data());
    if (fd < 0)
    {
        // Building the message may change errno, and fail() takes the reason from it, so it is
        // saved here and put back just before the call.
        const int error = errno;
        const auto problem = "cannot keep the search's audio in " + shownName (folder);
        errno = error;
        fail (problem);
    }
    ::unlink (pattern.c_str());
}

// The file has no name by now, so closing the descriptor also gives its disk space back.
ScratchAudio::~ScratchAudio() { ::close (fd); }

void ScratchAudio::restart() { position = length = 0; }

void ScratchAudio::rewind() { position = 0; }

void ScratchAudio::write (const AudioBuffer& buffer, int start, int n)
{
    interleave (buffer.channelPointers(), numChannels, start, n, interleaved);
    const auto bytes = interleaved.size() * sizeof (float);
    for (size_t done = 0; done < bytes;)
    {
        const auto put = ::pwrite (fd, reinterpret_cast<const char*> (interleaved.data()) + done, bytes - done, (off_t) (position + (std::int64_t) done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
        {
            // A write of zero bytes sets no errno, so the message is given a full disk as its
            // cause.
            if (put == 0)
                errno = ENOSPC;
            fail ("cannot keep the search's audio");
        }
        done += (size_t) put;
    }
    // Moved only once the whole block is written. Setting length from it hides what a longer
    // earlier pass left beyond this point.
    position += (std::int64_t) bytes;
    length = position;
}

int ScratchAudio::readInterleaved (std::vector<float>& into, int n)
{
    const auto frameBytes = (std::int64_t) numChannels * (std::int64_t) sizeof (float);
    // Only whole frames are handed out. With 2 channels a frame is 8 bytes, so 4000 bytes left and
    // n = 512 give 500 frames; into still holds 1024 floats, and only the first 1000 are filled by
    // this call.
    const int frames = (int) std::min<std::int64_t> (n, (length - position) / frameBytes);
    into.resize ((size_t) (n * numChannels));
    const auto bytes = (size_t) frames * (size_t) frameBytes;
    for (size_t done = 0; done < bytes;)
    {
        const auto got = ::pread (fd, reinterpret_cast<char*> (into.data()) + done, bytes - done, (off_t) (position + (std::int64_t) done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // Zero makes fail() leave out the system's reason, since none applies here.
            if (got == 0)
                errno = 0; // the end, too early
            fail ("cannot read back the search's audio");
        }
        done += (size_t) got;
    }
    position += (std::int64_t) bytes;
    return frames;
}

void ScratchAudio::fail (const std::string& problem) const
{
    throw fileFailure (shown, problem + (errno != 0 ? ": " + systemError() : std::string()));
}
} // namespace kz::cli
