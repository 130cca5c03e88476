#pragma once

#include "cli/AlbumGroups.h"
#include "cli/Batch.h"

namespace kz::cli
{
// A set of tracks levelled as one album: one static gain for all (linear mode), from the set's
// integrated loudness, measured over every track's gating blocks together as if the tracks were
// played one after another; the limiter works on each track.
struct AlbumOutcome
{
    Outcomes tracks;
    double inputLufs = 0.0, outputLufs = 0.0; // the set's integrated loudness before and after
    double gainDb = 0.0, wantedGainDb = 0.0;
    bool gainAtBound = false; // the limiting bound held the gain short of the target
    int passes = 1;           // with exact: the album's renders
    bool reachedTarget = true;
    bool measured = false; // every track measured: false when one failed, and nothing was written
    std::string name;      // as albumGroups names it
};

// Measures every track (jobs at a time), then renders them all with the album's gain as a batch
// does; with exact, renders again with the gain corrected by what the limiters took, until the
// set lands within 0.1 LU of the target (at most 4 renders, never past the bound), keeping the
// closest. With gain tags, each track also gets the album's gain and peak. Every track's output is
// committed at the end. A track that cannot be measured stops the album (the gain needs every
// track): it is reported, and nothing is written.
AlbumOutcome renderAlbum (const std::vector<BatchFile>& files, const Settings& settings, int jobs, Progress& progress,
                          const std::function<void (const Failure&)>& onFailure);

// The files as albums (albumGroups, by their inputs), each rendered by renderAlbum with its own
// gain, one after another: every track's outcome in the order of the files, and each album with
// the indices of its tracks among them (its own tracks moved there).
struct AlbumsOutcome
{
    std::vector<AlbumOutcome> albums;
    std::vector<std::vector<size_t>> trackIndices;
    Outcomes tracks;
};
AlbumsOutcome renderAlbums (const std::vector<BatchFile>& files, AlbumBy by, const Settings& settings, int jobs, Progress& progress,
                            const std::function<void (const Failure&)>& onFailure);
} // namespace kz::cli
