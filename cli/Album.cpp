#include "cli/Album.h"

#include "cli/AudioFiles.h"
#include "cli/Paths.h"
#include "engine/TruePeakDetector.h"

#include <ebur128.h>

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
struct StateDeleter
{
    void operator() (ebur128_state* state) const { ebur128_destroy (&state); }
};
using LoudnessState = std::unique_ptr<ebur128_state, StateDeleter>;

// One track as the album's loudness takes it: its gating blocks (in libebur128's state) and peak.
struct TrackLoudness
{
    LoudnessState state;
    double peakDb = -std::numeric_limits<double>::infinity();
};

// A file's gating blocks, read with libebur128 given each channel's role, and its peak: the sample
// peak by libebur128, or with truePeak the estimate the reports and the true-peak ceiling use.
TrackLoudness measureTrack (const fs::path& file, bool truePeak, bool dualMono, const ProgressCallback& progress)
{
    InputAudio input (file);
    input.setDualMono (dualMono);
    const int mode = EBUR128_MODE_I | (truePeak ? 0 : EBUR128_MODE_SAMPLE_PEAK);
    TruePeakDetector detector;
    float truePeakFound = 0.0f;
    if (truePeak)
        detector.prepare (input.channels(), input.sampleRate());
    TrackLoudness track;
    track.state.reset (ebur128_init ((unsigned int) input.channels(), (unsigned long) std::lround (input.sampleRate()), mode));
    if (track.state == nullptr)
        throw std::bad_alloc();
    const auto roles = input.layout().ebur128Roles();
    for (size_t c = 0; c < roles.size(); ++c)
        ebur128_set_channel (track.state.get(), (unsigned int) c, roles[c]);

    constexpr int block = 16384;
    AudioBuffer buffer (input.channels(), block);
    std::vector<float> interleaved;
    for (std::int64_t done = 0;;)
    {
        const int n = input.read (buffer, block);
        interleave (buffer.channelPointers(), input.channels(), 0, n, interleaved);
        ebur128_add_frames_float (track.state.get(), interleaved.data(), (size_t) n);
        if (truePeak)
            truePeakFound = std::max (truePeakFound, detector.processInterleaved (interleaved.data(), n, truePeakFound));
        done += n;
        if (progress)
            progress ((double) done / input.sampleRate(), input.seconds(), 1);
        if (n < block)
            break;
    }
    double peak = 0.0;
    if (truePeak)
    {
        // The last intervals' estimates, brought out by silence after the end.
        const std::vector<float> silence ((size_t) (detector.delay() * input.channels()), 0.0f);
        peak = std::max (truePeakFound, detector.processInterleaved (silence.data(), detector.delay(), truePeakFound));
    }
    for (unsigned int c = 0; c < (unsigned int) input.channels() && ! truePeak; ++c)
    {
        double v = 0.0;
        if (ebur128_sample_peak (track.state.get(), c, &v) == EBUR128_SUCCESS)
            peak = std::max (peak, v);
    }
    track.peakDb = peak > 0.0 ? 20.0 * std::log10 (peak) : -std::numeric_limits<double>::infinity();
    return track;
}

// The set's integrated loudness over all tracks' gating blocks together.
double albumLoudness (const std::vector<TrackLoudness>& tracks)
{
    std::vector<ebur128_state*> states;
    for (const auto& t : tracks)
        states.push_back (t.state.get());
    double lufs = -std::numeric_limits<double>::infinity();
    if (! states.empty())
        ebur128_loudness_global_multiple (states.data(), states.size(), &lufs);
    return lufs;
}

