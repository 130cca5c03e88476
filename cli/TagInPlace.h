#pragma once

#include "cli/LoudnessTags.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kz::cli
{
// Writes loudness tags into an existing file in place, keeping the file's identity: the same inode,
// so that every hard link to it sees the new tags, with its owner, mode, extended attributes and
// ACLs. A link keeps pointing at it. Its audio is never touched:
//   1. a full copy is made beside the file (".kz-tag-PID-N-name") and tagged;
//   2. the copy's audio is read back and compared with the file's, sample for sample and frame for
//      frame, and its loudness tags with those asked for; on any difference the file stays as it
//      was and Failure says why;
//   3. the copy is flushed, then a journal (".kz-tag-PID-N-name.journal", made under another name,
//      flushed and renamed) records that the copy's bytes, whose size and checksum it holds, go into
//      the file;
//   4. the blocks of the file that differ from the copy's are written into the file itself, which is
//      then cut to the copy's length and flushed;
//   5. the journal and the copy are removed.
// A SIGINT, SIGTERM or SIGHUP during 4 completes the writing before the process ends (before 3, it
// removes the copy). After a SIGKILL or a crash the next run on the folder finishes the job from
// the journal (tidyLeftovers): only during 4 itself, typically a few kilobytes of a header, is the
// file neither the old one nor the tagged one. Needs room for the copy beside the file.
// Returns a note when the format holds no loudness tags (RF64), else empty. Throws Failure naming
// the file, which is then as it was.
std::string tagInPlace (const std::filesystem::path& file, const LoudnessFields& fields, Supersedes what);

// What earlier runs left in folder when they were killed (by processes no longer running): a
// tagging journal is completed from its copy (or, where the copy is gone or damaged, kept and named);
// a tagging copy, an unfinished journal and a render's hidden temporary file are removed; the
// backup a render keeps of a file it replaces (".kz-PID-N-name-previous") is removed when it is
// one more name of the file, else named. Returns one line for the user per thing completed or named.
std::vector<std::string> tidyLeftovers (const std::filesystem::path& folder);

// For tests only: raises signal (SIGKILL, or SIGTERM to see the handlers at work) just after step
// stopAtStep of the next tagging (0 the copy made, 1 filled, 2 tagged, 3 checked and flushed, 4 the
// journal written, 5 named, 6 the first block written into the file, 7 the file complete, 8 the
// journal removed, 9 the copy removed).
struct TagInPlaceQuirks
{
    int stopAtStep = -1;
    int signal = 9;
};
extern TagInPlaceQuirks tagInPlaceQuirks;
} // namespace kz::cli
