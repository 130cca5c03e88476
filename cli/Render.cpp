#include "cli/Render.h"

#include "cli/AudioFiles.h"
#include "cli/BroadcastWave.h"
#include "cli/Failure.h"
#include "cli/Paths.h"
#include "engine/Engine.h"
#include "engine/Parameters.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <stdlib.h>
#include <unistd.h>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
//==============================================================================
// The engine runner: the one place that creates, sets up and runs the engine for kz-loudness. A
// plain engine per pass: nothing in it is shared, so batch jobs run one each on threads of their
// own. The history rings are read after each block.
class EngineRunner
{
public:
    EngineRunner (double rate, const Settings& settings, float riderTarget, const kz::EngineChannels& channels)
        : engineSettings (engineSettingsFor (settings, riderTarget))
    {
        engine.prepare (rate, engineSettings, channels);
        historyRead = engine.readouts().histPos.load();
    }

    int latency() const { return engine.latencySamples(); }

    // The rider target as the plug-in's parameter would hold it (on its 0.1 LU steps).
    float riderTarget() const { return engineSettings.targetLufs; }

    // Processes one block in place; appends the history entries written during it (one every tick of
    // audio) and returns the rider's gain at the block's end.
    float process (AudioBuffer& buffer, History* history)
    {
        engine.process (buffer.channelPointers(), buffer.channels(), buffer.frames(), engineSettings, false);

        // The entries written during this block (a block is always far shorter than the rings).
        const auto& readouts = engine.readouts();
        constexpr int n = kz::Readouts::kHistorySize;
        const int historyEnd = readouts.histPos.load();
        if (history != nullptr)
            readouts.forEachEntry (historyRead, (historyEnd - historyRead + n) % n,
                                   [history] (float in, float out, float gain, float limit)
                                   {
                                       history->input.push_back (in);
                                       history->output.push_back (out);
                                       history->gain.push_back (gain);
                                       history->limit.push_back (limit);
                                   });
        historyRead = historyEnd;
        return readouts.gainDb.load();
    }

private:
    const kz::EngineSettings engineSettings;
    kz::Engine engine;
    int historyRead = 0;
};

//==============================================================================
// One pass's output as raw 32-bit float frames in a file of its own that has no name (removed as soon
// as it is made, so that nothing is left behind however the process ends). A later pass overwrites
// it in place: reusing its pages costs a fraction of writing a new file.
class ScratchAudio
{
public:
    // In folder; problems are reported as OUT's (shownAs).
    ScratchAudio (const fs::path& folder, const fs::path& shownAs, int channels) : shown (shownName (shownAs)), numChannels (channels)
    {
        // Without a name from the start where the file system allows (not even SIGKILL leaves it).
        fd = ::open (folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return;
        std::string pattern = (folder / ".kz-pass-XXXXXX").string();
        fd = ::mkstemp (pattern.data());
        if (fd < 0)
        {
            const int error = errno;
            const auto problem = "cannot keep the search's audio in " + shownName (folder);
            errno = error;
            fail (problem);
        }
        ::unlink (pattern.c_str());
    }

    ~ScratchAudio() { ::close (fd); }

    ScratchAudio (const ScratchAudio&) = delete;
    ScratchAudio& operator= (const ScratchAudio&) = delete;

    void rewind() { position = 0; }

    void write (const AudioBuffer& buffer, int start, int n)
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
                if (put == 0)
                    errno = ENOSPC;
                fail ("cannot keep the search's audio");
            }
            done += (size_t) put;
        }
        position += (std::int64_t) bytes;
    }

    // Reads n frames into the start of buffer.
    void read (AudioBuffer& buffer, int n)
    {
        interleaved.resize ((size_t) (n * numChannels));
        const auto bytes = interleaved.size() * sizeof (float);
        for (size_t done = 0; done < bytes;)
        {
            const auto got = ::pread (fd, reinterpret_cast<char*> (interleaved.data()) + done, bytes - done, (off_t) (position + (std::int64_t) done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                if (got == 0)
                    errno = 0; // the end, too early
                fail ("cannot read back the search's audio");
            }
            done += (size_t) got;
        }
        position += (std::int64_t) bytes;
        deinterleave (interleaved.data(), numChannels, n, buffer);
    }

private:
    [[noreturn]] void fail (const std::string& problem) const
    {
        throw fileFailure (shown, problem + (errno != 0 ? ": " + systemError() : std::string()));
    }

    std::string shown;
    int fd = -1;
    int numChannels;
    std::int64_t position = 0; // bytes
    std::vector<float> interleaved;
};

