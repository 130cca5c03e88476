#include "Processor.h"

#include "kit/Editor.h"
#include "kit/ScaledEditor.h"
#include "plugin/GraphPainter.h"

#include <cmath>

namespace
{
float exp10Of (float x) noexcept
{
#if defined(__APPLE__)
    return __exp10f (x);
#else
    return exp10f (x);
#endif
}

float decibelsToGain (float dB) noexcept { return dB > -100.0f ? exp10Of (dB * 0.05f) : 0.0f; }

// Coefficient of a one-pole average with time constant tau: m = a * m + (1 - a) * v.
float onePole (double sampleRate, double tau) noexcept
{
    return std::exp (-1.0f / (float) (sampleRate * tau));
}

// The same coefficient for the averages kept in double precision.
double onePoleExact (double sampleRate, double tau) noexcept
{
    return std::exp (-1.0 / (sampleRate * tau));
}

// The shelf's design frequency (about 1.68 kHz) lies above Nyquist at rates under about 3.4 kHz,
// where the bilinear design turns unstable. It is held at 0.45 of the sample rate there; above
// about 3.74 kHz the design is untouched.
constexpr double kHighestShelfAngle = 0.45 * juce::MathConstants<double>::pi;

// The rider's decisions compare loudnesses. Far from a decision's threshold the mean squares decide
// it without a logarithm; only within 0.1 % of it (0.004 dB, hundreds of times the rounding of the
// single-precision loudness) is the loudness computed, so every decision is the one the loudness
// values themselves give. NaN takes the exact path.
constexpr double kDecisionMargin = 1.0e-3;

// Mean square (plus 1e-12) at the silence threshold of -50 LUFS.
const float kSilenceBelow = (float) (std::pow (10.0, (-50.0 + 0.691) / 10.0) * (1.0 - kDecisionMargin));
const float kSilenceAbove = (float) (std::pow (10.0, (-50.0 + 0.691) / 10.0) * (1.0 + kDecisionMargin));

// Ratio of mean squares 12 dB apart: the drop that makes the rider hold.
const float kDropBelow = (float) (std::pow (10.0, -1.2) * (1.0 - kDecisionMargin));
const float kDropAbove = (float) (std::pow (10.0, -1.2) * (1.0 + kDecisionMargin));

// start + (end - start) * p * p for a normalised p, snapped to the interval: the mapping of a skew
// of 0.5, written out so that the mapping itself snaps. JUCE starts a parameter's raw value at the
// unsnapped mapping of its default, which through the skew's exp and log lands a float step off
// (10.000001 s for 10 s); JUCE 7 corrected that afterwards, JUCE 8 keeps it.
juce::NormalisableRange<float> quadraticRange (float start, float end, float interval)
{
    const auto snap = [interval] (float rangeStart, float rangeEnd, float v)
    { return juce::jlimit (rangeStart, rangeEnd, rangeStart + interval * std::floor ((v - rangeStart) / interval + 0.5f)); };

    juce::NormalisableRange<float> range (
        start, end,
        [snap] (float rangeStart, float rangeEnd, float p) { return snap (rangeStart, rangeEnd, rangeStart + (rangeEnd - rangeStart) * p * p); },
        [] (float rangeStart, float rangeEnd, float v) { return std::sqrt (std::max (0.0f, (v - rangeStart) / (rangeEnd - rangeStart))); },
        snap);
    range.interval = interval; // the host's step count and the decimals of the parameter's text
    return range;
}

juce::AudioParameterFloatAttributes labelled (const juce::String& label)
{
    return juce::AudioParameterFloatAttributes().withLabel (label);
}
} // namespace

LoudnessProcessor::LoudnessProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "KZLoudness", layout())
{
    targetParam = apvts.getRawParameterValue ("target");
    speedParam = apvts.getRawParameterValue ("speed");
    rangeParam = apvts.getRawParameterValue ("range");
    ceilParam = apvts.getRawParameterValue ("ceil");
    limParam = apvts.getRawParameterValue ("lim");
}

