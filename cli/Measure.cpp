// A file measured as it is, through the meter every render's output goes through.
#include "cli/Measure.h"

#include "cli/AudioFiles.h"
#include "cli/Failure.h"
#include "cli/Level.h"
#include "cli/Paths.h"

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
// Reads input from where it stands to its end into the meter, and into the detector, the gate and
// the block peaks when given.
void feed (InputAudio& input, Meter& meter, DialogueDetector* detector, DialogueGate* gate, const ProgressCallback& progress,
           BlockPeaks* peaks = nullptr)
{
    // The meter takes each block first, so that a detector told to take its powers from it finds
    // the same frames already there. One pass serves every consumer, which matters for a pipe,
    // whose audio cannot be read twice.
    readBlocks (input,
                [&] (const float* frames, int n, std::int64_t done)
                {
                    meter.addInterleaved (frames, n);
                    if (detector != nullptr)
                        detector->addInterleaved (frames, n);
                    if (gate != nullptr)
                        gate->addInterleaved (frames, n);
                    if (peaks != nullptr)
                        peaks->addInterleaved (frames, n);
                    if (progress)
                        progress ((double) done / input.sampleRate(), input.seconds(), Step (Stage::measuring));
                });
}
} // namespace

Measurement describe (const InputAudio& input)
{
    // Loudness and dialogue stay at their defaults here; measureAudio fills them in once the audio
    // has been read.
    Measurement m;
    m.name = input.name();
    m.sampleRate = input.sampleRate();
    m.channels = input.channels();
    m.layout = input.layout();
    m.frames = input.frames();
    if (input.metadata().tags.damaged)
        m.notes.push_back (m.name + ": its tags are damaged and cannot be read; they are dropped");
    return m;
}

Measurement measureAudio (InputAudio& input, const ProgressCallback& progress, bool findSpeech, const std::vector<bool>* gateWith,
                          std::vector<bool>* speechFound, level::LevelAnalysis* blocksKept, std::unique_ptr<Meter>* keepMeter)
{
    auto m = describe (input);
    // On the heap so that it can outlive this call: handing it back moves only the ownership, and
    // the meter itself stays where it is.
    auto kept = std::make_unique<Meter> (input.layout(), input.sampleRate(), Measures::everything);
    auto& meter = *kept;
    std::optional<DialogueDetector> detector;
    std::optional<DialogueGate> gate;
    if (findSpeech)
    {
        // Set up before the first block is fed, since the powers it uses come from the meter as
        // the audio passes.
        detector.emplace (input.layout(), input.sampleRate());
        detector->takePowersFrom (meter);
    }
    if (gateWith != nullptr)
        gate.emplace (input.layout(), input.sampleRate());
    // Peaks are kept only beside a detector, because the powers and speech flags they are stored
    // with come from it. Both use the same block length, so entry n of each list is about the same
    // stretch of audio. Without findSpeech, blocksKept is left as it was.
    std::optional<BlockPeaks> peaks;
    if (detector && blocksKept != nullptr)
        peaks.emplace (input.channels(), speech::SpeechDetector::blockFramesAt (input.sampleRate()));

    feed (input, meter, detector ? &*detector : nullptr, gate ? &*gate : nullptr, progress, peaks ? &*peaks : nullptr);
    m.loudness = meter.stats();
    if (detector)
    {
        m.dialogue = detector->finish(); // while the meter whose readings it takes is there
        if (speechFound != nullptr)
            *speechFound = detector->speechFlags();
    }
    // With both findSpeech and gateWith, this result replaces the detector's.
    if (gate)
        m.dialogue = gate->gatedBy (*gateWith);
    m.frames = input.frames(); // a pipe's, now that its end is read
    if (peaks)
    {
        blocksKept->sampleRate = input.sampleRate();
        blocksKept->blockFrames = speech::SpeechDetector::blockFramesAt (input.sampleRate());
        blocksKept->frames = m.frames;
        blocksKept->blockPowers = detector->keptBlockPowers();
        blocksKept->speech = detector->speechFlags();
        blocksKept->blockPeaks = peaks->peaks();
    }
    // Last, when nothing here needs the meter any more; if reading throws, the caller's pointer is
    // untouched.
    if (keepMeter != nullptr)
        *keepMeter = std::move (kept);
    return m;
}

Measurement measureFile (const fs::path& in, const ProgressCallback& progress, bool dualMono, bool dialogue, std::unique_ptr<Meter>* keepMeter)
{
    // The file is opened inside the call too, so a failure to open it is named like a failure to
    // read it.
    return failingAs (shownName (in),
                      [&]
                      {
                          InputAudio input (in);
                          // Before measuring, because the layout is read when the description and
                          // the meter are made.
                          input.setDualMono (dualMono);
                          return measureAudio (input, progress, dialogue, nullptr, nullptr, nullptr, keepMeter);
                      });
}

std::unique_ptr<Meter> meterOf (const fs::path& file, bool dualMono, Measures what, const ProgressCallback& progress)
{
    return failingAs (shownName (file),
                      [&]
                      {
                          InputAudio input (file);
                          input.setDualMono (dualMono);
                          auto meter = std::make_unique<Meter> (input.layout(), input.sampleRate(), what);
                          // No detector and no gate: the caller gets the meter's readings alone,
                          // without dialogue.
                          feed (input, *meter, nullptr, nullptr, progress);
                          return meter;
                      });
}

double durationOf (const fs::path& file)
{
    // Answered without opening it, so that none of the stream is used up before it is measured.
    if (isStandardInput (file))
        return 0.0;
    try
    {
        return InputAudio (file).seconds();
    }
    catch (const Failure&)
    {
        // Only a Failure becomes 0; other exceptions reach the caller. A file with no audio also
        // gives 0, so the two cannot be told apart.
        return 0.0;
    }
}
} // namespace kz::cli