//==============================================================================
// What one pass feeds besides the engine: all optional.
struct PassSinks
{
    Meter* inputMeter = nullptr;
    BackgroundMeter* outputMeter = nullptr; // the full report
    BackgroundMeter* searchMeter = nullptr; // integrated loudness only
    DialogueGate* outputGate = nullptr;     // the output's dialogue, gated with the input's speech
    DialogueGate* searchGate = nullptr;     // the same for a search pass anchored on dialogue
    OutputAudio* output = nullptr;
    ScratchAudio* scratch = nullptr;
    bool keepHistory = false;
};

struct Pass
{
    float gainMinDb = 0.0f, gainMaxDb = 0.0f;
    double limiterSeconds = 0.0;
    History history;
    float riderTargetLufs = 0.0f;
    std::int64_t frames = 0;
    float limiterDeepestDb = 0.0f;
    double inputGainDb = 0.0; // linear mode's static gain
};

// One run of the whole input through a fresh engine. The input is followed by silence until the
// look-ahead has given back the input's last frame; blocks are always full, as a host plays them.
// A pipe's length is known only when its end is read.
// Linear mode multiplies the input by inputGain before the engine, whose rider then holds still.
Pass renderPass (InputAudio& input, const PassSinks& sinks, const Settings& settings, float riderTarget,
                 const ProgressCallback& progress, int passNumber, float inputGain = 1.0f)
{
    const double rate = input.sampleRate();
    const int block = settings.blockFrames;

    EngineRunner engine (rate, settings, riderTarget, input.layout().engineChannels());
    const int latency = engine.latency();

    Pass pass;
    pass.riderTargetLufs = engine.riderTarget();
    pass.history.tickSeconds = kz::Readouts::tickSamplesAt (rate) / rate;

    AudioBuffer buffer (input.channels(), block);
    input.rewind();

    bool anyGain = false;
    const auto noteGain = [&] (float g)
    {
        pass.gainMinDb = anyGain ? std::min (pass.gainMinDb, g) : g;
        pass.gainMaxDb = anyGain ? std::max (pass.gainMaxDb, g) : g;
        anyGain = true;
    };

    std::int64_t fed = 0, written = 0;
    bool ended = false;
    std::int64_t total = std::numeric_limits<std::int64_t>::max(); // until the input's end is read
    while (written < total)
    {
        const int got = ended ? 0 : input.read (buffer, block);
        if (got < block && ! ended)
        {
            ended = true;
            total = fed + got;
        }
        if (sinks.inputMeter != nullptr && got > 0)
            sinks.inputMeter->add (buffer, 0, got);
        if (inputGain != 1.0f)
            for (int c = 0; c < buffer.channels(); ++c)
                for (float *sample = buffer.channel (c), *end = sample + got; sample != end; ++sample)
                    *sample *= inputGain;

        const auto historyBefore = pass.history.gain.size();
        const float gain = engine.process (buffer, sinks.keepHistory ? &pass.history : nullptr);
        for (auto i = historyBefore; i < pass.history.gain.size(); ++i)
            noteGain (pass.history.gain[i]);
        noteGain (gain);

        // Frame i of this block is output frame fed + i - latency.
        const int start = (int) std::clamp<std::int64_t> (latency - fed, 0, block);
        const int count = (int) std::min<std::int64_t> (block - start, total - written);
        if (count > 0)
        {
            if (sinks.output != nullptr)
                sinks.output->write (buffer, start, count);
            if (sinks.scratch != nullptr)
                sinks.scratch->write (buffer, start, count);
            if (sinks.outputMeter != nullptr)
                sinks.outputMeter->add (buffer, start, count);
            if (sinks.searchMeter != nullptr)
                sinks.searchMeter->add (buffer, start, count);
            for (auto* gate : { sinks.outputGate, sinks.searchGate })
                if (gate != nullptr)
                    gate->add (buffer.channelPointers(), start, count);
            written += count;
        }
        fed += block;

        if (progress)
            progress ((double) std::min (fed, total) / rate, input.lengthKnown() ? input.seconds() : 0.0, passNumber);
    }
    pass.frames = total;

    // Only the entries of the input's own time.
    const auto entries = (size_t) std::floor ((double) total / rate / pass.history.tickSeconds + 1e-9);
    for (auto* series : { &pass.history.input, &pass.history.output, &pass.history.gain, &pass.history.limit })
        if (series->size() > entries)
            series->resize (entries);

    for (float r : pass.history.limit)
    {
        if (r > kLimiterActiveDb)
            pass.limiterSeconds += pass.history.tickSeconds;
        pass.limiterDeepestDb = std::max (pass.limiterDeepestDb, r);
    }
    return pass;
}

