// Tagging a file in place: a tagged copy checked beside it, then its bytes written into the same
// inode under a journal that a signal handler or the next run completes.
#include "cli/TagInPlace.h"

#include "cli/AudioFiles.h"
#include "cli/Failure.h"
#include "cli/Paths.h"
#include "cli/SafeOutput.h"

#include <sndfile.hh>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace kz::cli
{
namespace fs = std::filesystem;

// The signal to raise and the step to raise it at, as step() reads them. In tagInPlace steps 0 to
// 2 fall while the copy is made and tagged, 3 once it is checked and flushed, 4 when the journal
// is written but not yet named, 5 when it is named, 6 after the first differing block has gone
// into the file, 7 after the last, 8 when the journal is gone and 9 when the copy is gone too.
TagInPlaceQuirks tagInPlaceQuirks;

namespace
{
// 64 KiB: the unit in which the copy and the file are compared and rewritten, and the size of the
// buffers.
constexpr size_t kBlock = 1 << 16;
// tidyLeftovers tells a dead run's files apart by these. ".journal-new" does not end with
// ".journal", so a journal that was not yet renamed is not taken for one to complete.
const std::string kTagPrefix = ".kz-tag-", kJournal = ".journal", kJournalNew = ".journal-new";

void step (int n)
{
    if (n == tagInPlaceQuirks.stopAtStep)
        std::raise (tagInPlaceQuirks.signal);
}

//==============================================================================
// The taggings under way, for the signal handlers: fixed storage, as SafeOutput keeps its own.
enum State : int
{
    free,
    copying,   // the copy is being made and checked: a signal removes it
    committed, // the journal is (about to be) named: a signal completes the file from the copy
};

// One tagging as the signal handler sees it: the paths are ready as C strings, since a handler
// must not allocate memory to build them.
struct Slot
{
    // Stored after the paths when a slot is claimed, so a handler that reads a state other than
    // free finds the paths complete.
    std::atomic<int> state { free };
    char target[PATH_MAX] {}, copy[PATH_MAX] {}, journal[PATH_MAX] {}, journalNew[PATH_MAX] {};
};
std::array<Slot, 256> slots;
// Keeps two threads from claiming the same slot. The signal handler does not take it, as it could
// be interrupting the thread that holds it.
std::mutex claiming;

// The copy's bytes into the target, then the journal gone: only async-signal-safe calls.
bool copyInto (const char* copy, const char* target)
{
    // Static, which keeps 64 KiB off the stack the signal handler runs on.
    static char buffer[kBlock];
    const int from = ::open (copy, O_RDONLY | O_CLOEXEC);
    // Opened without O_TRUNC: if the copy is already gone, the open above fails and the target
    // keeps its bytes.
    const int to = ::open (target, O_WRONLY | O_CLOEXEC);
    bool ok = from >= 0 && to >= 0;
    off_t at = 0;
    while (ok)
    {
        const auto got = ::read (from, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the copy and a success. A negative result is an error, which also
        // skips the truncation below.
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;)
        {
            const auto put = ::pwrite (to, buffer + done, (size_t) (got - done), at + done);
            if (put < 0 && errno == EINTR)
                continue;
            // A write of zero bytes counts as a failure, otherwise this loop could go round for
            // ever.
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
        at += got;
    }
    // By now `at` is the copy's length, so a target that was longer loses its old tail. The flush
    // comes before success is reported, because the caller then deletes the copy and the journal.
    ok = ok && ::ftruncate (to, at) == 0 && ::fsync (to) == 0;
    if (from >= 0)
        ::close (from);
    if (to >= 0)
        ::close (to);
    return ok;
}

// Goes through the slots when a signal arrives. A committed tagging is finished by writing its
// whole copy, whichever blocks had been written already. If that fails, its journal and copy stay
// for tidyLeftovers in a later run. A tagging still copying has not touched its file, so removing
// what lies beside it is enough.
void completeOnSignal()
{
    for (auto& s : slots)
    {
        const int state = s.state.load();
        if (state == committed && copyInto (s.copy, s.target))
        {
            ::unlink (s.journal);
            ::unlink (s.journalNew);
            ::unlink (s.copy);
        }
        else if (state == copying)
        {
            ::unlink (s.copy);
            ::unlink (s.journalNew);
        }
    }
}

// Holds a slot for the length of one tagging and gives it back in the destructor. When the 256
// slots are taken, `slot` stays null, set() does nothing and the tagging goes on without the
// signal handler knowing of it; what a kill then leaves behind is found by tidyLeftovers.
class Claim
{
public:
    explicit Claim (const fs::path& target, const fs::path& copy, const fs::path& journal, const fs::path& journalNew)
    {
        static std::once_flag hooked;
        // The hook is installed once per process, by the first tagging, before a slot is filled.
        std::call_once (hooked, [] { setSignalHook (completeOnSignal); });
        const std::lock_guard<std::mutex> lock (claiming);
        for (auto& s : slots)
            if (s.state.load() == free)
            {
                // One byte less than the array is copied, so its last byte stays zero. strncpy
                // also fills the rest with zeros, so nothing of an earlier tagging's longer path
                // remains in a reused slot.
                std::strncpy (s.target, target.c_str(), sizeof (s.target) - 1);
                std::strncpy (s.copy, copy.c_str(), sizeof (s.copy) - 1);
                std::strncpy (s.journal, journal.c_str(), sizeof (s.journal) - 1);
                std::strncpy (s.journalNew, journalNew.c_str(), sizeof (s.journalNew) - 1);
                // This must come after the four paths: from here on the handler acts on them.
                s.state.store (copying);
                slot = &s;
                return;
            }
    }
    ~Claim()
    {
        if (slot != nullptr)
            slot->state.store (free);
    }
    Claim (const Claim&) = delete;
    Claim& operator= (const Claim&) = delete;

    void set (State state)
    {
        if (slot != nullptr)
            slot->state.store (state);
    }

private:
    Slot* slot = nullptr;
};

//==============================================================================
// Opened for the whole of a function, closed however it ends.
struct Descriptor
{
    // -1 when the open failed. Callers test it before use, and errno still tells why.
    int fd = -1;
    Descriptor (const fs::path& file, int flags, mode_t mode = 0) : fd (::open (file.c_str(), flags | O_CLOEXEC, mode)) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
};

// Reads n bytes at an offset, going on after short reads and interruptions. False means an error;
// the end of the file is no error, and shows as `got` smaller than n (0 when `at` is at or past
// the end).
bool readFully (int fd, char* into, size_t n, off_t at, size_t& got)
{
    got = 0;
    while (got < n)
    {
        const auto r = ::pread (fd, into + got, n - got, at + (off_t) got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        got += (size_t) r;
    }
    return true;
}

// Writes the n bytes at an offset, going on after short writes. With n = 0 it succeeds without a
// call. After a failure part of the bytes may already be in the file.
bool writeFully (int fd, const char* from, size_t n, off_t at)
{
    for (size_t done = 0; done < n;)
    {
        const auto put = ::pwrite (fd, from + done, n - done, at + (off_t) done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += (size_t) put;
    }
    return true;
}

// The hash so far goes in and the new one comes out, so hashing a file block by block gives the
// same result as hashing it in one piece. No bytes leave it unchanged.
std::uint64_t fnv1a (std::uint64_t hash, const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        hash = (hash ^ (unsigned char) bytes[i]) * 0x100000001b3ull;
    return hash;
}
constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ull;

// How the copy stands against the target: its checksum, size, and the blocks that differ.
struct Differences
{
    // Both describe the copy, not the target. They go into the journal, and complete() compares
    // them again before it trusts a copy it finds.
    std::uint64_t hash = kFnvStart, size = 0;
    // Offsets in the file, multiples of kBlock, in rising order.
    std::vector<off_t> blocks;
};

// Reads both files block by block until the copy ends. A copy of 150000 bytes is read at 0, 65536
// and 131072, where 18928 bytes come back and end the loop. A block also counts as different when
// the target holds more or fewer bytes there. What the target has beyond the copy's last block
// shows only in the size, not in `blocks`.
std::optional<Differences> compareBlocks (int copy, int target)
{
    Differences d;
    std::vector<char> a (kBlock), b (kBlock);
    for (off_t at = 0;; at += (off_t) kBlock)
    {
        size_t gotA = 0, gotB = 0;
        if (! readFully (copy, a.data(), kBlock, at, gotA) || ! readFully (target, b.data(), kBlock, at, gotB))
            return std::nullopt;
        if (gotA == 0)
            break;
        d.hash = fnv1a (d.hash, a.data(), gotA);
        d.size += gotA;
        if (gotA != gotB || std::memcmp (a.data(), b.data(), gotA) != 0)
            d.blocks.push_back (at);
        if (gotA < kBlock)
            break;
    }
    return d;
}

// Writes the copy's differing blocks into the target, cuts it to the copy's size and flushes it.
bool writeBlocks (int copy, int target, const Differences& d, bool stepping)
{
    std::vector<char> a (kBlock);
    bool first = true;
    // Just the blocks that differ are written, so a tag changed in place costs a few writes. It
    // also means that finishing a killed run skips the blocks that run had already written.
    for (const off_t at : d.blocks)
    {
        size_t got = 0;
        if (! readFully (copy, a.data(), kBlock, at, got) || ! writeFully (target, a.data(), got, at))
            return false;
        // Raised once, after the first block, when the file can be part old and part new.
        if (stepping && std::exchange (first, false))
            step (6);
    }
    // The cut comes after the blocks, and matters when the copy is the shorter one. The flush must
    // succeed before the caller removes the journal, or a power cut could lose bytes that nothing
    // would restore.
    return ::ftruncate (target, (off_t) d.size) == 0 && ::fsync (target) == 0;
}

// Room for the target to grow to the copy's size before any of its bytes change, so that a full
// disk stops the tagging before it starts.
bool reserve (int target, std::uint64_t from, std::uint64_t to)
{
    // A copy of the same size or smaller needs no new room.
    if (to <= from)
        return true;
    // KEEP_SIZE sets the blocks aside without changing the file's length, so a run stopped after
    // this still leaves the file with the same size and content.
    if (::fallocate (target, FALLOC_FL_KEEP_SIZE, (off_t) from, (off_t) (to - from)) == 0)
        return true;
    if (errno != EOPNOTSUPP)
        return false;
    struct statvfs s {};
    // Where the filesystem cannot reserve, the free space is looked at instead, with twice the
    // growth asked for as a margin: growing by 4096 bytes needs more than 8192 free. Unlike a
    // reservation, this does not hold the space.
    return ::fstatvfs (target, &s) == 0 && (std::uint64_t) s.f_bavail * s.f_frsize > 2 * (to - from);
}

// All of one file's bytes into another: by the kernel where it can, else read and written.
bool copyBytes (int from, int to)
{
    for (bool kernel = true;;)
    {
        if (kernel)
        {
            // Null offsets make the kernel move both descriptors' own positions. The read and
            // write below depend on that to carry on where it stopped.
            const auto n = ::copy_file_range (from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            if (n == 0)
                return true;
            // These errors mean that the kernel cannot copy between these two files, so plain
            // reads and writes take over. Others, such as a full disk, end the copy.
            if (errno != EXDEV && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
                return false;
            kernel = false; // from where the kernel stopped
        }
        std::vector<char> b (kBlock);
        const auto got = ::read (from, b.data(), b.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t done = 0; done < got;)
        {
            const auto put = ::write (to, b.data() + done, (size_t) (got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
    }
}

// Flushes the folder's entries, so that a rename or removal in it survives a power cut. It is done
// as far as it can be: a failure is not reported.
void syncFolder (const fs::path& folder)
{
    const Descriptor f (folder, O_RDONLY | O_DIRECTORY);
    if (f.fd >= 0)
        ::fsync (f.fd);
}

//==============================================================================
// The audio of two files as libsndfile decodes them, compared sample for sample: empty when they
// are the same, else what differs. Samples are read as the format holds them exactly: integers for
// 32-bit PCM, doubles for 64-bit float, floats otherwise (every other PCM, float and the decoded
// lossy formats).
std::string decodedDifference (const fs::path& before, const fs::path& after);

std::string audioDifference (const fs::path& before, const fs::path& after)
{
    SndfileHandle a (before.c_str()), b (after.c_str());
    // When libsndfile cannot open the original, the other decoder compares both files. When it
    // opens the original but not the copy, tagging has broken the copy, which is the next case.
    if (a.rawHandle() == nullptr)
        return decodedDifference (before, after);
    if (b.rawHandle() == nullptr)
        return "its audio would no longer be readable (" + std::string (b.strError()) + ")";
    if (a.channels() != b.channels() || a.samplerate() != b.samplerate() || a.format() != b.format())
        return "its audio's format would change";
    const auto counted = [] (sf_count_t n) { return std::to_string (n) + (n == 1 ? " frame" : " frames"); };
    if (a.frames() != b.frames())
        return "its length would change (" + counted (b.frames()) + " where it has " + counted (a.frames()) + ")";

    const int sub = a.format() & SF_FORMAT_SUBMASK;
    // The bytes of one frame in the sample type chosen below: stereo 32-bit PCM gives 2 * 4 = 8,
    // stereo doubles 2 * 8 = 16. It must match the type that `read` uses, since it sizes the
    // buffers and the comparison.
    const size_t frameBytes = (size_t) a.channels() * (sub == SF_FORMAT_DOUBLE ? sizeof (double) : sub == SF_FORMAT_PCM_32 ? sizeof (int) : sizeof (float));
    constexpr sf_count_t kFrames = 16384;
    std::vector<char> x ((size_t) kFrames * frameBytes), y (x.size());
    const auto read = [&] (SndfileHandle& h, std::vector<char>& into)
    {
        if (sub == SF_FORMAT_DOUBLE)
            return h.readf ((double*) into.data(), kFrames);
        if (sub == SF_FORMAT_PCM_32)
            return h.readf ((int*) into.data(), kFrames);
        return h.readf ((float*) into.data(), kFrames);
    };
    for (sf_count_t done = 0;;)
    {
        const auto gotA = read (a, x), gotB = read (b, y);
        if (gotA != gotB)
            return "its audio would end elsewhere (" + counted (done + gotB) + " read back where it holds " + counted (done + gotA) + ")";
        // Bytes are compared, not numbers: a NaN equals the same NaN, and a zero whose sign
        // changed counts as a difference.
        if (std::memcmp (x.data(), y.data(), (size_t) gotA * frameBytes) != 0)
            return "its audio would change";
        done += gotA;
        // A short read ends the audio: 40000 frames come as 16384, 16384 and 7232. With an exact
        // multiple of 16384 one more read returns 0 and ends it.
        if (gotA < kFrames)
            return {};
    }
}

// The same for a format libsndfile does not read, as InputAudio decodes it (as floats).
std::string decodedDifference (const fs::path& before, const fs::path& after)
{
    try
    {
        InputAudio a (before), b (after);
        if (a.channels() != b.channels() || a.sampleRate() != b.sampleRate() || a.frames() != b.frames())
            return "its audio's format or length would change";
        std::vector<float> x, y;
        for (;;)
        {
            const int gotA = a.readInterleaved (x, 16384), gotB = b.readInterleaved (y, 16384);
            if (gotA != gotB || std::memcmp (x.data(), y.data(), (size_t) gotA * (size_t) a.channels() * sizeof (float)) != 0)
                return "its audio would change";
            if (gotA < 16384)
                return {};
        }
    }
    catch (const Failure& failure)
    {
        // A decoding failure becomes a difference like the others, so tagInPlace reports that the
        // file is left as it was.
        return std::string ("its audio cannot be read back: ") + failure.what();
    }
}

// Whether the copy's loudness tags are exactly the ones asked for (and none that they supersede).
bool tagsReadBackAsAsked (const fs::path& copy, TagFormat format, const LoudnessFields& fields, Supersedes what)
{
    // One flag per field asked for. The loop refuses tags that were not asked for, and these flags
    // then show fields that were not found; both checks are needed.
    std::vector<bool> found (fields.size(), false);
    for (const auto& tag : readLoudnessTags (copy, format))
    {
        // When only the album tags are replaced, the file's other loudness tags are meant to stay,
        // so they are not held against the copy.
        if (what == Supersedes::albumTags && ! isAlbumLoudnessTagName (tag.name))
            continue;
        bool asked = false;
        // Name and value must match exactly. A tag found in an APEv2 tag does not count even when
        // both match, so one left there makes the check fail.
        for (size_t i = 0; i < fields.size(); ++i)
            if (tag.name == fields[i].name && tag.value == fields[i].value && tag.where != "APEv2")
                asked = found[i] = true;
        if (! asked)
            return false;
    }
    return std::find (found.begin(), found.end(), false) == found.end();
}

//==============================================================================
// A journal: which file the copy's bytes go into, and the copy as it must be (size, checksum).
struct Journal
{
    std::string target, copy; // names in the journal's folder
    // Device and inode identify the file being tagged, so that another file now under its name is
    // not written to. Size and hash are those of the finished copy.
    std::uint64_t device = 0, inode = 0, size = 0, hash = 0;
};

// Names are stored with their lengths, so that any name (a newline in it included) reads back.
std::string journalText (const Journal& j)
{
    // A file song.flac gives the line "target 9:song.flac". The order of the lines is fixed, and
    // parseJournal reads them in the same order.
    return "kz-loudness tagging journal 1\ntarget " + std::to_string (j.target.size()) + ":" + j.target + "\ncopy "
           + std::to_string (j.copy.size()) + ":" + j.copy + "\ndevice " + std::to_string (j.device) + "\ninode " + std::to_string (j.inode)
           + "\nsize " + std::to_string (j.size) + "\nhash " + std::to_string (j.hash) + "\n";
}

// Reads the text from front to back, `at` marking how far it has come. Nothing is returned if a
// key is missing or out of order, a line does not end or a name holds a slash.
std::optional<Journal> parseJournal (const std::string& text)
{
    Journal j;
    size_t at = 0;
    // "key " at where the journal stands, passed over.
    const auto keyed = [&] (const std::string& key)
    {
        if (text.compare (at, key.size() + 1, key + " ") != 0)
            return false;
        at += key.size() + 1;
        return true;
    };
    const auto line = [&] (const std::string& key) -> std::optional<std::string>
    {
        if (! keyed (key))
            return std::nullopt;
        const auto end = text.find ('\n', at);
        if (end == std::string::npos)
            return std::nullopt;
        auto value = text.substr (at, end - at);
        at = end + 1;
        return value;
    };
    const auto name = [&] (const std::string& key) -> std::optional<std::string>
    {
        if (! keyed (key))
            return std::nullopt;
        const auto colon = text.find (':', at);
        if (colon == std::string::npos)
            return std::nullopt;
        const auto length = std::strtoull (text.substr (at, colon - at).c_str(), nullptr, 10);
        // The stated length must lead exactly to a newline inside the text; a journal cut off
        // within a name is refused here.
        if (colon + 1 + length + 1 > text.size() || text[colon + 1 + length] != '\n')
            return std::nullopt;
        auto value = text.substr (colon + 1, length);
        at = colon + 1 + length + 1;
        return value;
    };
    const std::string head = "kz-loudness tagging journal 1\n";
    if (text.compare (0, head.size(), head) != 0)
        return std::nullopt;
    at = head.size();
    // These calls move `at`, so their order must be that of journalText. Failures are collected
    // and tested together below.
    const auto target = name ("target"), copy = name ("copy");
    const auto device = line ("device"), inode = line ("inode"), size = line ("size"), hash = line ("hash");
    // Names with a slash are refused because complete() appends them to the journal's folder, and
    // they must not lead out of it.
    if (! target || ! copy || ! device || ! inode || ! size || ! hash || target->find ('/') != std::string::npos
        || copy->find ('/') != std::string::npos)
        return std::nullopt;
    j.target = *target;
    j.copy = *copy;
    j.device = std::strtoull (device->c_str(), nullptr, 10);
    j.inode = std::strtoull (inode->c_str(), nullptr, 10);
    j.size = std::strtoull (size->c_str(), nullptr, 10);
    j.hash = std::strtoull (hash->c_str(), nullptr, 10);
    return j;
}

// O_EXCL refuses a name that already exists. The text is flushed before the caller renames the
// file, so a journal under its final name is a whole one.
bool writeJournal (const fs::path& file, const Journal& j)
{
    const Descriptor f (file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    const auto text = journalText (j);
    return f.fd >= 0 && writeFully (f.fd, text.data(), text.size(), 0) && ::fsync (f.fd) == 0;
}

// The first 8192 bytes at most. A file that cannot be read gives an empty text, which parseJournal
// refuses like a damaged one.
std::string readSmallFile (const fs::path& file)
{
    const Descriptor f (file, O_RDONLY);
    std::string text (8192, '\0');
    size_t got = 0;
    if (f.fd < 0 || ! readFully (f.fd, text.data(), text.size(), 0, got))
        return {};
    text.resize (got);
    return text;
}

// The names a run gives its files beside the one it tags.
std::string copyName (const std::string& name)
{
    // Counts the names given out in this process, so two threads tagging files of the same name in
    // one folder get different copies.
    static std::atomic<unsigned int> serial { 0 };
    // For song.flac in process 812 the first name is ".kz-tag-812-0-song.flac". The file's own
    // name comes last, so the copy keeps its extension, and the process id lets a later run see
    // whether the owner still lives.
    return kTagPrefix + std::to_string (::getpid()) + "-" + std::to_string (serial++) + "-" + name;
}

bool endsWith (const std::string& s, const std::string& end) { return s.size() >= end.size() && s.compare (s.size() - end.size(), end.size(), end) == 0; }
} // namespace

//==============================================================================
std::string tagInPlace (const fs::path& file, const LoudnessFields& fields, Supersedes what)
{
    const auto shown = shownName (file);
    if (isStandardInput (file))
        throw fileFailure (shown, "cannot be tagged: it is not a file");
    return failingAs (shown,
                      [&]() -> std::string
                      {
                          // A link keeps pointing at the file, now tagged.
                          std::error_code error;
                          // The real path is needed for its folder too: the copy and the journal
                          // must lie beside the file itself, not beside a link to it.
                          const auto real = fs::canonical (file, error);
                          if (error)
                              throw fileFailure (shown, "cannot be tagged: " + systemError (error));
                          const auto format = tagFormatOf (real, SndfileHandle (real.c_str()).format());
                          if (format == TagFormat::rf64 || format == TagFormat::none)
                              return shown + ": its format holds no gain tags (TagLib does not write RF64, a WAV beyond 4 GB); none are written";
                          const auto folder = real.parent_path();
                          if (::access (real.c_str(), W_OK) != 0)
                              throw fileFailure (shown, "cannot be tagged: " + systemError());
                          if (::access (folder.c_str(), W_OK) != 0)
                              throw fileFailure (shown, "cannot be tagged: the folder " + shownName (folder) + ", where its tagged copy is made, cannot be written: " + systemError());
                          // Taken before the copying starts, so that a change made during the
                          // copying or checking shows in the comparison further down.
                          struct stat before {};
                          if (::stat (real.c_str(), &before) != 0 || ! S_ISREG (before.st_mode))
                              throw fileFailure (shown, "cannot be tagged: it is not a regular file");

                          const auto copy = folder / copyName (real.filename().string());
                          const fs::path journal = copy.string() + kJournal, journalNew = copy.string() + kJournalNew;
                          // Claimed before the copy is created, so a signal has no moment in which
                          // the copy exists unknown to the handler. Removing a copy that is not
                          // there yet does no harm.
                          Claim claim (real, copy, journal, journalNew);
                          // Declared after `claim` and so destroyed before it: the files are gone
                          // before the slot is free for another tagging.
                          struct Tidy // the copy and an unnamed journal go, unless the file's writing has begun
                          {
                              const fs::path &copy, &journalNew;
                              bool keep = false;
                              ~Tidy()
                              {
                                  if (! keep)
                                  {
                                      ::unlink (copy.c_str());
                                      ::unlink (journalNew.c_str());
                                  }
                              }
                          } tidy { copy, journalNew };
                          const auto cannot = [&] (const std::string& why) { return fileFailure (shown, "cannot be tagged: " + why); };

                          // 1. A full copy, tagged.
                          {
                              // The copy is readable by its owner alone while it exists. Its mode
                              // does not reach the tagged file, which keeps its own inode and with
                              // it its mode, owner and hard links.
                              const Descriptor from (real, O_RDONLY), to (copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
                              if (from.fd < 0 || to.fd < 0)
                                  throw cannot (systemError());
                              step (0);
                              if (! copyBytes (from.fd, to.fd))
                                  throw cannot (systemError());
                          }
                          step (1);
                          replaceLoudnessTags (copy, shown, format, fields, what);
                          step (2);

                          // 2. Its audio and tags as they must be.
                          if (const auto difference = audioDifference (real, copy); ! difference.empty())
                              throw fileFailure (shown, "is left as it was: tagging it would break it: " + difference);
                          if (! tagsReadBackAsAsked (copy, format, fields, what))
                              throw fileFailure (shown, "is left as it was: its loudness tags did not read back as written");

                          // 3. The copy on disk, the file unchanged meanwhile, then the journal.
                          const Descriptor copyFd (copy, O_RDONLY), target (real, O_RDWR);
                          // The copy must be on disk before a journal names it, as after a power
                          // cut it would be the source for completing the file.
                          if (copyFd.fd < 0 || target.fd < 0 || ::fsync (copyFd.fd) != 0)
                              throw cannot (systemError());
                          step (3);
                          struct stat now {};
                          if (::fstat (target.fd, &now) != 0 || now.st_ino != before.st_ino || now.st_size != before.st_size
                              || now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
                              throw fileFailure (shown, "is left as it was: it changed while it was being tagged");
                          const auto differences = compareBlocks (copyFd.fd, target.fd);
                          if (! differences)
                              throw cannot (systemError());
                          // Both tests are needed: a file longer than the copy by whole blocks
                          // shows no differing block, and still has to be cut.
                          if (differences->blocks.empty() && differences->size == (std::uint64_t) now.st_size)
                              return {}; // tagged so already
                          if (! reserve (target.fd, (std::uint64_t) now.st_size, differences->size))
                              throw cannot ("no room for its tags: " + systemError());
                          const Journal j { real.filename().string(), copy.filename().string(), (std::uint64_t) now.st_dev, (std::uint64_t) now.st_ino,
                                            differences->size, differences->hash };
                          if (! writeJournal (journalNew, j))
                              throw cannot (systemError());
                          step (4);
                          // Set before the rename: otherwise a signal just after it would find the
                          // state copying and delete the copy while the named journal still refers
                          // to it. A signal just before the rename does no harm, since the handler
                          // completes the file without reading the journal.
                          claim.set (committed); // from here on a signal completes the file
                          if (::rename (journalNew.c_str(), journal.c_str()) != 0)
                          {
                              // Without its journal the tagging is given up, so a signal should
                              // again remove the copy and not write it into the file.
                              claim.set (copying);
                              throw cannot (systemError());
                          }
                          // From here the copy may be the one complete version of the file, so an
                          // exception must not remove it.
                          tidy.keep = true;
                          // The journal's name should be on disk before the first byte of the file
                          // changes, or a power cut could leave a half-written file with nothing
                          // to tell of it.
                          syncFolder (folder);
                          step (5);

                          // 4. The copy's bytes into the file itself.
                          if (! writeBlocks (copyFd.fd, target.fd, *differences, true))
                          {
                              // Kept first, as building the message below may change errno.
                              const auto why = systemError();
                              throw fileFailure (shown, "writing its tags failed (" + why + "); the next kz-loudness measure --tags in " + shownName (folder)
                                                            + " completes it from " + copy.filename().string());
                          }
                          step (7);

                          // 5. Done: the journal and the copy go.
                          ::unlink (journal.c_str());
                          // The journal's removal goes to disk before the copy is deleted. The
                          // other way round, a power cut could leave a journal without its copy,
                          // and the next run would report a finished file as possibly damaged.
                          syncFolder (folder);
                          step (8);
                          ::unlink (copy.c_str());
                          step (9);
                          return {};
                      });
}

//==============================================================================
namespace
{
// Signal 0 sends nothing and just asks whether the process exists; EPERM means that it does, under
// another user. Zero and negative numbers would address process groups, so they are turned away
// first. This process counts as running, which protects the taggings of its other threads. A
// reused id also counts, and its leftovers then wait for a later run.
bool isRunning (long pid)
{
    if (pid <= 0)
        return false;
    return pid == ::getpid() || ::kill ((pid_t) pid, 0) == 0 || errno == EPERM;
}

// ".kz-tag-PID-N-rest" or ".kz-PID-N-rest": the process's id and the rest, or nothing.
std::optional<std::pair<long, std::string>> leftoverOf (const std::string& name, const std::string& prefix)
{
    if (name.compare (0, prefix.size(), prefix) != 0)
        return std::nullopt;
    size_t at = prefix.size();
    const auto digits = [&]
    {
        const size_t start = at;
        while (at < name.size() && std::isdigit ((unsigned char) name[at]))
            ++at;
        return at > start && at < name.size() && name[at] == '-';
    };
    if (! digits())
        return std::nullopt;
    const long pid = std::strtol (name.c_str() + prefix.size(), nullptr, 10);
    ++at;
    if (! digits())
        return std::nullopt;
    return std::pair<long, std::string> { pid, name.substr (at + 1) };
}

// Completes a killed run's tagging from its journal: a line for the user either way.
std::string complete (const fs::path& folder, const std::string& journalName, long pid)
{
    const auto journal = parseJournal (readSmallFile (folder / journalName));
    const auto kept = " (kept: " + shownName (folder / journalName) + ")";
    const auto process = "process " + std::to_string (pid);
    if (! journal)
        return shownName (folder / journalName) + ": a tagging journal of a killed run (" + process + ") that cannot be read; it is kept";
    const auto target = folder / journal->target, copy = folder / journal->copy;
    const auto shown = shownName (target);
    const Descriptor from (copy, O_RDONLY), to (target, O_RDWR);
    struct stat s {};
    // The file must be the very one the journal was written for. One saved anew under the same
    // name has another inode, and the old copy's bytes must not go into it.
    if (from.fd < 0 || to.fd < 0 || ::fstat (to.fd, &s) != 0 || (std::uint64_t) s.st_dev != journal->device || (std::uint64_t) s.st_ino != journal->inode)
        return shown + ": a run (" + process + ") was killed while writing tags into it, and its tagged copy or the file itself is gone or moved; the file may be damaged" + kept;
    const auto differences = compareBlocks (from.fd, to.fd);
    // Checked against the journal before a byte is written, so a damaged copy is not spread into
    // the file.
    if (! differences || differences->size != journal->size || differences->hash != journal->hash)
        return shown + ": a run (" + process + ") was killed while writing tags into it, and its tagged copy " + journal->copy + " is damaged; the file may be damaged" + kept;
    if (! writeBlocks (from.fd, to.fd, *differences, false))
        return shown + ": the tags a killed run (" + process + ") was writing into it could not be completed: " + systemError() + kept;
    ::unlink ((folder / journalName).c_str());
    // The same order as in tagInPlace: the journal is gone on disk first, then the copy.
    syncFolder (folder);
    ::unlink (copy.c_str());
    return shown + ": the tags a killed run (" + process + ") was writing into it are now complete";
}
} // namespace

// Cleans a folder after runs that were killed and returns the lines to show the user. Files of
// running processes are left alone. Journals are completed in a first pass, because their copies
// look like plain leftovers to the second.
std::vector<std::string> tidyLeftovers (const fs::path& folder)
{
    std::vector<std::string> lines;
    // Collected before anything is done, as the passes below remove entries from the folder being
    // listed. A folder that cannot be opened gives no names.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (folder, error))
        if (const auto name = entry.path().filename().string(); name.compare (0, 4, ".kz-") == 0)
            names.push_back (name);

    // Journals first: each takes its copy with it when it completes.
    std::vector<std::string> keptCopies;
    for (const auto& name : names)
        if (const auto left = leftoverOf (name, kTagPrefix); left && endsWith (name, kJournal) && ! isRunning (left->first))
        {
            lines.push_back (complete (folder, name, left->first));
            // A journal still there was not completed, so its copy may be the one way to repair
            // the file and must outlast the second pass. The copy's name is the journal's without
            // ".journal".
            if (fs::exists (folder / name, error))
                keptCopies.push_back (name.substr (0, name.size() - kJournal.size()));
        }
    for (const auto& name : names)
    {
        const auto path = folder / name;
        // Looks at the entry itself without following a link. Copies that the first pass used up
        // are passed over here.
        if (! fs::exists (fs::symlink_status (path, error)))
            continue;
        if (const auto left = leftoverOf (name, kTagPrefix))
        {
            // Removes a dead run's copies without a kept journal, and journals that were not yet
            // renamed. Named journals stay, as the first pass has dealt with them.
            if (! isRunning (left->first) && ! endsWith (name, kJournal) && std::find (keptCopies.begin(), keptCopies.end(), name) == keptCopies.end())
                ::unlink (path.c_str());
            continue;
        }
        const auto left = leftoverOf (name, ".kz-");
        if (! left || isRunning (left->first))
            continue;
        // A backup ".kz-812-3-song.wav-previous" belongs to song.wav: the prefix and the numbers
        // are taken off by leftoverOf, the ending below.
        const std::string previous = "-previous";
        if (! endsWith (left->second, previous))
        {
            ::unlink (path.c_str()); // a render's output never named as its file
            continue;
        }
        // A replaced file's backup: one more name of it, or the earlier file itself.
        const auto original = folder / left->second.substr (0, left->second.size() - previous.size());
        struct stat a {}, b {};
        // The same device and inode mean that both names lead to one file, so removing this name
        // loses nothing. If they differ, or the original is gone, the backup may be the last copy
        // of the earlier file, and the user is told instead.
        if (::stat (path.c_str(), &a) == 0 && ::stat (original.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            ::unlink (path.c_str());
        else
            lines.push_back (shownName (path) + " holds the earlier " + original.filename().string() + ", kept by a run (process "
                             + std::to_string (left->first) + ") that was killed while replacing it; remove it, or rename it back");
    }
    return lines;
}
} // namespace kz::cli