// The tracks measured jobs at a time; nothing when one fails (reported through onFailure, and
// into failures at its index when given).
std::optional<std::vector<TrackLoudness>> measureAll (const std::vector<fs::path>& files, bool truePeak, bool dualMono, int jobs, Progress* progress,
                                                      const std::function<void (const Failure&)>& onFailure,
                                                      std::vector<std::optional<Failure>>* failures = nullptr)
{
    std::vector<TrackLoudness> tracks (files.size());
    std::mutex reporting;
    bool failed = false;
    if (failures != nullptr)
        failures->assign (files.size(), std::nullopt);
    forEachOnThreads (files.size(), jobs,
                      [&] (size_t i)
                      {
                          try
                          {
                              tracks[i] = failingAs (shownName (files[i]), [&] { return measureTrack (files[i], truePeak, dualMono, progress != nullptr ? progress->callback() : ProgressCallback()); });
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
} // namespace

AlbumOutcome renderAlbum (const std::vector<BatchFile>& files, const Settings& settings, int jobs, Progress& progress,
                          const std::function<void (const Failure&)>& onFailure)
{
    AlbumOutcome album;
    std::vector<fs::path> inputs;
    for (const auto& f : files)
        inputs.push_back (f.input);
    std::vector<std::optional<Failure>> failures;
    const auto measured = measureAll (inputs, settings.truePeak, settings.dualMono, jobs, &progress, onFailure, &failures);
    if (! measured)
    {
        // Every track accounted for: the ones that failed, and the others left as they were.
        for (size_t i = 0; i < files.size(); ++i)
        {
            BatchEntry entry { shownName (files[i].input), shownName (files[i].output) };
            if (failures[i])
            {
                entry.status = BatchEntry::Status::failed;
                entry.reason = failures[i]->what();
                album.tracks.failures.push_back (*failures[i]);
            }
            else
                entry.reason = "the album's gain needs every track, and one failed";
            album.tracks.files.push_back (std::move (entry));
        }
        return album;
    }
    album.measured = true;

    double peakDb = -std::numeric_limits<double>::infinity();
    for (const auto& t : *measured)
        peakDb = std::max (peakDb, t.peakDb);
    album.inputLufs = albumLoudness (*measured);
    const auto start = linearGainFor (album.inputLufs, peakDb, settings);
    album.wantedGainDb = start.wantedDb;

    // Each track in linear mode with the album's gain; the set's output measured again from the
    // files as written (as players decode the lossy ones).
    auto trackSettings = settings;
    trackSettings.mode = Mode::linear;
    trackSettings.exact = false;
    double gainDb = start.gainDb;
    double previousLufs = std::numeric_limits<double>::quiet_NaN(), previousGain = gainDb;
    std::optional<AlbumOutcome> closest;
    for (int pass = 1; pass <= (settings.exact ? Settings::kMaxExactPasses : 1); ++pass)
    {
        if (progress.shown())
            for (const auto& f : inputs)
                progress.addWork (durationOf (f));
        trackSettings.staticGainDb = gainDb;
        AlbumOutcome attempt = album;
        attempt.passes = pass;
        attempt.gainDb = gainDb;
        attempt.tracks = renderBatch (files, trackSettings, jobs, progress, onFailure, false);

        std::vector<fs::path> written;
        for (const auto& r : attempt.tracks.rendered)
            written.push_back (r.pending->file());
        const auto output = measureAll (written, false, settings.dualMono, jobs, nullptr, onFailure);
        const double outputLufs = output ? albumLoudness (*output) : std::numeric_limits<double>::quiet_NaN();
        attempt.outputLufs = outputLufs;

        const double error = (double) settings.targetLufs - outputLufs;
        if (! closest || std::abs (error) < std::abs ((double) settings.targetLufs - closest->outputLufs))
            closest = std::move (attempt);
        if (! settings.exact || ! std::isfinite (error) || std::abs (error) <= Settings::kExactToleranceLu)
            break;
        double response = 1.0;
        if (std::isfinite (previousLufs))
        {
            response = (outputLufs - previousLufs) / (gainDb - previousGain);
            if (! (response > 0.02))
                break;
        }
        const double next = std::min (start.boundDb, gainDb + error / std::clamp (response, 0.1, 2.0));
        if (std::abs (next - gainDb) < 0.005)
            break;
        previousLufs = outputLufs;
        previousGain = gainDb;
        gainDb = next;
    }
    album = std::move (*closest);
    album.gainAtBound = start.wantedDb > start.boundDb && album.gainDb >= start.boundDb - 1e-9;
    album.reachedTarget = settings.exact ? std::abs ((double) settings.targetLufs - album.outputLufs) <= Settings::kExactToleranceLu
                                         : ! album.gainAtBound;

    // The album's gain and peak in every track's tags, then every track committed.
    double outputPeakDb = -std::numeric_limits<double>::infinity();
    for (const auto& r : album.tracks.rendered)
        outputPeakDb = std::max (outputPeakDb, r.out.truePeakDbtp);
    for (size_t i = 0; i < album.tracks.rendered.size(); ++i)
    {
        auto& r = album.tracks.rendered[i];
        try
        {
            if (settings.gainTags != GainTags::none)
            {
                const auto& out = r.pending->destination();
                writeGainTags (r.pending->file(), r.outputName, outputFormatFor (out).sndfileFormat, settings.gainTags, album.outputLufs,
                               outputPeakDb, true);
            }
            r.commit();
        }
        catch (const Failure& failure)
        {
            onFailure (failure);
            album.tracks.failRendered (i, failure);
        }
    }
    return album;
}
} // namespace kz::cli
