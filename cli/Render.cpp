// A render stage by stage: IN opened and analysed, the gain chosen, one engine pass or --exact's
// search into OUT, OUT measured, a lossy OUT's peak held, its broadcast extension and tags stamped.
#include "cli/Render.h"

#include "cli/AudioFiles.h"
#include "cli/BroadcastWave.h"
#include "cli/Failure.h"
#include "cli/Level.h"
#include "cli/Paths.h"
#include "cli/Search.h"
#include "cli/Tags.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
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

// Linear mode measures IN first for its gain (unless given); so does a render that reports or is
// anchored on the dialogue, whose speech must be found in IN before OUT can be gated with it.
// Linear mode measures IN first for its gain, level mode for its plan (IN's speech and blocks); so
// does a render that reports or is anchored on the dialogue, whose speech must be found in IN
// before OUT can be gated with it.
bool measuresFirst (const Settings& settings)
{
    return (settings.mode == Mode::linear && ! settings.staticGainDb) || settings.mode == Mode::level || settings.dialogue;
}

// Standard input read whole into a temporary file, for the passes that each read it again.
std::unique_ptr<TempFile> keepStandardInput()
{
    auto spool = std::make_unique<TempFile> (fs::temp_directory_path() / "stdin.wav", false);
    InputAudio input (standardInput());
    OutputAudio copy (spool->file(), shownName (spool->destination()), outputFormatFor (spool->destination(), 32), input.sampleRate(),
                      input.channels(), input.metadata());
    AudioBuffer buffer (input.channels(), kReadBlockFrames);
    readBlocks (input,
                [&] (const float* frames, int n, std::int64_t)
                {
                    deinterleave (frames, input.channels(), n, buffer);
                    copy.write (buffer, 0, n);
                });
    copy.finish();
    return spool;
}

// A pass's sink that writes its audio into OUT.
Sink writingInto (OutputAudio& output)
{
    return [&output] (const AudioBuffer& block, int start, int n) { output.write (block, start, n); };
}

// One render, stage by stage: each stage takes what the ones before it left in the render's
// state, and the last hands it over as the result.
class Render
{
public:
    // Opens IN (standard input kept whole first where it is read more than once) and checks that
    // OUT can be written and take IN's channels; chooses what of IN's metadata OUT takes.
    Render (const fs::path& in, const fs::path& outPath, const Settings& settings, const ProgressCallback& progressCallback)
        : out (outPath),
          asked (settings),
          progress (progressCallback),
          linear (asked.mode == Mode::linear),
          levelling (asked.mode == Mode::level),
          measureFirst (measuresFirst (asked)),
          spool (isStandardInput (in) && (asked.exact || measureFirst) ? keepStandardInput() : nullptr),
          input (spool != nullptr ? spool->file() : in, shownName (in))
    {
        input.setDualMono (asked.dualMono);
        checkOutputFor (in, out, asked.bits);
        result.in = describe (input);
        result.notes = result.in.notes;
        result.out.name = shownName (out);
        format = outputFormatFor (out, asked.bits);
        checkChannelsFit (input.layout(), format, result.out.name);
        metadata = metadataFor (input.metadata(), format, input.sampleRate(), input.channels(), asked, result.out.name, result.notes);
    }

    // IN measured first, where the gain or the dialogue needs it (measuresFirst). Level mode finds
    // IN's speech and keeps its blocks for the plan (its dialogue reported where asked).
    void analyse()
    {
        if (! measureFirst)
            return;
        result.in = measureAudio (input, progress, asked.dialogue || levelling, nullptr, &speech, levelling ? &blocks : nullptr);
        if (levelling && ! asked.dialogue)
            result.in.dialogue.reset();
    }