LoudnessProcessor::~LoudnessProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LoudnessProcessor::layout()
{
    using Range = juce::NormalisableRange<float>;
    juce::AudioProcessorValueTreeState::ParameterLayout params;
    params.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "target", 1 }, "Target",
                                                             Range (-30.0f, -8.0f, 0.1f, 1.0f), -16.0f, labelled ("LUFS")));
    params.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "speed", 1 }, "Speed",
                                                             quadraticRange (1.0f, 60.0f, 0.1f), 10.0f, labelled ("s")));
    params.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "range", 1 }, "Range",
                                                             Range (0.0f, 24.0f, 0.1f, 1.0f), 12.0f, labelled ("dB")));
    params.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "ceil", 1 }, "Ceiling",
                                                             Range (-9.0f, 0.0f, 0.1f, 1.0f), -1.0f, labelled ("dB")));
    params.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "lim", 1 }, "Limiter",
                                                              juce::StringArray { "Clean", "Zero Latency" }, 0));
    return params;
}

LoudnessProcessor::KWeighting LoudnessProcessor::makeKWeighting (double fs)
{
    KWeighting k;

    {
        const double K = std::tan (std::min (5284.078578647628 / fs, kHighestShelfAngle)); // pi * 1681.974450955533 Hz
        const double Q = 0.7071752369554196;
        const double Vh = 1.5848647011308556;
        const double Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        k.shelf.b0 = (float) ((Vh + Vb * K / Q + K * K) / a0);
        k.shelf.b1 = (float) (2.0 * (K * K - Vh) / a0);
        k.shelf.b2 = (float) ((Vh - Vb * K / Q + K * K) / a0);
        k.shelf.a1 = (float) (2.0 * (K * K - 1.0) / a0);
        k.shelf.a2 = (float) ((1.0 - K / Q + K * K) / a0);
    }
    {
        const double K = std::tan (119.8061151453059 / fs); // pi * 38.13547087602444 Hz
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        k.highPass.b0 = (float) (1.0 / a0);
        k.highPass.b1 = (float) (-2.0 / a0);
        k.highPass.b2 = (float) (1.0 / a0);
        k.highPass.a1 = (float) (2.0 * (K * K - 1.0) / a0);
        k.highPass.a2 = (float) ((1.0 - K / Q + K * K) / a0);
    }
    return k;
}

float LoudnessProcessor::loudnessOf (float meanSquare) noexcept
{
    return 10.0f * std::log10 (meanSquare + 1e-12f) - 0.691f;
}

//==============================================================================
void LoudnessProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;

    const auto weighting = makeKWeighting (sampleRate);
    for (auto& chain : inK)
        chain = weighting;
    for (auto& chain : outK)
        chain = weighting;

    inMomentaryMs = rideMs = outShortMs = rideGainDb = outMomentaryMs = 0.0;
    limiterGain = limiterGainMin = 1.0f;
    histSamples = 0;
    measuredSeconds = 0.0;
    armed = false;

    for (int i = 0; i < kHistorySize; ++i)
    {
        histIn[(size_t) i].store (-100.0f, std::memory_order_relaxed);
        histOut[(size_t) i].store (-100.0f, std::memory_order_relaxed);
        histGain[(size_t) i].store (0.0f, std::memory_order_relaxed);
        histLimit[(size_t) i].store (0.0f, std::memory_order_relaxed);
    }

    const int L = std::max (8, (int) (sampleRate * 0.005));
    lookaheadSamples = L;
    for (auto* ring : { &delayL, &delayR, &minRing })
        ring->resize ((size_t) L);
    needRing.assign (L, 1.0f);
    restartLookahead (true);
    lookaheadPos = 0;
    prepared = true;
    bypassed = false;

    reportedLatency = limParam->load() > 0.5f ? 0 : L;
    setLatencySamples (reportedLatency);
    publishedLatency.store (reportedLatency);
}

void LoudnessProcessor::restartLookahead (bool clearDelayLines)
{
    if (clearDelayLines)
    {
        std::fill (delayL.begin(), delayL.end(), 0.0f);
        std::fill (delayR.begin(), delayR.end(), 0.0f);
    }
    needRing.fill (1.0f);
    std::fill (minRing.begin(), minRing.end(), 1.0f);
    minSum = lookaheadSamples;
}

void LoudnessProcessor::followLimiterMode (bool clean)
{
    const int wantedLatency = clean ? lookaheadSamples : 0;
    if (wantedLatency == reportedLatency)
        return;

    // What the lines held when "Clean" was last active is long past: it must not be played now.
    if (clean)
        restartLookahead (true);
    reportedLatency = wantedLatency;
    setLatencySamples (wantedLatency);
    publishedLatency.store (wantedLatency);
}