// How far the output's integrated loudness is expected to follow a move of the rider's target by
// moveLu, judged from a pass's history: where the rider's gain sits at the end of its range the move
// pushes it towards, that stretch does not follow; where the limiter was reducing the gain, it takes
// up to its reduction of the move back. The stretches are then gated and summed as an integrated
// loudness is, from their 400 ms loudness every tick. 1 when the history tells nothing.
double expectedResponse (const History& history, double moveLu, float rangeDb)
{
    const auto integrated = [] (const std::vector<double>& loudness)
    {
        const auto meanAbove = [&] (double gate)
        {
            double sum = 0.0;
            int n = 0;
            for (double l : loudness)
                if (l > gate)
                {
                    sum += std::pow (10.0, l / 10.0);
                    ++n;
                }
            return n > 0 ? 10.0 * std::log10 (sum / n) : -std::numeric_limits<double>::infinity();
        };
        return meanAbove (std::max (-70.0, meanAbove (-70.0) - 10.0));
    };

    const double range = rangeDb, atEnd = 0.05;
    std::vector<double> before, after;
    for (size_t i = 0; i < history.output.size() && i < history.gain.size() && i < history.limit.size(); ++i)
    {
        const double gain = history.gain[i];
        const bool pinned = (moveLu > 0.0 && gain >= range - atEnd) || (moveLu < 0.0 && gain <= -range + atEnd);
        const double gainMove = pinned ? 0.0 : std::clamp (gain + moveLu, -range, range) - gain;
        const double takenBack = std::min ((double) std::max (0.0f, history.limit[i]), std::abs (gainMove));
        before.push_back (history.output[i]);
        after.push_back (history.output[i] + gainMove - std::copysign (takenBack, gainMove));
    }
    const double response = (integrated (after) - integrated (before)) / moveLu;
    return std::isfinite (response) && response > 0.02 ? response : 1.0;
}

// The rider target for the next pass: corrected by the last error, on the parameter's 0.1 LU
// steps and within its range.
float correctedTarget (float riderTarget, double errorLu)
{
    const auto& target = kParameters[kTarget];
    const double steps = target.stepsPerUnit();
    const double wanted = std::round (((double) riderTarget + errorLu) * steps) / steps;
    return (float) std::clamp (wanted, (double) target.lowest, (double) target.highest);
}
} // namespace

kz::EngineSettings engineSettingsFor (const Settings& settings, float riderTargetLufs)
{
    auto engineSettings = kz::settingsAsParametersHoldThem (riderTargetLufs, settings.speedSeconds, settings.rangeDb,
                                                            settings.ceilingDb, settings.limiter);
    engineSettings.truePeak = settings.truePeak;
    return engineSettings;
}

void RenderResult::commit()
{
    if (pending != nullptr)
        pending->commit();
}

void checkOutputFor (const fs::path& in, const fs::path& out, int bits)
{
    checkChannelsFit (in, out, outputFormatFor (out, bits));
    if (sameFile (in, out))
        throw fileFailure (shownName (out), "is the input file; choose another output");
    if (! isStandardOutput (out))
        checkWritable (out);
}

namespace
{
// The full report of a file as it is (for a lossy OUT: as a player decodes it). The detector, when
// given, finds its speech and measures its dialogue; the gate, when given, keeps what it needs to
// gate the file with speech found before.
LoudnessStats measureAll (InputAudio& input, const ProgressCallback& progress, Measures what = Measures::everything,
                          DialogueDetector* detector = nullptr, DialogueGate* gate = nullptr)
{
    Meter meter (input.layout(), input.sampleRate(), what);
    if (detector != nullptr)
        detector->takePowersFrom (meter);
    constexpr int block = 16384;
    std::vector<float> frames;
    for (std::int64_t done = 0;;)
    {
        const int n = input.readInterleaved (frames, block);
        meter.addInterleaved (frames.data(), n);
        if (detector != nullptr)
            detector->addInterleaved (frames.data(), n);
        if (gate != nullptr)
            gate->addInterleaved (frames.data(), n);
        done += n;
        if (progress)
            progress ((double) done / input.sampleRate(), input.seconds(), 1);
        if (n < block)
            break;
    }
    if (detector != nullptr)
        detector->finish();
    return meter.stats();
}
} // namespace

namespace
{
// --exact's search: passes that measure only the output's integrated loudness, each keeping its
// output in a scratch file, so that the closest pass's output is written into OUT afterwards without
// running the engine again. The first pass also feeds the input's meter.
struct Search
{
    Pass closest;
    std::unique_ptr<ScratchAudio> closestAudio;
    int passes = 0;
};

// What a search pass measures of its output: the integrated loudness, or, anchored on dialogue
// (speechFlags given), the dialogue's, gated with the input's speech.
class AnchorMeter
{
public:
    AnchorMeter (const InputAudio& input, const Settings& settings, const std::vector<bool>* speechFlags) : flags (speechFlags)
    {
        if (flags != nullptr)
            gate.emplace (input.layout(), input.sampleRate());
        else
            meter.emplace (input.layout(), input.sampleRate(), Measures::integratedOnly, settings.meterOnThread);
    }