    // The target as anchored: on the dialogue where IN has enough speech, otherwise on the whole
    // programme, at the target for programmes with little speech where one is given. Linear mode:
    // one static gain from IN's integrated (or dialogue) loudness, unless given; the engine's rider
    // off, its limiter at the ceiling.
    void chooseGain()
    {
        auto& settings = result.settings = asked;
        if (asked.anchor == Anchor::dialogue && result.in.dialogue)
        {
            result.anchoredOnDialogue = result.in.dialogue->enoughSpeech();
            if (! result.anchoredOnDialogue && asked.fewSpeechTargetLufs)
                settings.targetLufs = *asked.fewSpeechTargetLufs;
        }
        passSettings = settings;
        if (levelling)
        {
            result.plan = planFor (blocks, settings, result.anchoredOnDialogue);
            planned = &result.plan->curve;
            for (const auto& note : result.plan->notes)
                result.notes.push_back (result.in.name + ": " + note);
        }
        if (! linear)
            return;
        passSettings.rangeDb = 0.0f;
        if (settings.staticGainDb)
            gain.gainDb = gain.wantedDb = gain.boundDb = *settings.staticGainDb;
        else
            gain = linearGainFor (result.anchoredOnDialogue ? result.in.dialogue->dialogueLufs : result.in.loudness.integratedLufs,
                                  settings.truePeak ? result.in.loudness.truePeakDbtp : result.in.loudness.samplePeakDbfs, settings);
    }

    // OUT under its temporary name, from one pass, or from --exact's search (the closest pass's
    // audio copied in); measured as written, a lossy OUT as a player decodes it.
    void passOrSearch()
    {
        temp = std::make_shared<TempFile> (out);
        // The input's meter runs inline on the engine's thread; the output's may have a thread of its own.
        Meter inputMeter (input.layout(), input.sampleRate(), Measures::everything);
        std::vector<Sink> inputSinks;
        if (! measureFirst)
            inputSinks.push_back ([&inputMeter] (const AudioBuffer& block, int start, int n) { inputMeter.add (block, start, n); });

        OutputAudio output (temp->file(), result.out.name, format, input.sampleRate(), input.channels(), metadata);
        std::vector<Sink> outputSinks { writingInto (output) };
        std::optional<BackgroundMeter> outputMeter;
        std::optional<DialogueGate> outputGate;
        if (! output.format().lossy)
        {
            outputMeter.emplace (input.layout(), input.sampleRate(), Measures::everything, result.settings.meterOnThread);
            outputSinks.push_back ([&outputMeter] (const AudioBuffer& block, int start, int n) { outputMeter->add (block, start, n); });
            if (speechFlags() != nullptr)
            {
                outputGate.emplace (input.layout(), input.sampleRate());
                outputSinks.push_back ([&outputGate] (const AudioBuffer& block, int start, int n)
                                       { outputGate->add (block.channelPointers(), start, n); });
            }
        }

        // A file too short to hold one 400 ms gating block has no loudness to search for.
        if (result.settings.exact && ! result.tooShortToMeasure())
            copyClosest (search (inputSinks), outputSinks);
        else
            pass = renderPass (input, passSettings, result.settings.targetLufs, linear ? gain.gainDb : 0.0, { inputSinks, outputSinks },
                               progress, 1, planned);
        output.finish();

        if (! measureFirst)
            result.in.loudness = inputMeter.stats();
        if (outputMeter)
            result.out.loudness = outputMeter->stats();
        else
            measureWritten(); // the encoder moves peaks
        if (outputGate)
            result.out.dialogue = outputGate->gatedBy (speech);
    }

