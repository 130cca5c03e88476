// --exact's searches over engine passes: the rider's target and linear mode's static gain.
#include "cli/Search.h"

#include "cli/AudioFiles.h"
#include "cli/Dialogue.h"
#include "cli/Meter.h"
#include "cli/SafeOutput.h"
#include "speech/DialogueLoudness.h"

#include <optional>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
// How far the output's integrated loudness is expected to follow a move of the rider's target by
// moveLu, judged from a pass's history: where the rider's gain sits at the end of its range the move
// pushes it towards, that stretch does not follow; where the limiter was reducing the gain, it takes
// up to its reduction of the move back. The stretches are then gated and summed as an integrated
// loudness is, from their 400 ms loudness every tick. 1 when the history tells nothing.
double expectedResponse (const History& history, double moveLu, float rangeDb)
{
    const double range = rangeDb, atEnd = 0.05;
    speech::GatedLoudness before, after;
    const auto add = [] (speech::GatedLoudness& gated, double lufs) { gated.add (std::pow (10.0, (lufs + 0.691) / 10.0)); };
    for (size_t i = 0; i < history.output.size() && i < history.gain.size() && i < history.limit.size(); ++i)
    {
        const double gain = history.gain[i];
        const bool pinned = (moveLu > 0.0 && gain >= range - atEnd) || (moveLu < 0.0 && gain <= -range + atEnd);
        const double gainMove = pinned ? 0.0 : std::clamp (gain + moveLu, -range, range) - gain;
        const double takenBack = std::min ((double) std::max (0.0f, history.limit[i]), std::abs (gainMove));
        add (before, history.output[i]);
        add (after, history.output[i] + gainMove - std::copysign (takenBack, gainMove));
    }
    const double response = (after.integratedLufs() - before.integratedLufs()) / moveLu;
    return std::isfinite (response) && response > ExactSearch::kNoResponse ? response : 1.0;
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

    Sink sink()
    {
        if (gate)
            return [this] (const AudioBuffer& block, int start, int n) { gate->add (block.channelPointers(), start, n); };
        return [this] (const AudioBuffer& block, int start, int n) { meter->add (block, start, n); };
    }

    double loudness() { return gate ? gate->gatedBy (*flags).dialogueLufs : meter->integratedLufs(); }

private:
    const std::vector<bool>* flags;
    std::optional<BackgroundMeter> meter;
    std::optional<DialogueGate> gate;
};

// The passes of one search: each written into a scratch file (the last one's again, unless it holds
// the closest pass) and measured as the search measures.
class SearchPasses
{
public:
    SearchPasses (InputAudio& inputAudio, const fs::path& out, const std::vector<Sink>& firstInput, const Settings& passSettings,
                  const std::vector<bool>* flags, const ProgressCallback& progressCallback)
        : input (inputAudio), output (out), folder (workFolderFor (out)), firstPassInput (firstInput), settings (passSettings),
          speechFlags (flags), progress (progressCallback), scratch (std::make_unique<ScratchAudio> (folder, out, input.channels()))
    {
    }

    // Renders a pass (with the planned curve, where given, offset by staticGainDb) and returns its
    // output's loudness.
    double run (float riderTarget, double staticGainDb, int passNumber, bool first, const kz::GainCurve* planned = nullptr)
    {
        if (scratch == nullptr)
            scratch = std::make_unique<ScratchAudio> (folder, output, input.channels());
        AnchorMeter meter (input, settings, speechFlags);
        scratch->restart();
        PassSinks sinks;
        if (first)
            sinks.input = firstPassInput;
        sinks.output = { [this] (const AudioBuffer& block, int start, int n) { scratch->write (block, start, n); }, meter.sink() };
        last = renderPass (input, settings, riderTarget, staticGainDb, sinks, progress, passNumber, planned);
        return meter.loudness();
    }

    const Pass& lastPass() const { return last; }

    // The last pass is the closest so far.
    void keepLast()
    {
        found.closest = std::move (last);
        std::swap (found.closestAudio, scratch);
    }

    Search result (int passes)
    {
        found.passes = passes;
        return std::move (found);
    }

private:
    InputAudio& input;
    const fs::path output, folder;
    const std::vector<Sink>& firstPassInput;
    const Settings& settings;
    const std::vector<bool>* speechFlags;
    const ProgressCallback& progress;
    std::unique_ptr<ScratchAudio> scratch;
    Pass last;
    Search found;
};
} // namespace

Search searchRiderTarget (InputAudio& input, const fs::path& out, const std::vector<Sink>& firstPassInput, const Settings& settings,
                          const std::vector<bool>* speechFlags, const ProgressCallback& progress)
{
    SearchPasses passes (input, out, firstPassInput, settings, speechFlags, progress);
    SearchControl<float> control { settings.targetLufs, correctedTarget, 0.05f, // a move within the same 0.1 LU step: the target's limit is reached
                                   [&] (double errorLu) { return expectedResponse (passes.lastPass().history, errorLu, settings.rangeDb); } };
    const int n = closestTo (
        settings.targetLufs, control, Settings::kMaxExactPasses,
        [&] (float riderTarget, int pass) { return passes.run (riderTarget, 0.0, pass, pass == 1); }, [&] { passes.keepLast(); });
    return passes.result (n);
}

Search searchStaticGain (InputAudio& input, const fs::path& out, const std::vector<Sink>& firstPassInput, const Settings& passSettings,
                         double gainDb, double boundDb, const std::vector<bool>* speechFlags, const ProgressCallback& progress,
                         const kz::GainCurve* planned)
{
    SearchPasses passes (input, out, firstPassInput, passSettings, speechFlags, progress);
    const SearchControl<double> control { gainDb, [boundDb] (double gain, double correction) { return std::min (boundDb, gain + correction); },
                                          0.005 }; // the bound is reached
    const int n = closestTo ((double) passSettings.targetLufs, control, Settings::kMaxExactPasses,
                             [&] (double gain, int pass)
                             { return passes.run (passSettings.targetLufs, gain, pass, pass == 1, planned); },
                             [&] { passes.keepLast(); });
    return passes.result (n);
}
} // namespace kz::cli
