#pragma once

#include "cli/AlbumGroups.h"
#include "cli/Failure.h"
#include "cli/Outcome.h"
#include "cli/Tags.h"

#include <filesystem>
#include <vector>

namespace kz::cli
{
struct Preset;

// What `kz-loudness measure` is asked to do.
struct MeasureRequest
{
    std::vector<std::filesystem::path> inputs; // files and folders, as the command line names them
    const Preset* checked = nullptr;           // --check
    bool json = false, quiet = false, dualMono = false, dialogue = false;
    GainTags tags = GainTags::none; // --tags
    bool album = false;             // --album: album figures (and tags) too
    AlbumBy albumBy = AlbumBy::folder;
    bool verify = false; // --verify: each file's loudness claims against its audio
    int jobs = 1;
};

// Measures every file, jobs at a time, and prints their reports in the order of the files whatever
// finishes first: each file's table (and its claims with verify) or failure, each album's line
// after its last track, the count; or all as JSON at the end. With tags, each file is tagged in
// place (tagInPlace) from its own measurement, its album's too with album (an album whose track
// failed is not tagged); the folders of the files are first tidied of what killed runs left there.
// Returns the exit status: a failed file, then a file that does not comply with checked or whose
// claims do not agree (4).
ExitStatus measureFiles (const MeasureRequest& request);

// With --dual-mono, which counts only for mono files: the note for those measured (or rendered)
// that are not mono ("note: --dual-mono is for mono files; x.wav has 2 channels ..."), or empty.
std::string dualMonoNote (const Outcomes& outcomes);
} // namespace kz::cli
