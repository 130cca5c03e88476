// measure: files measured on several threads, reported in their order; albums, tags and claims.
#include "cli/MeasureCommand.h"

#include "cli/Batch.h"
#include "cli/LoudnessTags.h"
#include "cli/Measure.h"
#include "cli/Outcome.h"
#include "cli/Paths.h"
#include "cli/Presets.h"
#include "cli/Report.h"
#include "cli/TagInPlace.h"
#include "cli/Verify.h"

#include <sndfile.hh>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
// Tasks on a few threads; a task may add more, urgent ones first in line.
class TaskQueue
{
public:
    // May be called from inside a running task, as run holds no lock while a task works. Urgent
    // tasks go to the front one by one, so several added in a row are taken in reverse: 0, 1, 2
    // come out as 2, 1, 0.
    void add (std::function<void()> task, bool urgent = false)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (urgent)
                tasks.push_front (std::move (task));
            else
                tasks.push_back (std::move (task));
        }
        // Notified after the lock is released, so that the woken thread does not have to wait for
        // it at once.
        changed.notify_one();
    }

    // Runs tasks on threads until none is left and none is running.
    void run (int threads)
    {
        const auto work = [this]
        {
            std::unique_lock<std::mutex> guard (lock);
            for (;;)
            {
                // An empty queue alone is no reason to stop: a running task may still add more. A
                // thread leaves only when nothing is queued and nothing is running.
                changed.wait (guard, [this] { return ! tasks.empty() || busy == 0; });
                if (tasks.empty())
                    break;
                auto task = std::move (tasks.front());
                tasks.pop_front();
                ++busy;
                // Released while the task runs, so that other threads can take tasks and the task
                // itself can call add without a deadlock. The busy count was raised before this,
                // which keeps the others from leaving.
                guard.unlock();
                task();
                guard.lock();
                --busy;
                // Everyone is woken, not just one thread, because the fall of busy to 0 may be
                // what lets all the waiting threads end.
                changed.notify_all();
            }
            changed.notify_all();
        };
        std::vector<std::thread> others;
        // Counts from 1 because the calling thread works as well: with 4 threads 3 are started,
        // and with 1 everything runs on the caller.
        for (int i = 1; i < threads; ++i)
            others.emplace_back (work);
        work();
        for (auto& t : others)
            t.join();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    // Tasks taken from the queue but not yet finished; guarded by lock, like the queue.
    int busy = 0;
};

// Its place in the list is that of its file in the request, and albums and JSON use the same
// index. Its fields are filled by its measuring task, then by finish; setting done under the lock
// is what hands it over to the printing.
struct Track
{
    fs::path file;
    Outcome outcome;
    std::unique_ptr<Meter> meter; // kept for the album's loudness
    std::vector<Claim> claims;
    std::vector<Judgement> judged;
    std::vector<std::string> notes;
    // Index into the albums, or -1 for a file in none; it also decides whether the meter is kept.
    int album = -1;
    int sameFileAs = -1; // another name of the file of that track, which tags it
    bool done = false;
};

struct Album
{
    const AlbumGroup* group = nullptr;
    // remaining counts the tracks not yet measured, failed ones included once tried, and is
    // changed only under the lock. lastTrack is the track whose printing brings out the album's
    // line.
    size_t remaining = 0, lastTrack = 0;
    std::optional<AlbumFigures> figures; // when every track was measured
    // The first track without a measurement; while it is empty, none has failed, and completeAlbum
    // relies on that.
    std::string failedTrack;
};

const Measurement* measuredOf (const Track& t) { return t.outcome.measured(); }

bool isOpus (const fs::path& file)
{
    SndfileHandle handle (file.c_str());
    // A file that libsndfile cannot open gives a null handle and counts as not Opus.
    return handle.rawHandle() != nullptr && tagFormatOf (file, handle.format()) == TagFormat::opus;
}

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string decibels (const char* format, double v)
{
    char text[64];
    std::snprintf (text, sizeof (text), format, v);
    return text;
}