    void attach (PassSinks& sinks)
    {
        sinks.searchMeter = meter ? &*meter : nullptr;
        sinks.searchGate = gate ? &*gate : nullptr;
    }

    double loudness() { return gate ? gate->gatedBy (*flags).dialogueLufs : meter->integratedLufs(); }

private:
    const std::vector<bool>* flags;
    std::optional<BackgroundMeter> meter;
    std::optional<DialogueGate> gate;
};

Search searchRiderTarget (InputAudio& input, const fs::path& out, Meter* inputMeter, const Settings& settings,
                          const std::vector<bool>* speechFlags, const ProgressCallback& progress)
{
    // Beside OUT (in the temporary folder for standard output).
    const auto folder = workFolderFor (out);
    auto scratch = std::make_unique<ScratchAudio> (folder, out, input.channels());

    Search search;
    float riderTarget = settings.targetLufs;
    double closestLufs = std::numeric_limits<double>::quiet_NaN();
    double previousLufs = std::numeric_limits<double>::quiet_NaN();
    float previousTarget = riderTarget;
    while (search.passes < Settings::kMaxExactPasses)
    {
        AnchorMeter searchMeter (input, settings, speechFlags);
        scratch->rewind();
        PassSinks sinks;
        searchMeter.attach (sinks);
        sinks.scratch = scratch.get();
        sinks.inputMeter = search.passes == 0 ? inputMeter : nullptr;
        sinks.keepHistory = true;
        auto pass = renderPass (input, sinks, settings, riderTarget, progress, ++search.passes);

        const double outputLufs = searchMeter.loudness();
        const double error = (double) settings.targetLufs - outputLufs;
        // The output follows the rider's target only in part (the limiter and the range hold it), so
        // the correction scales the error by the output's response: for the first correction, what
        // the pass's history leads to expect (read before the pass is kept); then what the last two
        // passes showed.
        const bool withinTolerance = std::abs (error) <= Settings::kExactToleranceLu || ! std::isfinite (error);
        double response = 1.0;
        if (! withinTolerance && ! std::isfinite (previousLufs))
            response = expectedResponse (pass.history, error, settings.rangeDb);
        if (! std::isfinite (closestLufs) || std::abs (error) < std::abs ((double) settings.targetLufs - closestLufs))
        {
            closestLufs = outputLufs;
            search.closest = std::move (pass);
            std::swap (search.closestAudio, scratch);
        }

        if (withinTolerance)
            break;
        if (std::isfinite (previousLufs))
        {
            response = (outputLufs - previousLufs) / (double) (riderTarget - previousTarget);
            if (! (response > 0.02)) // moving the target no longer moves the output
                break;
        }
        const float next = correctedTarget (riderTarget, error / std::clamp (response, 0.1, 2.0));
        if (std::abs (next - riderTarget) < 0.05f) // the same 0.1 LU step: the target's limit is reached
            break;
        previousLufs = outputLufs;
        previousTarget = riderTarget;
        riderTarget = next;
        if (scratch == nullptr)
            scratch = std::make_unique<ScratchAudio> (folder, out, input.channels());
    }
    return search;
}
} // namespace