    // A lossy OUT under a true-peak ceiling, as decoded: while its decoded true peak is over the
    // ceiling, OUT is rendered again with the engine's ceiling lowered by the overshoot and a margin
    // (the encoder moves peaks by about as much again), keeping the pass's rider target or static
    // gain: one engine pass per render, at most kMaxEncodedRenders in all. OUT's figures are then
    // the decoded file's.
    void holdLossyPeak()
    {
        if (! result.outputDecoded || ! result.settings.truePeak)
            return;
        const double maxDbtp = passSettings.ceilingDb;
        const auto& range = kParameters[kCeiling];
        RenderResult::EncodedPeak held { passSettings.ceilingDb, 1, result.out.loudness.truePeakDbtp, result.out.loudness.truePeakDbtp };
        while (held.renders < Settings::kMaxEncodedRenders && held.lastDbtp > maxDbtp && held.ceilingDb > range.lowest)
        {
            // On the parameter's 0.1 dB steps, rounded down.
            const double overshoot = held.lastDbtp - maxDbtp + Settings::kEncodedPeakMarginDb;
            const double lowered = std::floor ((held.ceilingDb - overshoot) * range.stepsPerUnit() + 1e-6) / range.stepsPerUnit();
            held.ceilingDb = (float) std::max (lowered, (double) range.lowest);

            auto lowerCeiling = passSettings;
            lowerCeiling.ceilingDb = held.ceilingDb;
            {
                OutputAudio output (temp->file(), result.out.name, format, input.sampleRate(), input.channels(), metadata);
                pass = renderPass (input, lowerCeiling, pass.riderTargetLufs, pass.inputGainDb, { {}, { writingInto (output) } }, progress,
                                   Step (Stage::encodedPeak, held.renders + 1), planned);
                output.finish();
            }
            measureWritten();
            held.lastDbtp = result.out.loudness.truePeakDbtp;
            ++held.renders;
        }
        result.encodedPeak = held;
    }

    // What is written from OUT's own measurement: the broadcast extension's loudness, the gain tags.
    void stamp()
    {
        if (! metadata.broadcastChunk.empty())
            writeBroadcastLoudness (temp->file(), result.out.name, result.out.loudness);
        if (result.settings.gainTags != GainTags::none)
            if (auto note = writeGainTags (temp->file(), result.out.name, format.sndfileFormat, result.settings.gainTags,
                                           result.out.loudness.integratedLufs, result.out.loudness.truePeakDbtp);
                ! note.empty())
                result.notes.push_back (note);
    }

    // The result, with the pass written into OUT and whether the target was met. The linear gain's
    // bound stopped it where the gain sits there and the target asked for more, or (with --exact)
    // where the limiter's share could not be made up.
    RenderResult finish()
    {
        result.in.frames = pass.frames;
        result.out.sampleRate = result.in.sampleRate;
        result.out.channels = result.in.channels;
        result.out.layout = result.in.layout;
        result.out.frames = pass.frames;
        result.pending = temp;
        result.wantedGainDb = gain.wantedDb;
        const auto& settings = result.settings;
        const double error = (double) settings.targetLufs - result.anchoredLufs();
        const bool shortOfTarget = error > Settings::kExactToleranceLu;
        result.gainAtBound = linear && ! settings.staticGainDb && pass.inputGainDb >= gain.boundDb - 1e-6
                             && (gain.wantedDb > gain.boundDb || (settings.exact && shortOfTarget));
        result.reachedTarget = settings.exact ? std::abs (error) <= Settings::kExactToleranceLu : ! result.gainAtBound;
        result.pass = std::move (pass);
        return std::move (result);
    }

private:
    // IN's speech, where OUT's dialogue is gated with it.
    const std::vector<bool>* speechFlags() const { return asked.dialogue ? &speech : nullptr; }

    Search search (const std::vector<Sink>& firstPassInput)
    {
        // Anchored on the dialogue, the search lands it.
        const auto* anchorFlags = result.anchoredOnDialogue ? speechFlags() : nullptr;
        if (linear)
            return searchStaticGain (input, out, firstPassInput, passSettings, gain.gainDb, gain.boundDb, anchorFlags, progress);
        // Level mode: the plan's curve, offset as a whole for what the limiter takes.
        if (levelling)
            return searchStaticGain (input, out, firstPassInput, passSettings, 0.0, std::numeric_limits<double>::infinity(), anchorFlags,
                                     progress, planned);
        return searchRiderTarget (input, out, firstPassInput, result.settings, anchorFlags, progress);
    }

