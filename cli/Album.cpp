#include "cli/Album.h"

#include "cli/AudioFiles.h"
#include "cli/Measure.h"
#include "cli/Paths.h"
#include "cli/Search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
using TrackMeters = std::vector<std::unique_ptr<Meter>>;

// The tracks measured jobs at a time, each by the meter every render's output goes through;
// nothing when one fails (reported through onFailure, and into failures at its index when given).
std::optional<TrackMeters> meterAll (const std::vector<fs::path>& files, Measures what, bool dualMono, int jobs, Progress* progress,
                                     const std::function<void (const Failure&)>& onFailure,
                                     std::vector<std::optional<Failure>>* failures = nullptr)
{
    TrackMeters tracks (files.size());
    std::mutex reporting;
    bool failed = false;
    if (failures != nullptr)
        failures->assign (files.size(), std::nullopt);
    forEachOnThreads (files.size(), jobs,
                      [&] (size_t i)
                      {
                          try
                          {
                              const auto part = progress != nullptr ? progress->file (WorkPlan::measuringOnly()) : nullptr;
                              tracks[i] = meterOf (files[i], dualMono, what, part != nullptr ? part->callback() : ProgressCallback());
                          }
                          catch (const Failure& failure)
                          {
                              const std::lock_guard<std::mutex> lock (reporting);
                              failed = true;
                              if (failures != nullptr)
                                  (*failures)[i] = failure;
                              onFailure (failure);
                          }
                      });
    if (failed)
        return std::nullopt;
    return tracks;
}

// The set's integrated loudness over all tracks' gating blocks together.
double albumLoudness (const TrackMeters& tracks)
{
    std::vector<const Meter*> meters;
    for (const auto& t : tracks)
        meters.push_back (t.get());
    return Meter::integratedLufsOf (meters);
}
} // namespace