namespace
{
float gainFactor (double gainDb) { return (float) std::pow (10.0, gainDb / 20.0); }

// --exact in linear mode: passes with the static gain corrected by what the limiter took from the
// output's integrated loudness, never past the bound; each pass kept in a scratch file as the
// rider's search keeps them. engineSettings has the rider off. inputMeter, when given, measures IN
// on the first pass.
Search searchStaticGain (InputAudio& input, const fs::path& out, Meter* inputMeter, const Settings& engineSettings, double gainDb,
                         double boundDb, const std::vector<bool>* speechFlags, const ProgressCallback& progress, int firstPass)
{
    const auto folder = workFolderFor (out);
    auto scratch = std::make_unique<ScratchAudio> (folder, out, input.channels());
    const double target = engineSettings.targetLufs;

    Search search;
    double closestError = std::numeric_limits<double>::quiet_NaN();
    double previousLufs = std::numeric_limits<double>::quiet_NaN(), previousGain = gainDb;
    while (search.passes < Settings::kMaxExactPasses)
    {
        AnchorMeter searchMeter (input, engineSettings, speechFlags);
        scratch->rewind();
        PassSinks sinks;
        searchMeter.attach (sinks);
        sinks.scratch = scratch.get();
        sinks.inputMeter = search.passes == 0 ? inputMeter : nullptr;
        sinks.keepHistory = true;
        auto pass = renderPass (input, sinks, engineSettings, engineSettings.targetLufs, progress, firstPass + search.passes++,
                                gainFactor (gainDb));
        pass.inputGainDb = gainDb;

        const double outputLufs = searchMeter.loudness();
        const double error = target - outputLufs;
        if (! std::isfinite (closestError) || std::abs (error) < std::abs (closestError))
        {
            closestError = error;
            search.closest = std::move (pass);
            std::swap (search.closestAudio, scratch);
        }
        if (std::abs (error) <= Settings::kExactToleranceLu || ! std::isfinite (error))
            break;

        // Where the limiter works the output follows the gain only in part: the last two passes
        // show how far.
        double response = 1.0;
        if (std::isfinite (previousLufs))
        {
            response = (outputLufs - previousLufs) / (gainDb - previousGain);
            if (! (response > 0.02))
                break;
        }
        const double next = std::min (boundDb, gainDb + error / std::clamp (response, 0.1, 2.0));
        if (std::abs (next - gainDb) < 0.005) // the bound is reached
            break;
        previousLufs = outputLufs;
        previousGain = gainDb;
        gainDb = next;
        if (scratch == nullptr)
            scratch = std::make_unique<ScratchAudio> (folder, out, input.channels());
    }
    return search;
}

// What of IN's metadata OUT takes: a WAV its chunks and a broadcast extension from its own format
// (loudness written once measured); other formats their tags only, with a note on what they leave.
Metadata metadataFor (const Metadata& in, const OutputFormat& format, double sampleRate, int channels, const Settings& settings,
                      const std::string& outputName, std::vector<std::string>& notes)
{
    auto carried = in;
    const bool wave = (format.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64;
    if (wave)
    {
        if (! in.broadcastChunk.empty() || settings.broadcastWave)
            carried.broadcastChunk = broadcastChunkFor (in.broadcastChunk, sampleRate, channels, format.bits);
    }
    else
    {
        auto left = in.waveOnlyParts();
        carried.chunks.clear();
        carried.broadcastChunk.clear();
        if (const auto tags = tagsNotHeld (in.tags, format.sndfileFormat); ! tags.empty())
            left += (left.empty() ? "" : ", ") + tags;
        if (! left.empty())
            notes.push_back (outputName + ": " + format.name + " cannot hold the input's " + left + "; they are left out");
    }
    return carried;
}
} // namespace

namespace
{
// A lossy OUT as a player will decode it; its dialogue gated with IN's speech when speechFlags are given.
LoudnessStats measureDecoded (const fs::path& file, const RenderResult& result, const std::vector<bool>* speechFlags,
                              std::optional<DialogueStats>& dialogue)
{
    InputAudio written (file, result.outputName);
    written.setDualMono (result.settings.dualMono);
    std::optional<DialogueGate> gate;
    if (speechFlags != nullptr)
        gate.emplace (result.layout, result.sampleRate);
    const auto stats = measureAll (written, {}, Measures::everything, nullptr, gate ? &*gate : nullptr);
    if (gate)
        dialogue = gate->gatedBy (*speechFlags);
    return stats;
}

// A lossy OUT under a true-peak ceiling, as decoded: while its decoded true peak is over the
// ceiling, OUT is rendered again with the engine's ceiling lowered by the overshoot and a margin
// (the encoder moves peaks by about as much again), keeping the pass's rider target or static gain:
// one engine pass per render, at most kMaxEncodedRenders in all. Returns the pass finally written;
// result's output figures are then the decoded file's.
Pass holdEncodedPeak (InputAudio& input, const fs::path& file, const OutputFormat& format, const Metadata& metadata,
                      const Settings& engineSettings, Pass pass, const std::vector<bool>* speechFlags, RenderResult& result,
                      const ProgressCallback& progress, int passNumber)
{
    const double maxDbtp = engineSettings.ceilingDb;
    const auto& range = kParameters[kCeiling];
    RenderResult::EncodedPeak held { engineSettings.ceilingDb, 1, result.out.truePeakDbtp, result.out.truePeakDbtp };
    while (held.renders < Settings::kMaxEncodedRenders && held.lastDbtp > maxDbtp && held.ceilingDb > range.lowest)
    {
        // On the parameter's 0.1 dB steps, rounded down.
        const double overshoot = held.lastDbtp - maxDbtp + Settings::kEncodedPeakMarginDb;
        const double lowered = std::floor ((held.ceilingDb - overshoot) * range.stepsPerUnit() + 1e-6) / range.stepsPerUnit();
        held.ceilingDb = (float) std::max (lowered, (double) range.lowest);

        auto lowerCeiling = engineSettings;
        lowerCeiling.ceilingDb = held.ceilingDb;
        {
            OutputAudio output (file, result.outputName, format, input.sampleRate(), input.channels(), metadata);
            PassSinks sinks;
            sinks.output = &output;
            sinks.keepHistory = true;
            const double gainDb = pass.inputGainDb;
            pass = renderPass (input, sinks, lowerCeiling, pass.riderTargetLufs, progress, passNumber++,
                               gainDb != 0.0 ? gainFactor (gainDb) : 1.0f);
            pass.inputGainDb = gainDb;
            output.finish();
        }
        result.out = measureDecoded (file, result, speechFlags, result.outDialogue);
        held.lastDbtp = result.out.truePeakDbtp;
        ++held.renders;
    }
    result.encodedPeak = held;
    return pass;
}

// Standard input read whole into a temporary file, for --exact's passes that each read it again.
std::unique_ptr<TempFile> keepStandardInput()
{
    auto spool = std::make_unique<TempFile> (fs::temp_directory_path() / "stdin.wav", false);
    InputAudio input (standardInput());
    OutputAudio copy (spool->file(), shownName (spool->destination()), outputFormatFor (spool->destination(), 32), input.sampleRate(),
                      input.channels(), input.metadata());
    AudioBuffer buffer (input.channels(), 16384);
    for (;;)
    {
        const int n = input.read (buffer, buffer.frames());
        copy.write (buffer, 0, n);
        if (n < buffer.frames())
            break;
    }
    copy.finish();
    return spool;
}

RenderResult render (const fs::path& in, const fs::path& out, const Settings& asked, const ProgressCallback& progress)
{
    // Linear mode reads IN once for its loudness before rendering; so does a render that reports or
    // is anchored on the dialogue, whose speech must be found in IN before OUT can be gated with it.
    const bool linear = asked.mode == Mode::linear;
    const bool measureFirst = (linear && ! asked.staticGainDb) || asked.dialogue;
    std::unique_ptr<TempFile> spool;
    if (isStandardInput (in) && (asked.exact || measureFirst))
        spool = keepStandardInput();
    InputAudio input (spool != nullptr ? spool->file() : in, shownName (in));
    input.setDualMono (asked.dualMono);
    checkOutputFor (in, out, asked.bits);

    RenderResult result;
    result.inputName = input.name();
    result.outputName = shownName (out);
    result.sampleRate = input.sampleRate();
    result.channels = input.channels();
    result.layout = input.layout();
    result.frames = input.frames();

    const auto format = outputFormatFor (out, asked.bits);
    checkChannelsFit (input.layout(), format, result.outputName);
    const auto metadata = metadataFor (input.metadata(), format, input.sampleRate(), input.channels(), asked, result.outputName, result.notes);

    std::optional<LoudnessStats> measuredFirst;
    std::optional<DialogueDetector> detector;
    int passOffset = 0;
    if (measureFirst)
    {
        if (asked.dialogue)
            detector.emplace (input.layout(), input.sampleRate());
        measuredFirst = measureAll (input, progress, Measures::everything, detector ? &*detector : nullptr);
        if (detector)
            result.inDialogue = detector->finish();
        passOffset = 1;
    }
    const std::vector<bool>* speechFlags = detector ? &detector->speechFlags() : nullptr;

    // Anchored on dialogue where IN has enough speech; otherwise the whole programme, at the target
    // for programmes with little speech where one is given.
    auto settings = asked;
    if (asked.anchor == Anchor::dialogue && result.inDialogue)
    {
        result.anchoredOnDialogue = result.inDialogue->enoughSpeech();
        if (! result.anchoredOnDialogue && asked.fewSpeechTargetLufs)
            settings.targetLufs = *asked.fewSpeechTargetLufs;
    }
    result.settings = settings;
    const auto* anchorFlags = result.anchoredOnDialogue ? speechFlags : nullptr;

    // Linear mode: one static gain from IN's integrated (or dialogue) loudness, unless given; the
    // engine's rider off, its limiter at the ceiling.
    auto engineSettings = settings;
    LinearGain gain;
    if (linear)
    {
        engineSettings.rangeDb = 0.0f;
        if (settings.staticGainDb)
            gain.gainDb = gain.wantedDb = gain.boundDb = *settings.staticGainDb;
        else
            gain = linearGainFor (result.anchoredOnDialogue ? result.inDialogue->dialogueLufs : measuredFirst->integratedLufs,
                                  settings.truePeak ? measuredFirst->truePeakDbtp : measuredFirst->samplePeakDbfs, settings);
    }

    auto temp = std::make_shared<TempFile> (out);
    // The input's meter runs inline on the engine's thread; the output's may have a thread of its own.
    Meter inputMeter (input.layout(), input.sampleRate(), Measures::everything);
    Meter* inputMeterInPass = measuredFirst ? nullptr : &inputMeter;
    Pass pass;
    {
        OutputAudio output (temp->file(), result.outputName, format, input.sampleRate(), input.channels(), metadata);
        std::optional<BackgroundMeter> outputMeter;
        std::optional<DialogueGate> outputGate;
        if (! output.format().lossy)
        {
            outputMeter.emplace (input.layout(), input.sampleRate(), Measures::everything, settings.meterOnThread);
            if (speechFlags != nullptr)
                outputGate.emplace (input.layout(), input.sampleRate());
        }

        // A file too short to hold one 400 ms gating block has no loudness to search for.
        if (settings.exact && ! result.tooShortToMeasure())
        {
            // The engine is deterministic: the closest pass's kept output is exactly what rendering
            // with its rider target (or static gain) again would give.
            auto search = linear ? searchStaticGain (input, out, inputMeterInPass, engineSettings, gain.gainDb, gain.boundDb, anchorFlags,
                                                     progress, 1 + passOffset)
                                 : searchRiderTarget (input, out, inputMeterInPass, settings, anchorFlags, progress);
            pass = std::move (search.closest);
            result.passes = search.passes;

            auto& kept = *search.closestAudio;
            kept.rewind();
            constexpr int block = 16384;
            AudioBuffer buffer (input.channels(), block);
            for (std::int64_t done = 0; done < pass.frames;)
            {
                const int n = (int) std::min<std::int64_t> (block, pass.frames - done);
                kept.read (buffer, n);
                output.write (buffer, 0, n);
                if (outputMeter)
                    outputMeter->add (buffer, 0, n);
                if (outputGate)
                    outputGate->add (buffer.channelPointers(), 0, n);
                done += n;
                if (progress)
                    progress ((double) done / input.sampleRate(), (double) pass.frames / input.sampleRate(), search.passes + passOffset + 1);
            }
        }
        else
        {
            PassSinks sinks;
            sinks.inputMeter = inputMeterInPass;
            sinks.outputMeter = outputMeter ? &*outputMeter : nullptr;
            sinks.outputGate = outputGate ? &*outputGate : nullptr;
            sinks.output = &output;
            sinks.keepHistory = true;
            pass = renderPass (input, sinks, engineSettings, settings.targetLufs, progress, 1 + passOffset,
                               linear ? gainFactor (gain.gainDb) : 1.0f);
            pass.inputGainDb = linear ? gain.gainDb : 0.0;
        }
        output.finish();

        result.in = measuredFirst ? *measuredFirst : inputMeter.stats();
        if (outputMeter)
        {
            result.out = outputMeter->stats();
        }
        else
        {
            // The encoder moves peaks: OUT is measured as a player will decode it.
            result.out = measureDecoded (temp->file(), result, speechFlags, result.outDialogue);
            result.outputDecoded = true;
        }
        if (outputGate)
            result.outDialogue = outputGate->gatedBy (*speechFlags);
    }
    if (result.outputDecoded && settings.truePeak)
        pass = holdEncodedPeak (input, temp->file(), format, metadata, engineSettings, std::move (pass), speechFlags, result, progress,
                                result.passes + passOffset + 2);

    // What is written from OUT's own measurement: the broadcast extension's loudness, the gain tags.
    if (! metadata.broadcastChunk.empty())
        writeBroadcastLoudness (temp->file(), result.outputName, result.out);
    if (settings.gainTags != GainTags::none)
        if (auto note = writeGainTags (temp->file(), result.outputName, format.sndfileFormat, settings.gainTags, result.out.integratedLufs,
                                       result.out.truePeakDbtp);
            ! note.empty())
            result.notes.push_back (note);

    result.frames = pass.frames;
    result.pending = temp;
    result.gainMinDb = pass.gainMinDb;
    result.gainMaxDb = pass.gainMaxDb;
    result.limiterSeconds = pass.limiterSeconds;
    result.limiterDeepestDb = pass.limiterDeepestDb;
    result.history = std::move (pass.history);
    result.riderTargetLufs = pass.riderTargetLufs;
    result.staticGainDb = pass.inputGainDb;
    result.wantedGainDb = gain.wantedDb;
    // The bound stopped the gain: before the target's gain, or (with --exact) before the limiter's
    // share was made up.
    const double error = (double) settings.targetLufs - result.anchoredLufs();
    const bool shortOfTarget = error > Settings::kExactToleranceLu;
    result.gainAtBound = linear && ! settings.staticGainDb && pass.inputGainDb >= gain.boundDb - 1e-6
                         && (gain.wantedDb > gain.boundDb || (settings.exact && shortOfTarget));
    result.reachedTarget = settings.exact ? std::abs (error) <= Settings::kExactToleranceLu : ! result.gainAtBound;
    return result;
}
} // namespace

RenderResult renderFile (const fs::path& in, const fs::path& out, const Settings& settings, const ProgressCallback& progress)
{
    return failingAs (shownName (in), [&] { return render (in, out, settings, progress); });
}

double durationOf (const fs::path& file)
{
    if (isStandardInput (file))
        return 0.0;
    try
    {
        return InputAudio (file).seconds();
    }
    catch (const Failure&)
    {
        return 0.0;
    }
}

RenderResult measureFile (const fs::path& in, const ProgressCallback& progress, bool dualMono, bool dialogue)
{
    return failingAs (shownName (in),
                      [&]
                      {
                          InputAudio input (in);
                          input.setDualMono (dualMono);
                          RenderResult result;
                          result.inputName = input.name();
                          result.sampleRate = input.sampleRate();
                          result.channels = input.channels();
                          result.layout = input.layout();
                          std::optional<DialogueDetector> detector;
                          if (dialogue)
                              detector.emplace (input.layout(), input.sampleRate());
                          result.in = measureAll (input, progress, Measures::everything, detector ? &*detector : nullptr);
                          if (detector)
                              result.inDialogue = detector->finish();
                          result.frames = input.frames();
                          return result;
                      });
}

LinearGain linearGainFor (double integratedLufs, double peakDb, const Settings& settings)
{
    LinearGain g;
    if (! std::isfinite (integratedLufs))
        return g; // silence, or too short to measure: nothing to bring anywhere
    g.wantedDb = (double) settings.targetLufs - integratedLufs;
    // Past this gain the peak would stand more than maxLimitingDb over the ceiling.
    g.boundDb = (double) settings.ceilingDb + (double) settings.maxLimitingDb - peakDb;
    g.atBound = g.wantedDb > g.boundDb;
    g.gainDb = g.atBound ? g.boundDb : g.wantedDb;
    return g;
}

std::string writeGainTags (const fs::path& file, const std::string& shownAs, int format, GainTags kind, double integratedLufs,
                           double truePeakDbtp, bool album)
{
    if (! std::isfinite (integratedLufs))
        return shownAs + ": silent, so no gain tags are written";
    // Opus players read the R128 gain; its convention is not to carry ReplayGain.
    const bool opus = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
    const char* scope = album ? "ALBUM" : "TRACK";
    std::map<std::string, std::string> fields;
    char text[64];
    if (kind == GainTags::r128 || opus)
    {
        // Q7.8 fixed point: 1/256 dB steps against -23 LUFS.
        const long q78 = std::clamp (std::lround ((-23.0 - integratedLufs) * 256.0), -32768L, 32767L);
        fields[std::string ("R128_") + scope + "_GAIN"] = std::to_string (q78);
    }
    else
    {
        std::snprintf (text, sizeof (text), "%.2f dB", -18.0 - integratedLufs);
        fields[std::string ("REPLAYGAIN_") + scope + "_GAIN"] = text;
        std::snprintf (text, sizeof (text), "%.6f", std::isfinite (truePeakDbtp) ? std::pow (10.0, truePeakDbtp / 20.0) : 0.0);
        fields[std::string ("REPLAYGAIN_") + scope + "_PEAK"] = text;
    }
    if (! setTextFields (file, shownAs, format, fields))
        return shownAs + ": its format holds no gain tags (TagLib does not write RF64, a WAV beyond 4 GB); none are written";
    if (opus && kind == GainTags::replayGain && ! album)
        return shownAs + ": Opus carries the R128 gain (against -23 LUFS), not ReplayGain; R128_TRACK_GAIN is written";
    return {};
}

std::string tagInPlace (const fs::path& file, GainTags kind, const LoudnessStats& measured)
{
    const auto shown = shownName (file);
    if (isStandardInput (file))
        throw fileFailure (shown, "cannot be tagged: it is not a file");
    return failingAs (shown,
                      [&]
                      {
                          // A link keeps pointing at the file, now tagged.
                          std::error_code error;
                          const auto real = fs::canonical (file, error);
                          if (error)
                              throw fileFailure (shown, "cannot be tagged: " + systemError (error));
                          const int format = SndfileHandle (real.c_str()).format();

                          TempFile copy (real);
                          fs::copy_file (real, copy.file(), fs::copy_options::overwrite_existing, error);
                          if (! error)
                              fs::permissions (copy.file(), fs::status (real).permissions(), error);
                          if (error)
                              throw fileFailure (shown, "cannot be tagged: " + systemError (error));
                          auto line = writeGainTags (copy.file(), shown, format, kind, measured.integratedLufs, measured.truePeakDbtp);
                          copy.commit();
                          return line;
                      });
}
} // namespace kz::cli
