#include "cli/Render.h"

#include "cli/AudioFiles.h"
#include "plugin/GraphPainter.h"
#include "plugin/Engine.h"
#include "plugin/Parameters.h"

#include <cmath>
#include <limits>

namespace kzcli
{
namespace
{
struct Pass
{
    LoudnessStats out;
    float gainMinDb = 0.0f, gainMaxDb = 0.0f;
    double limiterSeconds = 0.0;
    History history;
    float riderTargetLufs = 0.0f;
};

// One render of the whole input through a fresh engine. The input is followed by silence
// until the look-ahead has given back the input's last frame; blocks are always full, as a host
// plays them.
Pass renderPass (InputAudio& input, OutputAudio& output, BackgroundMeter* inputMeter, const Settings& settings, float riderTarget,
                 const ProgressCallback& progress, int passNumber)
{
    const int channels = input.channels();
    const double rate = input.sampleRate();
    const juce::int64 total = input.frames();
    const int block = settings.blockFrames;

    // A plain engine per pass: nothing in it is shared, so batch jobs run one each on threads of
    // their own.
    const auto engineSettings = engineSettingsFor (settings, riderTarget);
    auto engine = std::make_unique<kz::Engine>();
    engine->prepare (rate, engineSettings);
    const int latency = engine->latencySamples();
    const auto& readouts = engine->readouts();

    Pass pass;
    pass.riderTargetLufs = engineSettings.targetLufs;
    pass.history.tickSeconds = (int) (rate * 0.05) / rate;

    BackgroundMeter outputMeter (channels, rate);
    juce::AudioBuffer<float> buffer (channels, block);
    input.rewind();

    constexpr int n = kz::Readouts::kHistorySize;
    int historyRead = readouts.histPos.load();
    bool anyGain = false;
    const auto noteGain = [&] (float g)
    {
        pass.gainMinDb = anyGain ? std::min (pass.gainMinDb, g) : g;
        pass.gainMaxDb = anyGain ? std::max (pass.gainMaxDb, g) : g;
        anyGain = true;
    };

    juce::int64 fed = 0, written = 0;
    while (written < total)
    {
        input.read (buffer, block);
        if (inputMeter != nullptr && fed < total)
            inputMeter->add (buffer, 0, (int) std::min<juce::int64> (block, total - fed));

        engine->process (buffer.getArrayOfWritePointers(), channels, block, engineSettings, false);

        // The entries written during this block (a block is always far shorter than the rings).
        const int historyEnd = readouts.histPos.load();
        for (; historyRead != historyEnd; historyRead = (historyRead + 1) % n)
        {
            const auto at = (size_t) historyRead;
            pass.history.input.push_back (readouts.histIn[at].load());
            pass.history.output.push_back (readouts.histOut[at].load());
            pass.history.gain.push_back (readouts.histGain[at].load());
            pass.history.limit.push_back (readouts.histLimit[at].load());
            noteGain (pass.history.gain.back());
        }
        noteGain (readouts.gainDb.load());

        // Frame i of this block is output frame fed + i - latency.
        const int start = (int) std::clamp<juce::int64> (latency - fed, 0, block);
        const int count = (int) std::min<juce::int64> (block - start, total - written);
        if (count > 0)
        {
            output.write (buffer, start, count);
            outputMeter.add (buffer, start, count);
            written += count;
        }
        fed += block;

        if (progress)
            progress ((double) std::min (fed, total) / rate, (double) total / rate, passNumber);
    }

    // Only the entries of the input's own time.
    const auto entries = (size_t) std::floor ((double) total / rate / pass.history.tickSeconds + 1e-9);
    for (auto* series : { &pass.history.input, &pass.history.output, &pass.history.gain, &pass.history.limit })
        if (series->size() > entries)
            series->resize (entries);

    for (float r : pass.history.limit)
        if (r > GraphPainter::kLimitMarkDb)
            pass.limiterSeconds += pass.history.tickSeconds;

    output.finish();
    pass.out = outputMeter.stats();
    return pass;
}

// The rider target for the next pass: corrected by the last error, on the parameter's 0.1 LU
// steps and within its range.
float correctedTarget (float riderTarget, double errorLu)
{
    const double wanted = std::round (((double) riderTarget + errorLu) * 10.0) / 10.0;
    return (float) std::clamp (wanted, -30.0, -8.0);
}
} // namespace

kz::EngineSettings engineSettingsFor (const Settings& settings, float riderTargetLufs)
{
    return kz::settingsAsParametersHoldThem (riderTargetLufs, settings.speedSeconds, settings.rangeDb, settings.ceilingDb,
                                             settings.zeroLatency);
}

void RenderResult::commit()
{
    if (pending != nullptr)
        pending->commit();
}

void checkOutputFor (const juce::File& in, const juce::File& out)
{
    outputFormatFor (out);
    if (sameFile (in, out))
        throw Failure ((shownName (out) + ": is the input file; choose another output").toStdString());
    checkWritable (out);
}

RenderResult renderFile (const juce::File& in, const juce::File& out, const Settings& settings, const ProgressCallback& progress)
{
    InputAudio input (in);
    checkOutputFor (in, out);

    RenderResult result;
    result.input = in;
    result.output = out;
    result.sampleRate = input.sampleRate();
    result.channels = input.channels();
    result.frames = input.frames();
    result.settings = settings;

    BackgroundMeter inputMeter (input.channels(), input.sampleRate());
    std::optional<Pass> best;
    float riderTarget = settings.targetLufs;
    double previousLufs = std::numeric_limits<double>::quiet_NaN();
    float previousTarget = riderTarget;
    const int maxPasses = settings.exact ? Settings::kMaxExactPasses : 1;

    for (int passNumber = 1; passNumber <= maxPasses; ++passNumber)
    {
        auto temp = std::make_shared<TempFile> (out);
        Pass pass;
        {
            OutputAudio output (temp->file(), out, input.sampleRate(), input.channels());
            pass = renderPass (input, output, passNumber == 1 ? &inputMeter : nullptr, settings, riderTarget, progress, passNumber);
        }
        result.passes = passNumber;

        const double error = (double) settings.targetLufs - pass.out.integratedLufs;
        const double outputLufs = pass.out.integratedLufs;
        if (! best || std::abs (error) < std::abs ((double) settings.targetLufs - best->out.integratedLufs))
        {
            best = std::move (pass);
            result.pending = temp;
        }

        if (! settings.exact || std::abs (error) <= Settings::kExactToleranceLu || ! std::isfinite (error))
            break;

        // The output follows the rider's target only in part (the rider converges slowly, the
        // limiter and the range hold it), so the correction scales the error by the response seen
        // between the last two passes.
        double response = 1.0;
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
    }

    result.in = inputMeter.stats();
    result.out = best->out;
    result.gainMinDb = best->gainMinDb;
    result.gainMaxDb = best->gainMaxDb;
    result.limiterSeconds = best->limiterSeconds;
    result.history = std::move (best->history);
    result.riderTargetLufs = best->riderTargetLufs;
    result.reachedTarget = ! settings.exact || std::abs ((double) settings.targetLufs - result.out.integratedLufs) <= Settings::kExactToleranceLu;
    return result;
}

double durationOf (const juce::File& file)
{
    try
    {
        return InputAudio (file).seconds();
    }
    catch (const Failure&)
    {
        return 0.0;
    }
}

RenderResult measureFile (const juce::File& in, const ProgressCallback& progress)
{
    InputAudio input (in);

    RenderResult result;
    result.input = in;
    result.sampleRate = input.sampleRate();
    result.channels = input.channels();
    result.frames = input.frames();

    Meter meter (input.channels(), input.sampleRate());
    constexpr int block = 16384;
    juce::AudioBuffer<float> buffer (input.channels(), block);
    for (juce::int64 done = 0; done < input.frames(); done += block)
    {
        const int n = (int) std::min<juce::int64> (block, input.frames() - done);
        input.read (buffer, n);
        meter.add (buffer, 0, n);
        if (progress)
            progress ((double) (done + n) / input.sampleRate(), input.seconds(), 1);
    }
    result.in = meter.stats();
    return result;
}
} // namespace kzcli