// The album's line under its last track's table.
std::string albumLine (const Album& a, GainTags tags)
{
    const auto& g = *a.group;
    const auto count = std::to_string (g.tracks.size()) + (g.tracks.size() == 1 ? " track" : " tracks");
    if (! a.figures)
        return "album " + g.name + ": " + count + "; not measured: its loudness needs every track, and " + a.failedTrack + " failed"
               + (tags != GainTags::none ? "; its tracks are not tagged" : "") + "\n";
    const auto& f = *a.figures;
    // Silence has an infinite loudness, from which no gain can be worked out, so it leaves before
    // the sums below.
    if (! std::isfinite (f.integratedLufs))
        return "album " + g.name + ": " + count + ", silent\n";
    // At -14.5 LUFS, R128 gives -23 + 14.5 = -8.5 dB, written as -8.5 * 256 = -2176, and
    // ReplayGain gives -18 + 14.5 = -3.50 dB. The R128 format string closes the bracket opened
    // before it.
    std::string gain = tags == GainTags::r128 ? "R128 gain " + std::to_string (std::lround ((-23.0 - f.integratedLufs) * 256.0)) + " ("
                                                    + decibels ("%+.2f dB against -23 LUFS)", -23.0 - f.integratedLufs)
                                              : decibels ("ReplayGain %+.2f dB", -18.0 - f.integratedLufs);
    return "album " + g.name + ": " + count + ", " + decibels ("%.2f LUFS", f.integratedLufs) + ", true peak "
           + (std::isfinite (f.truePeakDbtp) ? decibels ("%.2f dBTP", f.truePeakDbtp) : std::string ("-inf dBTP")) + ", " + gain + "\n";
}

// JSON has no infinity or NaN, so these become null.
nlohmann::json finiteJson (double v) { return std::isfinite (v) ? nlohmann::json (v) : nlohmann::json(); }

nlohmann::json albumJson (const Album& a, AlbumBy by)
{
    const auto& g = *a.group;
    nlohmann::json j { { "name", g.name }, { "grouped_by", albumByName (by) }, { "tracks", g.tracks.size() } };
    if (by == AlbumBy::tag)
    {
        j["album_artist"] = g.albumArtist;
        j["album_title"] = g.album;
    }
    j["status"] = a.figures ? "measured" : "failed";
    // Returns before the figures are read, as there are none; a failed album has a reason in their
    // place.
    if (! a.figures)
    {
        j["reason"] = "its loudness needs every track, and " + a.failedTrack + " failed";
        return j;
    }
    const auto& f = *a.figures;
    j["integrated_lufs"] = finiteJson (f.integratedLufs);
    j["true_peak_dbtp"] = finiteJson (f.truePeakDbtp);
    j["sample_peak_dbfs"] = finiteJson (f.samplePeakDbfs);
    j["replaygain_gain_db"] = finiteJson (-18.0 - f.integratedLufs);
    // In steps of 1/256 dB: -20 LUFS gives -3 * 256 = -768. The test comes first because lround
    // has no meaningful result for an infinite value.
    j["r128_gain_q78"] = std::isfinite (f.integratedLufs) ? nlohmann::json (std::lround ((-23.0 - f.integratedLufs) * 256.0)) : nlohmann::json();
    return j;
}
} // namespace

std::string dualMonoNote (const Outcomes& outcomes)
{
    std::vector<std::pair<std::string, int>> notMono;
    for (const auto& o : outcomes)
    {
        // For a render the input's channels count, not the output's. A failed file has neither
        // measurement and is passed over.
        const auto* m = o.rendered() != nullptr ? &o.rendered()->in : o.measured();
        if (m != nullptr && m->channels != 1)
            notMono.emplace_back (o.input, m->channels);
    }
    // A single file is named with its channel count; from two on only their number is given. With
    // none the result is empty, and the caller prints nothing.
    if (notMono.size() == 1)
        return "note: --dual-mono is for mono files; " + notMono.front().first + " has " + std::to_string (notMono.front().second)
               + " channels and is measured as it is";
    if (! notMono.empty())
        return "note: --dual-mono is for mono files; " + std::to_string (notMono.size()) + " of the files are not mono and are measured as they are";
    return {};
}

