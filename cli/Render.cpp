#include "cli/Render.h"

#include "cli/AudioFiles.h"
#include "cli/BroadcastWave.h"
#include "cli/EnginePass.h"
#include "cli/Failure.h"
#include "cli/Paths.h"
#include "cli/Search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kz::cli
{
namespace fs = std::filesystem;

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
    readBlocks (input,
                [&] (const float* frames, int n, std::int64_t done)
                {
                    meter.addInterleaved (frames, n);
                    if (detector != nullptr)
                        detector->addInterleaved (frames, n);
                    if (gate != nullptr)
                        gate->addInterleaved (frames, n);
                    if (progress)
                        progress ((double) done / input.sampleRate(), input.seconds(), 1);
                });
    if (detector != nullptr)
        detector->finish();
    return meter.stats();
}
} // namespace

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
            sinks.output = { [&output] (const AudioBuffer& block, int start, int n) { output.write (block, start, n); } };
            pass = renderPass (input, lowerCeiling, pass.riderTargetLufs, pass.inputGainDb, sinks, progress, passNumber++);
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
    std::vector<Sink> inputSinks;
    if (! measuredFirst)
        inputSinks.push_back ([&inputMeter] (const AudioBuffer& block, int start, int n) { inputMeter.add (block, start, n); });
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

        std::vector<Sink> outputSinks { [&output] (const AudioBuffer& block, int start, int n) { output.write (block, start, n); } };
        if (outputMeter)
            outputSinks.push_back ([&outputMeter] (const AudioBuffer& block, int start, int n) { outputMeter->add (block, start, n); });
        if (outputGate)
            outputSinks.push_back ([&outputGate] (const AudioBuffer& block, int start, int n) { outputGate->add (block.channelPointers(), start, n); });

        // A file too short to hold one 400 ms gating block has no loudness to search for.
        if (settings.exact && ! result.tooShortToMeasure())
        {
            // The engine is deterministic: the closest pass's kept output is exactly what rendering
            // with its rider target (or static gain) again would give.
            auto search = linear ? searchStaticGain (input, out, inputSinks, engineSettings, gain.gainDb, gain.boundDb, anchorFlags,
                                                     progress, 1 + passOffset)
                                 : searchRiderTarget (input, out, inputSinks, settings, anchorFlags, progress);
            pass = std::move (search.closest);
            result.passes = search.passes;

            auto& kept = *search.closestAudio;
            kept.rewind();
            AudioBuffer buffer (input.channels(), kReadBlockFrames);
            readBlocks (kept,
                        [&] (const float* frames, int n, std::int64_t done)
                        {
                            deinterleave (frames, input.channels(), n, buffer);
                            for (const auto& sink : outputSinks)
                                sink (buffer, 0, n);
                            if (progress)
                                progress ((double) done / input.sampleRate(), (double) pass.frames / input.sampleRate(),
                                          search.passes + passOffset + 1);
                        });
        }
        else
        {
            PassSinks sinks;
            sinks.input = inputSinks;
            sinks.output = outputSinks;
            pass = renderPass (input, engineSettings, settings.targetLufs, linear ? gain.gainDb : 0.0, sinks, progress, 1 + passOffset);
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