AlbumOutcome renderAlbum (const std::vector<BatchFile>& files, const Settings& settings, int jobs, Progress& progress,
                          const std::function<void (const Failure&)>& onFailure)
{
    AlbumOutcome album;
    std::vector<fs::path> inputs;
    for (const auto& f : files)
        inputs.push_back (f.input);
    // Each track in linear mode with the album's gain, set for each render of the set.
    auto trackSettings = settings;
    trackSettings.mode = Mode::linear;
    trackSettings.exact = false;
    trackSettings.staticGainDb = 0.0;

    // The line counts the tracks measured, then those of each render of the set; the first
    // render's work is expected from the start, so that measuring does not fill the line.
    progress.countFiles ((int) files.size(), "measured");
    if (progress.shown())
        for (const auto& f : files)
        {
            const double seconds = durationOf (f.input);
            progress.expectWork (seconds, WorkPlan::measuringOnly());
            progress.expectWork (seconds, renderPlan (trackSettings, f.output));
        }

    std::vector<std::optional<Failure>> failures;
    const auto measured = meterAll (inputs, Measures::everything, settings.dualMono, jobs, &progress, onFailure, &failures);
    if (! measured)
    {
        // Every track accounted for: the ones that failed, and the others left as they were.
        for (size_t i = 0; i < files.size(); ++i)
        {
            Outcome track { shownName (files[i].input), shownName (files[i].output), Skipped { "the album's gain needs every track, and one failed" } };
            if (failures[i])
                track.result = *failures[i];
            album.tracks.push_back (std::move (track));
        }
        return album;
    }
    album.measured = true;

    // The loudest track's peak (its true peak with truePeak), as the track's render measures it.
    double peakDb = -std::numeric_limits<double>::infinity();
    for (const auto& t : *measured)
    {
        const auto stats = t->stats();
        peakDb = std::max (peakDb, settings.truePeak ? stats.truePeakDbtp : stats.samplePeakDbfs);
    }
    album.inputLufs = albumLoudness (*measured);
    const auto start = linearGainFor (album.inputLufs, peakDb, settings);
    album.wantedGainDb = start.wantedDb;

    // One render of the whole album a pass, the set's output measured again from the files as
    // written (as players decode the lossy ones); with exact, the gain corrected by what the
    // limiters took, as linear mode's search corrects a file's.
    const SearchControl<double> control { start.gainDb, [&start] (double gain, double correction) { return std::min (start.boundDb, gain + correction); },
                                          0.005 }; // the bound is reached
    AlbumOutcome attempt, closest;
    closestTo ((double) settings.targetLufs, control, settings.exact ? Settings::kMaxExactPasses : 1,
               [&] (double gainDb, int pass)
               {
                   progress.countFiles ((int) files.size(), pass > 1 ? "rendered, render " + std::to_string (pass) : "rendered");
                   trackSettings.staticGainDb = gainDb;
                   attempt = album;
                   attempt.passes = pass;
                   attempt.gainDb = gainDb;
                   attempt.tracks = renderBatch (files, trackSettings, jobs, progress, onFailure, false);

                   std::vector<fs::path> written;
                   for (const auto& track : attempt.tracks)
                       if (const auto* r = track.rendered())
                           written.push_back (r->pending->file());
                   const auto output = meterAll (written, Measures::integratedOnly, settings.dualMono, jobs, nullptr, onFailure);
                   attempt.outputLufs = output ? albumLoudness (*output) : std::numeric_limits<double>::quiet_NaN();
                   return attempt.outputLufs;
               },
               [&] { closest = std::move (attempt); });
    attempt = {}; // an output not kept is gone before the kept one is committed
    album = std::move (closest);
    album.gainAtBound = start.wantedDb > start.boundDb && album.gainDb >= start.boundDb - 1e-9;
    album.reachedTarget = settings.exact ? std::abs ((double) settings.targetLufs - album.outputLufs) <= Settings::kExactToleranceLu
                                         : ! album.gainAtBound;

    // The album's gain and peak in every track's tags, then every track committed.
    double outputPeakDb = -std::numeric_limits<double>::infinity();
    for (const auto& track : album.tracks)
        if (const auto* r = track.rendered())
            outputPeakDb = std::max (outputPeakDb, r->out.loudness.truePeakDbtp);
    for (auto& track : album.tracks)
        if (auto* r = track.rendered())
            try
            {
                if (settings.gainTags != GainTags::none)
                {
                    const auto& out = r->pending->destination();
                    writeGainTags (r->pending->file(), r->out.name, outputFormatFor (out).sndfileFormat, settings.gainTags, album.outputLufs,
                                   outputPeakDb, true);
                }
                r->commit();
            }
            catch (const Failure& failure)
            {
                onFailure (failure);
                track.result = failure; // a rendered file that failed afterwards
            }
    return album;
}

AlbumsOutcome renderAlbums (const std::vector<BatchFile>& files, AlbumBy by, const Settings& settings, int jobs, Progress& progress,
                            const std::function<void (const Failure&)>& onFailure)
{
    std::vector<fs::path> inputs;
    for (const auto& f : files)
        inputs.push_back (f.input);
    const auto grouping = albumGroups (inputs, by);
    AlbumsOutcome all;
    std::vector<std::optional<Outcome>> inOrder (files.size());
    // Files of no album (by tag: no ALBUM tag) are each an album of their own.
    auto groups = grouping.albums;
    for (const auto i : grouping.withoutAlbum)
        groups.push_back ({ shownName (files[i].input), {}, {}, { i } });
    for (const auto& g : groups)
    {
        std::vector<BatchFile> tracks;
        for (const auto i : g.tracks)
            tracks.push_back (files[i]);
        auto album = renderAlbum (tracks, settings, jobs, progress, onFailure);
        album.name = g.name;
        for (size_t t = 0; t < g.tracks.size(); ++t)
            inOrder[g.tracks[t]] = std::move (album.tracks[t]);
        album.tracks.clear();
        all.albums.push_back (std::move (album));
        all.trackIndices.push_back (g.tracks);
    }
    for (auto& o : inOrder)
        all.tracks.push_back (std::move (*o));
    return all;
}
} // namespace kz::cli