void LoudnessProcessor::writeHistoryEntry (int& position, float gainShownDb)
{
    const auto at = (size_t) position;
    histIn[at].store (loudnessOf (inMomentaryMs), std::memory_order_relaxed);
    histOut[at].store (loudnessOf (outMomentaryMs), std::memory_order_relaxed);
    histGain[at].store (gainShownDb, std::memory_order_relaxed);
    const float reductionDb = limiterGainMin <= 0.0f ? 60.0f : -std::max (20.0f * std::log10 (limiterGainMin), -60.0f);
    histLimit[at].store (reductionDb, std::memory_order_relaxed);
    limiterGainMin = 1.0f;
    position = (position + 1) % kHistorySize;
    histPos.store (position, std::memory_order_relaxed);
    histSamples = 0;
}

bool LoudnessProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void LoudnessProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! prepared)
        return;

    juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    const int nch = std::min (numChannels, 2);

    const float target = targetParam->load();
    const float speed = speedParam->load();
    const float range = rangeParam->load();
    const float ceiling = ceilParam->load();
    const bool clean = limParam->load() < 0.5f;

    // Block coefficients. The rider's integrator starts as a 0.4 s average and lengthens with
    // the audio heard until it reaches the "speed" time constant.
    const double aMomentary = onePoleExact (sampleRate, 0.4);
    const double aShort = onePoleExact (sampleRate, 3.0);
    const double rideSeconds = measuredSeconds < 0.4 ? 0.4 : std::min ((double) speed, measuredSeconds);
    const double aRide = onePoleExact (sampleRate, rideSeconds);
    const double aGain = onePoleExact (sampleRate, 0.5);
    const float aRelease = onePole (sampleRate, 0.08);
    const float ceilingGain = decibelsToGain (ceiling);
    const int holdLimit = (int) (sampleRate * 4.0);
    const int tickSamples = (int) (sampleRate * 0.05);

    followLimiterMode (clean);
    bypassed = false;

    float* const ch0 = numChannels > 0 ? buffer.getWritePointer (0) : nullptr;
    float* const ch1 = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    const auto clampToRange = [range] (float e) { return e < -range ? -range : std::min (range, e); };

    int fed = 0;
    const auto updateRide = [&] (double power)
    {
        rideMs = aRide * rideMs + (1.0 - aRide) * power;
        ++fed;
    };

    // loudnessOf (meanSquare) <= -50
    const auto isSilent = [] (double meanSquare)
    {
        const float s = (float) meanSquare + 1e-12f;
        if (s < kSilenceBelow)
            return true;
        if (s > kSilenceAbove)
            return false;
        return loudnessOf (meanSquare) <= -50.0f;
    };

    // loudnessOf (meanSquare) > loudnessOf (rideMs) - 12
    const auto isAboveHoldLevel = [&] (double meanSquare)
    {
        const float s = (float) meanSquare + 1e-12f, ride = (float) rideMs + 1e-12f;
        if (s > ride * kDropAbove)
            return true;
        if (s < ride * kDropBelow)
            return false;
        return loudnessOf (meanSquare) > loudnessOf (rideMs) - 12.0f;
    };

    const int L = lookaheadSamples;
    int histPosition = histPos.load (std::memory_order_relaxed);

    for (int i = 0; i < numSamples; ++i)
    {
        // Input measurement.
        float x0 = 0.0f, x1 = 0.0f, power = 0.0f;
        if (ch0 != nullptr)
        {
            x0 = usableInput (ch0[i]);
            const float z0 = inK[0].process (x0);
            power = z0 * z0;
        }
        if (ch1 != nullptr)
        {
            x1 = usableInput (ch1[i]);
            const float z1 = inK[1].process (x1);
            power += z1 * z1;
        }
        inMomentaryMs = aMomentary * inMomentaryMs + (1.0 - aMomentary) * power;

        // Gain rider: waits for 0.3 s of signal, freezes in silence, holds through sudden drops.
        float wantedGainDb = 0.0f;
        if (isSilent (inMomentaryMs))
        {
            holdSamples = 0;
            if (armed)
                wantedGainDb = clampToRange (target - loudnessOf (rideMs));
        }
        else if (! armed)
        {
            holdSamples = 0;
            rideMs = inMomentaryMs;
            armed = measuredSeconds > 0.3;
            updateRide (power);
            if (armed)
                wantedGainDb = clampToRange (target - loudnessOf (rideMs));
        }
        else if (isAboveHoldLevel (inMomentaryMs))
        {
            holdSamples = 0;
            updateRide (power);
            wantedGainDb = clampToRange (target - loudnessOf (rideMs));
        }
        else if (holdSamples++ < holdLimit)
        {
            wantedGainDb = clampToRange (target - loudnessOf (rideMs));
        }
        else
        {
            updateRide (power);
            wantedGainDb = clampToRange (target - loudnessOf (rideMs));
        }
        rideGainDb = aGain * rideGainDb + (1.0 - aGain) * wantedGainDb;
        const float rideGain = decibelsToGain ((float) rideGainDb);

        // Ceiling limiter, linked over both channels.
        const float y0 = x0 * rideGain;
        const float y1 = x1 * rideGain;
        float peak = 0.0f;
        if (ch0 != nullptr)
            peak = std::abs (y0);
        if (ch1 != nullptr)
            peak = std::max (peak, std::abs (y1));
        const float needed = peak > ceilingGain ? ceilingGain / peak : 1.0f;

        float s0 = y0, s1 = y1;
        if (clean)
        {
            const auto pos = (size_t) lookaheadPos;
            const float windowMin = std::min (1.0f, lookaheadByScan ? needRing.pushScanning (needed) : needRing.push (needed));
            minSum = minSum + windowMin - minRing[pos];
            minRing[pos] = windowMin;
            // The moving average of the window minima ramps the gain in over L samples.
            const float ramp = (float) std::min (minSum / L, 1.0);
            limiterGain = std::min (aRelease * limiterGain + (1.0f - aRelease) * ramp, ramp);

            if (ch0 != nullptr)
            {
                s0 = delayL[pos];
                delayL[pos] = y0;
            }
            if (ch1 != nullptr)
            {
                s1 = delayR[pos];
                delayR[pos] = y1;
            }
            if (++lookaheadPos == L)
                lookaheadPos = 0;

            // The sample leaving the line is no longer in the window: bring it to the ceiling exactly.
            if (ch0 != nullptr)
            {
                float outPeak = std::abs (s0) * limiterGain;
                if (ch1 != nullptr)
                    outPeak = std::max (outPeak, std::abs (s1) * limiterGain);
                if (outPeak > ceilingGain)
                    limiterGain = (ceilingGain / outPeak) * limiterGain;
            }
        }
        else
        {
            limiterGain = std::min (aRelease * limiterGain + (1.0f - aRelease) * needed, needed);
        }

        // Output and its measurement.
        float outPower = 0.0f;
        if (ch0 != nullptr)
        {
            const float o0 = limiterGain * s0;
            ch0[i] = o0;
            const float z0 = outK[0].process (o0);
            outPower = z0 * z0;
        }
        if (ch1 != nullptr)
        {
            const float o1 = limiterGain * s1;
            ch1[i] = o1;
            const float z1 = outK[1].process (o1);
            outPower += z1 * z1;
        }
        outShortMs = aShort * outShortMs + (1.0 - aShort) * outPower;
        outMomentaryMs = aMomentary * outMomentaryMs + (1.0 - aMomentary) * outPower;

        // History clock: one entry every 50 ms of audio.
        limiterGainMin = std::min (limiterGain, limiterGainMin);
        if (++histSamples >= tickSamples)
            writeHistoryEntry (histPosition, (float) rideGainDb);
    }

    measuredSeconds += fed / sampleRate;

    for (int c = nch; c < numChannels; ++c)
        buffer.clear (c, 0, numSamples);

    gainDb.store ((float) rideGainDb);
    outLufs.store (loudnessOf (outShortMs));
}

void LoudnessProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! prepared)
        return;

    juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    const int nch = std::min (numChannels, 2);
    const bool clean = limParam->load() < 0.5f;

    followLimiterMode (clean);

    // The limiter's windows know nothing of the bypassed audio, so they start afresh; the delay
    // line carries on, so the audio in it leaves in time when bypass is released.
    if (! bypassed)
        restartLookahead (false);
    bypassed = true;

    // The meters and the history go on showing what enters and leaves: the input and output
    // loudness of the unprocessed audio, no gain and no limiting. The rider holds its integrator
    // and gain for when bypass is released.
    const double aMomentary = onePoleExact (sampleRate, 0.4);
    const double aShort = onePoleExact (sampleRate, 3.0);
    const int tickSamples = (int) (sampleRate * 0.05);
    const int L = lookaheadSamples;
    std::array<float*, 2> channels { nch > 0 ? buffer.getWritePointer (0) : nullptr, nch > 1 ? buffer.getWritePointer (1) : nullptr };
    std::array<std::vector<float>*, 2> lines { &delayL, &delayR };
    int histPosition = histPos.load (std::memory_order_relaxed);

    for (int i = 0; i < numSamples; ++i)
    {
        float inPower = 0.0f, outPower = 0.0f;
        for (int c = 0; c < nch; ++c)
        {
            const float x = usableInput (channels[(size_t) c][i]);
            const float z = inK[(size_t) c].process (x);
            inPower += z * z;

            float out = x;
            if (clean)
                std::swap (out, (*lines[(size_t) c])[(size_t) lookaheadPos]);
            channels[(size_t) c][i] = out;
            const float zOut = outK[(size_t) c].process (out);
            outPower += zOut * zOut;
        }
        if (clean)
            lookaheadPos = (lookaheadPos + 1) % L;

        inMomentaryMs = aMomentary * inMomentaryMs + (1.0 - aMomentary) * inPower;
        outShortMs = aShort * outShortMs + (1.0 - aShort) * outPower;
        outMomentaryMs = aMomentary * outMomentaryMs + (1.0 - aMomentary) * outPower;

        if (++histSamples >= tickSamples)
            writeHistoryEntry (histPosition, 0.0f);
    }

    for (int c = nch; c < numChannels; ++c)
        buffer.clear (c, 0, numSamples);

    gainDb.store (0.0f);
    outLufs.store (loudnessOf (outShortMs));
}

