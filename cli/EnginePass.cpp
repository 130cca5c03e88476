// One run of a file through the engine, into lists of sinks.
#include "cli/EnginePass.h"

#include "cli/AudioFiles.h"
#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kz::cli
{
namespace
{
// The one place that creates, sets up and runs the engine for kz-loudness. The history rings are
// read after each block.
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

    // Processes one block in place, with each frame's planned gain in place of the rider's where
    // given; appends the history entries written during it (one every tick of audio) and returns
    // the gain at the block's end.
    float process (AudioBuffer& buffer, History& history, const float* plannedGains = nullptr)
    {
        if (plannedGains != nullptr)
            engine.processPlanned (buffer.channelPointers(), buffer.channels(), buffer.frames(), engineSettings, plannedGains);
        else
            engine.process (buffer.channelPointers(), buffer.channels(), buffer.frames(), engineSettings, false);

        // The entries written during this block (a block is always far shorter than the rings).
        const auto& readouts = engine.readouts();
        constexpr int n = kz::Readouts::kHistorySize;
        const int historyEnd = readouts.histPos.load();
        readouts.forEachEntry (historyRead, (historyEnd - historyRead + n) % n,
                               [&history] (float in, float out, float gain, float limit)
                               {
                                   history.input.push_back (in);
                                   history.output.push_back (out);
                                   history.gain.push_back (gain);
                                   history.limit.push_back (limit);
                               });
        historyRead = historyEnd;
        return readouts.gainDb.load();
    }

private:
    const kz::EngineSettings engineSettings;
    kz::Engine engine;
    int historyRead = 0;
};
} // namespace

kz::EngineSettings engineSettingsFor (const Settings& settings, float riderTargetLufs)
{
    auto engineSettings = kz::settingsAsParametersHoldThem (riderTargetLufs, settings.speedSeconds, settings.rangeDb,
                                                            settings.ceilingDb, settings.limiter);
    engineSettings.truePeak = settings.truePeak;
    return engineSettings;
}

float gainFactor (double gainDb) { return (float) std::pow (10.0, gainDb / 20.0); }

Pass renderPass (InputAudio& input, const Settings& settings, float riderTarget, double staticGainDb, const PassSinks& sinks,
                 const ProgressCallback& progress, Step step, const kz::GainCurve* planned)
{
    const double rate = input.sampleRate();
    const int block = settings.blockFrames;
    // A planned curve takes the static gain as its offset.
    const float inputGain = staticGainDb != 0.0 && planned == nullptr ? gainFactor (staticGainDb) : 1.0f;
    std::optional<kz::GainCurve::Reader> plan;
    std::vector<float> plannedGains;
    if (planned != nullptr)
    {
        plan.emplace (*planned);
        plannedGains.resize ((size_t) block);
    }
    const float planOffset = gainFactor (staticGainDb);

    EngineRunner engine (rate, settings, riderTarget, input.layout().engineChannels());
    const int latency = engine.latency();

    Pass pass;
    pass.riderTargetLufs = engine.riderTarget();
    pass.inputGainDb = staticGainDb;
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
        if (got > 0)
            for (const auto& sink : sinks.input)
                sink (buffer, 0, got);
        if (inputGain != 1.0f)
            for (int c = 0; c < buffer.channels(); ++c)
                for (float *sample = buffer.channel (c), *end = sample + got; sample != end; ++sample)
                    *sample *= inputGain;

        if (plan)
        {
            plan->fill (plannedGains.data(), block);
            if (staticGainDb != 0.0)
                for (auto& g : plannedGains)
                    g *= planOffset;
        }
        const auto historyBefore = pass.history.gain.size();
        const float gain = engine.process (buffer, pass.history, plan ? plannedGains.data() : nullptr);
        for (auto i = historyBefore; i < pass.history.gain.size(); ++i)
            noteGain (pass.history.gain[i]);
        noteGain (gain);

        // Frame i of this block is output frame fed + i - latency.
        const int start = (int) std::clamp<std::int64_t> (latency - fed, 0, block);
        const int count = (int) std::min<std::int64_t> (block - start, total - written);
        if (count > 0)
        {
            for (const auto& sink : sinks.output)
                sink (buffer, start, count);
            written += count;
        }
        fed += block;

        if (progress)
            progress ((double) std::min (fed, total) / rate, input.lengthKnown() ? input.seconds() : 0.0, step);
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
} // namespace kz::cli