    // The search's closest pass, its kept audio into OUT and OUT's meters.
    void copyClosest (Search found, const std::vector<Sink>& outputSinks)
    {
        pass = std::move (found.closest);
        result.passes = found.passes;
        auto& kept = *found.closestAudio;
        kept.rewind();
        AudioBuffer buffer (input.channels(), kReadBlockFrames);
        readBlocks (kept,
                    [&] (const float* frames, int n, std::int64_t done)
                    {
                        deinterleave (frames, input.channels(), n, buffer);
                        for (const auto& sink : outputSinks)
                            sink (buffer, 0, n);
                        if (progress)
                            progress ((double) done / input.sampleRate(), (double) pass.frames / input.sampleRate(), Step (Stage::writing));
                    });
    }

    // A lossy OUT measured as a player will decode it, its dialogue gated with IN's speech.
    void measureWritten()
    {
        InputAudio written (temp->file(), result.out.name);
        written.setDualMono (asked.dualMono);
        ProgressCallback decoding;
        if (progress)
            decoding = [this, step = Step (Stage::decoding, ++decodes)] (double done, double total, Step) { progress (done, total, step); };
        const auto measured = measureAudio (written, decoding, false, speechFlags());
        result.out.loudness = measured.loudness;
        result.out.dialogue = measured.dialogue;
        result.outputDecoded = true;
    }

    const fs::path out;
    const Settings asked;
    const ProgressCallback& progress;
    const bool linear, levelling, measureFirst;
    const std::unique_ptr<TempFile> spool;
    InputAudio input;
    OutputFormat format;
    Metadata metadata;
    RenderResult result;
    std::vector<bool> speech; // IN's, each 100 ms block's, when found
    level::LevelAnalysis blocks;            // level mode's: IN's blocks for the plan
    const kz::GainCurve* planned = nullptr; // level mode's planned gain, in the result's plan
    int decodes = 0;          // of a lossy OUT, one after each render
    Settings passSettings;  // the engine passes': linear mode's with the rider off
    LinearGain gain;
    std::shared_ptr<TempFile> temp;
    Pass pass;
};

RenderResult render (const fs::path& in, const fs::path& out, const Settings& settings, const ProgressCallback& progress)
{
    Render render (in, out, settings, progress); // open IN, check OUT
    render.analyse();                            // IN measured first where the gain or the dialogue needs it
    render.chooseGain();                         // the target as anchored, linear mode's static gain
    render.passOrSearch();                       // OUT rendered and measured
    render.holdLossyPeak();                      // a lossy OUT's decoded true peak held under the ceiling
    render.stamp();                              // the broadcast extension's loudness and the gain tags
    return render.finish();                      // the commit stays with the caller
}
} // namespace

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

RenderResult renderFile (const fs::path& in, const fs::path& out, const Settings& settings, const ProgressCallback& progress)
{
    return failingAs (shownName (in), [&] { return render (in, out, settings, progress); });
}

WorkPlan renderPlan (const Settings& settings, const fs::path& out)
{
    WorkPlan plan;
    plan.measuring = measuresFirst (settings);
    plan.search = settings.exact;
    // What the search takes on most programmes tried: two passes for the rider's target, one for
    // linear mode's gain and for the offset of level mode's plan.
    plan.passes = settings.exact && settings.mode == Mode::ride ? 2 : 1;
    try
    {
        plan.decoding = outputFormatFor (out, settings.bits).lossy;
        // Most encoders move the peaks enough for one render more under a true-peak ceiling.
        plan.encodedRenders = plan.decoding && settings.truePeak ? 1 : 0;
    }
    catch (const Failure&)
    {
        // OUT is refused before any work
    }
    return plan;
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
} // namespace kz::cli