ExitStatus measureFiles (const MeasureRequest& r)
{
    const auto files = inputFiles (r.inputs);
    // A preset that is gated by dialogue needs the speech even when the dialogue was not asked
    // for.
    const bool findSpeech = r.dialogue || (r.checked != nullptr && r.checked->dialogueGated);

    // What killed runs left beside the files to tag.
    if (r.tags != GainTags::none)
    {
        // A set, so that a folder holding many of the files is tidied once. The canonical path
        // leads through symbolic links to the folder of the real file. This is over before the
        // queue starts, so no tagging of this run is under way.
        std::set<fs::path> folders;
        for (const auto& f : files)
        {
            std::error_code error;
            if (const auto real = fs::canonical (f, error); ! error)
                folders.insert (real.parent_path());
        }
        for (const auto& folder : folders)
            for (const auto& line : tidyLeftovers (folder))
                if (! r.quiet)
                    note ("note: " + line);
    }

    std::vector<Track> tracks (files.size());
    std::map<std::pair<dev_t, ino_t>, size_t> fileAt; // names of one file (hard links, symbolic links): tagged once
    for (size_t i = 0; i < files.size(); ++i)
    {
        tracks[i].file = files[i];
        tracks[i].outcome = { shownName (files[i]), {}, {} };
        struct stat s {};
        // Device and inode identify a file whatever its name. emplace keeps the first index: if
        // files 0 and 2 are hard links of one file, track 2 gets sameFileAs 0. Both are measured
        // and reported, but only track 0 writes tags, so two threads never tag the same file at
        // once.
        if (r.tags != GainTags::none && ::stat (files[i].c_str(), &s) == 0)
            if (const auto [at, isNew] = fileAt.emplace (std::pair<dev_t, ino_t> { s.st_dev, s.st_ino }, i); ! isNew)
                tracks[i].sameFileAs = (int) at->second;
    }
    // Albums: asked for, or needed for the album tags' claims.
    AlbumGrouping grouping;
    // Otherwise the grouping stays empty, every track keeps album -1, and no meters are kept.
    if (r.album || r.verify)
        grouping = albumGroups (files, r.albumBy);
    std::vector<Album> albums (grouping.albums.size());
    for (size_t g = 0; g < albums.size(); ++g)
    {
        // Points into the grouping, which is not changed after this and lives until the function
        // returns.
        albums[g].group = &grouping.albums[g];
        albums[g].remaining = grouping.albums[g].tracks.size();
        // Needs a group with at least one track, since back on an empty list is undefined.
        albums[g].lastTrack = grouping.albums[g].tracks.back();
        for (const auto i : grouping.albums[g].tracks)
            tracks[i].album = (int) g;
    }

    std::mutex lock; // guards the tracks' done flags, the albums' counts and the printing
    size_t printed = 0;
    const bool table = ! r.json && ! r.quiet;
    // Every file done in order is printed: notes and failures on stderr, tables on stdout.
    const auto printReady = [&]
    {
        // The caller must hold the lock. Printing stops at the first unfinished track: with 0 and
        // 2 done only 0 is printed, and when 1 is done, 1 and 2 follow. Whichever thread closes
        // the gap prints for the others.
        for (; printed < tracks.size() && tracks[printed].done; ++printed)
        {
            auto& t = tracks[printed];
            if (const auto* m = measuredOf (t); m != nullptr && ! r.quiet)
                for (const auto& line : m->notes)
                    note (line);
            if (! r.quiet)
                for (const auto& line : t.notes)
                    note (line);
            if (const auto* failure = t.outcome.failure())
                report (*failure);
            else if (table)
                std::cout << reportTable (*measuredOf (t), r.checked) << (r.verify ? claimLines (t.judged) : std::string()) << std::flush;
            // The album's figures, or its failed track, are settled before any of its tracks is
            // finished, so they can be read here.
            if (table && r.album && t.album >= 0 && albums[(size_t) t.album].lastTrack == printed)
                std::cout << albumLine (albums[(size_t) t.album], r.tags) << std::flush;
        }
    };

    // A measured file's tags and claims, from its own measurement and its album's figures.
    const auto finish = [&] (size_t i, const AlbumFigures* album, bool albumFailed)
    {
        // Works without the lock until the end, since no other task touches this track's results
        // by now and the album's figures no longer change.
        auto& t = tracks[i];
        if (const auto* m = measuredOf (t))
        {
            // The claims were read when the track was measured, before this call writes its tags,
            // so new tags are not judged in place of the old.
            if (r.verify)
                t.judged = judgeClaims (t.claims, *m, album);
            if (r.tags != GainTags::none && t.sameFileAs >= 0)
                t.notes.push_back ("note: " + t.outcome.input + ": the same file as " + tracks[(size_t) t.sameFileAs].outcome.input + ", tagged as that");
            else if (r.tags != GainTags::none && ! albumFailed)
                try
                {
                    const bool opus = isOpus (t.file);
                    const auto& loudness = m->loudness;
                    LoudnessFields fields;
                    if (std::isfinite (loudness.integratedLufs))
                        fields = gainFields (r.tags, opus, false, loudness.integratedLufs, loudness.truePeakDbtp);
                    else
                        t.notes.push_back (t.outcome.input + ": silent, so no gain tags are written");
                    // Verifying also works out album figures, but they are written as tags only
                    // when albums were asked for. A silent album adds no fields.
                    if (r.album && album != nullptr && std::isfinite (album->integratedLufs))
                        for (auto& f : gainFields (r.tags, opus, true, album->integratedLufs, album->truePeakDbtp))
                            fields.push_back (std::move (f));
                    // A silent track comes here with no fields of its own. The note about Opus is
                    // given only when tagging returned no line and something was to be written.
                    if (const auto line = tagInPlace (t.file, fields, Supersedes::everyLoudnessTag); ! line.empty())
                        t.notes.push_back (line);
                    else if (opus && r.tags == GainTags::replayGain && ! fields.empty())
                        t.notes.push_back (t.outcome.input + ": Opus carries the R128 gain (against -23 LUFS), not ReplayGain; R128_TRACK_GAIN is written");
                }
                catch (const Failure& failure)
                {
                    // A file measured well but not tagged counts as failed from here on: in the
                    // printing, the JSON and the exit status.
                    t.outcome.result = failure;
                }
        }
        // An album's loudness has been worked out before its tracks are finished, so the meter's
        // memory can go now.
        t.meter.reset();
        const std::lock_guard<std::mutex> guard (lock);
        // Set after everything else about the track is in place, because from here any thread may
        // print it.
        t.done = true;
        printReady();
    };

    TaskQueue queue;
    // Every track of an album measured: its figures, then its tracks finished, first in line.
    const auto completeAlbum = [&] (size_t g)
    {
        // Runs once for each album, in the task that measured its last outstanding track, so all
        // its tracks' outcomes are there to read.
        auto& a = albums[g];
        std::vector<const Meter*> meters;
        // The peaks start at minus infinity so that the first track's value always replaces them
        // or equals them. Track peaks of -1.2 and -0.5 give the album -0.5.
        AlbumFigures f { 0.0, -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() };
        for (const auto i : a.group->tracks)
            if (const auto* m = measuredOf (tracks[i]); m != nullptr && tracks[i].meter)
            {
                meters.push_back (tracks[i].meter.get());
                f.truePeakDbtp = std::max (f.truePeakDbtp, m->loudness.truePeakDbtp);
                f.samplePeakDbfs = std::max (f.samplePeakDbfs, m->loudness.samplePeakDbfs);
            }
            else if (a.failedTrack.empty())
                a.failedTrack = tracks[i].outcome.input;
        if (a.failedTrack.empty())
        {
            // Worked out from the meters together, not as a mean of the tracks' own loudness
            // figures.
            f.integratedLufs = Meter::integratedLufsOf (meters);
            a.figures = f;
        }
        // Queued first in line, so that finished albums are tagged, printed and rid of their
        // meters before more files are measured. i and g are copied because the tasks outlive this
        // call; the albums themselves stay in place, so the pointer to the figures remains good.
        for (const auto i : a.group->tracks)
            queue.add ([&, i, g] { finish (i, albums[g].figures ? &*albums[g].figures : nullptr, r.album && ! albums[g].figures); }, true);
    };

    for (size_t i = 0; i < tracks.size(); ++i)
        queue.add (
            [&, i]
            {
                auto& t = tracks[i];
                try
                {
                    // The meter is kept only for a track in an album, as it is needed until the
                    // whole album is measured.
                    t.outcome.result = measureFile (t.file, {}, r.dualMono, findSpeech, t.album >= 0 ? &t.meter : nullptr);
                    if (r.verify)
                        t.claims = readClaims (t.file);
                }
                catch (const Failure& failure)
                {
                    // A failure to read the claims also replaces a measurement already made, and
                    // then the track's album counts as failed too.
                    t.outcome.result = failure;
                }
                if (t.album < 0)
                {
                    // Without an album there is nothing to wait for, so the same task finishes the
                    // track.
                    finish (i, nullptr, false);
                    return;
                }
                bool last = false;
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    // Failed tracks count down as well, or their album would never be completed.
                    // With three tracks the count goes 2, 1, 0, and only the task that sees 0 goes
                    // on to complete the album.
                    last = --albums[(size_t) t.album].remaining == 0;
                }
                if (last)
                    completeAlbum ((size_t) t.album);
            });
    // At least one thread, even for a job count of 0 or less. When this returns every task has
    // ended, so the code below reads the tracks without the lock.
    queue.run (std::max (1, r.jobs));

    Outcomes outcomes;
    size_t agreeing = 0, disagreeing = 0;
    for (auto& t : tracks)
    {
        // A claim that could not be checked counts on neither side.
        for (const auto& j : t.judged)
            if (j.checked)
                ++(j.agrees ? agreeing : disagreeing);
        outcomes.push_back (t.outcome);
    }

    if (r.json)
    {
        auto each = outcomesJson (outcomes, r.checked);
        if (r.verify)
            for (size_t i = 0; i < tracks.size(); ++i)
                if (tracks[i].outcome.measured() != nullptr)
                {
                    each[i]["claims"] = claimsJson (tracks[i].judged);
                    // Also true for a file with no claims or none that could be checked: only a
                    // checked claim that disagrees makes it false.
                    each[i]["claims_agree"] = std::all_of (tracks[i].judged.begin(), tracks[i].judged.end(),
                                                           [] (const Judgement& j) { return ! j.checked || j.agrees; });
                }
        nlohmann::json json = each;
        // Without albums the output is the plain list of files. With them it is an object holding
        // the same entries, sorted under their albums or under other_files.
        if (r.album)
        {
            json = { { "albums", nlohmann::json::array() }, { "other_files", nlohmann::json::array() } };
            for (const auto& a : albums)
            {
                nlohmann::json albumTracks = nlohmann::json::array();
                for (const auto i : a.group->tracks)
                    albumTracks.push_back (each[i]);
                json["albums"].push_back ({ { "album", albumJson (a, r.albumBy) }, { "tracks", albumTracks } });
            }
            for (const auto i : grouping.withoutAlbum)
                json["other_files"].push_back (each[i]);
        }
        // File names and tags may hold bytes that are not UTF-8; the replace handler puts a
        // substitute character there, where the default would throw.
        std::cout << json.dump (2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
    }

    if (r.dualMono && ! r.quiet)
        if (const auto line = dualMonoNote (outcomes); ! line.empty())
            note (line);

    if (table && files.size() > 1)
    {
        auto line = measureCountLine (outcomes, r.checked);
        // Takes off the line's end, so that the counts of albums and claims can follow on the same
        // line; it is put back when printing.
        line.pop_back();
        if (r.album)
            line += "; " + std::to_string (albums.size()) + (albums.size() == 1 ? " album" : " albums");
        if (r.verify)
            line += "; claims: " + std::to_string (agreeing) + (agreeing == 1 ? " agrees, " : " agree, ") + std::to_string (disagreeing)
                    + (disagreeing == 1 ? " does not" : " do not");
        std::cout << line << "\n" << std::flush;
    }
    // One disagreeing claim is enough to keep the status from being plain success, even when every
    // file was measured.
    return worse (exitStatusOf (outcomes, r.checked), disagreeing > 0 ? ExitStatus::doesNotComply : ExitStatus::success);
}
} // namespace kz::cli