//==============================================================================
void LoudnessProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // copyState writes every parameter's value into the tree under the tree's own lock.
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

namespace
{
// JUCE's binary envelope (AudioProcessor::copyXmlToBinary): "VC2!", the little-endian length of
// the XML text, the UTF-8 text. Read as getXmlFromBinary reads it, except that text which is not
// valid UTF-8 counts as damaged instead of tripping JUCE's assertion in the decoder, and so does
// text that would hang JUCE's XML parser.
std::unique_ptr<juce::XmlElement> readEnvelope (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;

    if (sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    const int textBytes = std::min (sizeInBytes - 8, length);

    if (! juce::CharPointer_UTF8::isValidString (text, textBytes))
        return {};

    // JUCE's parser loops forever on a processing instruction ("<?...?>") followed by text inside
    // an element. A state this plug-in wrote has none after its XML declaration, so one there is
    // damage.
    const auto xmlText = juce::String::fromUTF8 (text, textBytes);
    const auto afterDeclaration = xmlText.trimStart().startsWith ("<?xml") ? xmlText.fromFirstOccurrenceOf ("?>", false, false) : xmlText;
    if (afterDeclaration.contains ("<?"))
        return {};

    return juce::parseXML (xmlText);
}

// A value tree has no text: text between a saved state's elements is dropped before the tree is
// made (JUCE would drop it too, but asserts).
void dropTextElements (juce::XmlElement& xml)
{
    xml.deleteAllTextElements();
    for (auto* child : xml.getChildIterator())
        dropTextElements (*child);
}

// Saved values that are not finite numbers count as missing (the parameter takes its default);
// finite ones outside the range are brought to its nearer end. The parameters would clamp those
// themselves, but a NaN would pass through their clamping, and JUCE asserts on both.
void keepSavedValuesUsable (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& apvts)
{
    for (auto child : tree)
    {
        auto* parameter = apvts.getParameter (child.getProperty ("id").toString());
        if (parameter == nullptr || ! child.hasProperty ("value"))
            continue;

        const auto value = (double) child.getProperty ("value");
        const auto& range = parameter->getNormalisableRange();

        // Damaged text can hold the attribute more than once: only the first counts.
        while (child.hasProperty ("value"))
            child.removeProperty ("value", nullptr);
        if (std::isfinite (value))
            child.setProperty ("value", juce::jlimit ((double) range.start, (double) range.end, value), nullptr);
    }
}
} // namespace

void LoudnessProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything that is not our envelope around a "KZLoudness" tree is ignored.
    if (auto xml = readEnvelope (data, sizeInBytes))
    {
        if (xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        {
            dropTextElements (*xml);
            auto tree = juce::ValueTree::fromXml (*xml);
            keepSavedValuesUsable (tree, apvts);
            apvts.replaceState (tree);
        }
    }
}

//==============================================================================
// The plug-in window: the control panel over a 30-second history graph, shown at the user's
// saved size.

juce::String LoudnessProcessor::gainText (float dB)
{
    // A cut that decays to nothing can end as -0.0, which reads as no gain all the same.
    if (std::fpclassify (dB) == FP_ZERO)
        dB = 0.0f;
    return (dB >= 0.0f ? "+" : "") + juce::String ((double) dB, 1) + " dB";
}

juce::String LoudnessProcessor::loudnessText (float lufs)
{
    return juce::String ((double) lufs, 1) + " LUFS";
}

namespace
{
// The graph overlaps the panel's bottom rows and draws nothing in them.
constexpr int kGraphOverlap = 4;

// Input and output loudness, target, limiter activity and rider gain over the last 30 s, read
// afresh from the processor at every paint.
class LoudnessGraph : public juce::Component, public juce::Timer
{
public:
    explicit LoudnessGraph (LoudnessProcessor& p) : processor (p) { startTimer (50); }
    ~LoudnessGraph() override { stopTimer(); }

    void paint (juce::Graphics& g) override
    {
        // A repaint of the panel reaches only the rows over it, where the graph draws nothing.
        if (! g.clipRegionIntersects (getLocalBounds().withTrimmedTop (kGraphOverlap)))
            return;

        constexpr int n = LoudnessProcessor::kHistorySize;
        const int pos = ((processor.histPos.load (std::memory_order_relaxed) % n) + n) % n;

        // The rings, oldest entry first.
        for (int k = 0; k < n; ++k)
        {
            const auto at = (size_t) ((pos + k) % n);
            input[(size_t) k] = processor.histIn[at].load (std::memory_order_relaxed);
            output[(size_t) k] = processor.histOut[at].load (std::memory_order_relaxed);
            gain[(size_t) k] = processor.histGain[at].load (std::memory_order_relaxed);
            limit[(size_t) k] = processor.histLimit[at].load (std::memory_order_relaxed);
        }

        GraphPainter::Scene scene;
        scene.history = { input.data(), output.data(), gain.data(), limit.data(), n };
        scene.targetLufs = processor.targetParam->load();
        scene.rangeDb = processor.rangeParam->load();
        scene.gainDb = processor.gainDb.load();
        // Under the graph lies the window's plain background, except in the rows over the panel.
        painter.paintOver (g, kz::kBg, getLocalBounds().withTrimmedTop (kGraphOverlap), (float) getWidth(),
                           (float) getHeight(), scene);
    }

    void timerCallback() override { repaint(); }

private:
    LoudnessProcessor& processor;
    GraphPainter painter;
    std::array<float, LoudnessProcessor::kHistorySize> input {}, output {}, gain {}, limit {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessGraph)
};

// The control panel with the history graph below it; the graph overlaps the panel's bottom
// 4 pixels and lies in front of it.
class LoudnessWindow : public juce::AudioProcessorEditor
{
public:
    LoudnessWindow (LoudnessProcessor& p, std::unique_ptr<kz::Editor> e)
        : AudioProcessorEditor (p), editor (std::move (e)), graph (p)
    {
        addAndMakeVisible (*editor);
        addAndMakeVisible (graph);
        setOpaque (true); // paint() fills the whole window
        setSize (editor->getWidth(), editor->getHeight() + 250);
    }

    // The graph (declared last) goes first, stopping its timer, then the panel.
    ~LoudnessWindow() override = default;

    void paint (juce::Graphics& g) override { g.fillAll (kz::kBg); }

    void resized() override
    {
        editor->setTopLeftPosition (0, 0);
        graph.setBounds (0, editor->getHeight() - kGraphOverlap, getWidth(), 250 + kGraphOverlap);
    }

private:
    std::unique_ptr<kz::Editor> editor;
    LoudnessGraph graph;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessWindow)
};
} // namespace

juce::AudioProcessorEditor* LoudnessProcessor::createEditor()
{
    auto editor = std::make_unique<kz::Editor> (
        *this, apvts, juce::StringArray { "target", "speed", "range", "ceil", "lim" }, "Loudness", "Gain",
        [this] { return gainDb.load(); }, 24.0f, [this] { return gainText (gainDb.load()); });

    // The audio thread reports latency changes; the header reads the copy it publishes.
    editor->latencySource = [this] { return publishedLatency.load(); };

    // The gain bar is two-sided, its half scale following the rider's range.
    editor->mainMeterRange = [this] { return rangeParam->load(); };

    kz::Editor::Meter output;
    output.name = "Output";
    output.value = [this] { return outLufs.load(); };
    output.minValue = -40.0f;
    output.maxValue = -6.0f;
    output.text = [this] { return loudnessText (outLufs.load()); };
    output.marker = [this] { return targetParam->load(); };
    editor->meters.push_back (std::move (output));

    // One more meter column.
    editor->setSize (editor->getWidth() + 76, editor->getHeight());

    return new kz::ScaledEditor (*this, new LoudnessWindow (*this, std::move (editor)));
}
