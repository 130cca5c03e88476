#include "Processor.h"

#include "kit/Editor.h"
#include "kit/Fonts.h"
#include "kit/ScaledEditor.h"
#include "plugin/GraphGeometry.h"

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
                                                             Range (1.0f, 60.0f, 0.1f, 0.5f), 10.0f, labelled ("s")));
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
    for (auto* ring : { &delayL, &delayR, &needRing, &minRing })
        ring->resize ((size_t) L);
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
    std::fill (needRing.begin(), needRing.end(), 1.0f);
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
        const float momentary = loudnessOf (inMomentaryMs);
        float wantedGainDb = 0.0f;
        if (momentary <= -50.0f)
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
        else
        {
            const float rideLoudness = loudnessOf (rideMs);
            if (momentary > rideLoudness - 12.0f)
            {
                holdSamples = 0;
                updateRide (power);
                wantedGainDb = clampToRange (target - loudnessOf (rideMs));
            }
            else if (holdSamples++ < holdLimit)
            {
                wantedGainDb = clampToRange (target - rideLoudness);
            }
            else
            {
                updateRide (power);
                wantedGainDb = clampToRange (target - loudnessOf (rideMs));
            }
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
            needRing[pos] = needed;
            // The minimum over the whole window, scanned with SIMD (a minimum is exact in any order).
            const float windowMin = std::min (1.0f, juce::FloatVectorOperations::findMinimum (needRing.data(), L));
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
            lookaheadPos = (lookaheadPos + 1) % L;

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
// valid UTF-8 counts as damaged instead of tripping JUCE's assertion in the decoder.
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

    return juce::parseXML (juce::String::fromUTF8 (text, textBytes));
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

        if (! std::isfinite (value))
            child.removeProperty ("value", nullptr);
        else if (value < range.start || value > range.end)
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
    if (dB == 0.0f)
        dB = 0.0f;
    return (dB >= 0.0f ? "+" : "") + juce::String ((double) dB, 1) + " dB";
}

juce::String LoudnessProcessor::loudnessText (float lufs)
{
    return juce::String ((double) lufs, 1) + " LUFS";
}

namespace
{
const juce::Colour kLimitRed { 0xFFFF5A5A };

// Input and output loudness, target, limiter activity and rider gain over the last 30 s, read
// afresh from the processor at every paint.
class LoudnessGraph : public juce::Component, public juce::Timer
{
public:
    explicit LoudnessGraph (LoudnessProcessor& p) : processor (p) { startTimer (50); }
    ~LoudnessGraph() override { stopTimer(); }

    void paint (juce::Graphics& g) override
    {
        constexpr int n = LoudnessProcessor::kHistorySize;

        const float target = processor.targetParam->load();
        const float rawRange = processor.rangeParam->load();
        const int pos = ((processor.histPos.load (std::memory_order_relaxed) % n) + n) % n;

        // History entry k, oldest first.
        auto entry = [pos] (const std::array<std::atomic<float>, n>& ring, int k)
        { return ring[(size_t) ((pos + k) % n)].load (std::memory_order_relaxed); };

        const GraphGeometry geo ((float) getWidth(), (float) getHeight());
        const float x0 = geo.x0, xr = geo.xr, pw = geo.plotWidth, lb = geo.loudnessBottom;
        const juce::Rectangle<float> loudnessPlot (x0, 14.0f, pw, geo.plotHeight);
        const juce::Rectangle<float> gainPlot (x0, geo.gainTop, pw, geo.gainHeight);
        const bool hasWidth = xr > x0;

        g.setColour (kz::withAlphaByte (kz::kPanel, 0x99));
        g.fillRoundedRectangle (10.0f, 6.0f, std::max (0.0f, (float) getWidth() - 20.0f),
                                std::max (0.0f, (float) getHeight() - 12.0f), 8.0f);

        const auto plainFont = kz::makeFont (10.5f, false);
        const auto boldFont = kz::makeFont (10.5f, true);
        g.setFont (plainFont);

        // Loudness grid every 6 LU, labelled -42 ... -12.
        for (int i = 1; i <= 6; ++i)
        {
            const float y = lb - geo.plotHeight * (float) i / 7.0f;

            if (hasWidth)
            {
                g.setColour (kz::withAlphaByte (kz::kCream, 0x14));
                g.drawHorizontalLine ((int) y, x0, xr);
            }

            g.setColour (kz::withAlphaByte (kz::kCream, 0x80));
            g.drawText (juce::String (-48 + 6 * i), juce::Rectangle<float> (x0 - 36.0f, y - 7.0f, 30.0f, 14.0f),
                        juce::Justification::centredRight, true);
        }

        // Time grid every 5 s, counted back from now on the right.
        for (int s = 5; s <= 25; s += 5)
        {
            const float x = xr - (float) s * pw / 30.0f;

            // A graph without plot width draws no grid lines at all.
            if (hasWidth && geo.innerBottom > 14.0f)
            {
                g.setColour (kz::withAlphaByte (kz::kCream, 0x12));
                g.drawVerticalLine ((int) x, 14.0f, geo.innerBottom);
            }

            g.setColour (kz::withAlphaByte (kz::kCream, 0x66));
            g.drawText ("-" + juce::String (s) + " s", juce::Rectangle<float> (x - 20.0f, lb + 1.0f, 40.0f, 12.0f),
                        juce::Justification::centred, false);
        }

        {
            juce::Graphics::ScopedSaveState clipped (g);
            g.reduceClipRegion (loudnessPlot.toNearestInt());

            juce::Path input;
            input.startNewSubPath (x0, lb);
            for (int k = 0; k < n; ++k)
                input.lineTo (geo.historyX (k), geo.loudnessY (entry (processor.histIn, k)));
            input.lineTo (xr, lb);
            input.closeSubPath();
            g.setColour (kz::withAlphaByte (kz::kCream, 0x21));
            g.fillPath (input);

            // Entries at or below -90 LUFS (silence, or not yet measured) leave gaps that are
            // bridged by joining their neighbours.
            juce::Path output;
            bool started = false;
            for (int k = 0; k < n; ++k)
            {
                const float v = entry (processor.histOut, k);
                if (! (v > -90.0f))
                    continue;

                const juce::Point<float> p (geo.historyX (k), geo.loudnessY (v));
                if (started)
                    output.lineTo (p);
                else
                    output.startNewSubPath (p);
                started = true;
            }
            g.setColour (kz::kCyan);
            g.strokePath (output, juce::PathStrokeType (1.8f));
        }

        // Target: a dashed line with its value.
        const float yt = geo.loudnessY (target);
        g.setColour (kz::kOrange);
        for (float x = x0; x < xr; x += 9.0f)
            g.fillRect (juce::Rectangle<float> (x, yt - 0.75f, 5.0f, 1.5f));
        g.setFont (boldFont);
        g.drawText ("TARGET " + juce::String ((double) target, 1), juce::Rectangle<float> (xr - 110.0f, yt - 15.0f, 106.0f, 13.0f),
                    juce::Justification::centredRight, false);

        // Limiter activity hangs from the top of the loudness plot, longer for deeper reduction.
        g.setColour (kLimitRed);
        for (int k = 0; k < n; ++k)
        {
            const float r = entry (processor.histLimit, k);
            if (r > 0.2f)
                g.fillRect (juce::Rectangle<float> (geo.historyX (k) - 0.8f, 14.0f, 1.6f,
                                                    std::min (3.0f + 3.0f * r, 0.4f * geo.plotHeight)));
        }

        g.setColour (kz::withAlphaByte (kz::kBg, 0x8C));
        g.fillRoundedRectangle (gainPlot, 4.0f);

        const float range = GraphGeometry::shownRange (rawRange);
        const float scale = GraphGeometry::gainScale (rawRange);
        const float halfHeight = geo.gainHeight * 0.5f;

        {
            juce::Graphics::ScopedSaveState clipped (g);
            g.reduceClipRegion (gainPlot.toNearestInt());

            juce::Path boost, cut;
            boost.startNewSubPath (x0, geo.yC);
            cut.startNewSubPath (x0, geo.yC);
            for (int k = 0; k < n; ++k)
            {
                const float f = GraphGeometry::gainFraction (entry (processor.histGain, k), scale);
                const float x = geo.historyX (k);
                boost.lineTo (x, geo.yC - halfHeight * std::max (f, 0.0f));
                cut.lineTo (x, geo.yC + halfHeight * std::max (-f, 0.0f));
            }
            boost.lineTo (xr, geo.yC);
            cut.lineTo (xr, geo.yC);
            boost.closeSubPath();
            cut.closeSubPath();

            g.setColour (kz::withAlphaByte (kz::kCyan, 0x8C));
            g.fillPath (boost);
            g.setColour (kz::withAlphaByte (kz::kOrange, 0x8C));
            g.fillPath (cut);
        }

        g.setColour (kz::withAlphaByte (kz::kCream, 0x99));
        g.fillRect (juce::Rectangle<float> (x0, geo.yC - 0.5f, pw, 1.0f));

        // Dotted lines at the rider's range, both ways.
        const float yUp = geo.yC - halfHeight * std::min (range / scale, 1.0f);
        const float yDown = geo.yC + halfHeight * std::min (range / scale, 1.0f);
        g.setColour (kz::withAlphaByte (kz::kCream, 0x40));
        for (float y : { yUp, yDown })
            for (float x = x0; x < xr; x += 6.0f)
                g.fillRect (juce::Rectangle<float> (x, y, 2.0f, 1.0f));

        g.setFont (plainFont);
        g.setColour (kz::withAlphaByte (kz::kCream, 0x80));
        const auto rangeText = juce::String (juce::roundToInt (range));
        const std::pair<float, juce::String> gainLabels[] { { yUp, "+" + rangeText }, { geo.yC, "0" }, { yDown, "-" + rangeText } };
        for (const auto& [y, text] : gainLabels)
            g.drawText (text, juce::Rectangle<float> (x0 - 36.0f, y - 7.0f, 30.0f, 14.0f), juce::Justification::centredRight, false);

        g.setFont (boldFont);
        g.setColour (kz::withAlphaByte (kz::kCream, 0x8C));
        g.drawText ("IN", juce::Rectangle<float> (x0 + 6.0f, 16.0f, 30.0f, 13.0f), juce::Justification::centredLeft, false);
        g.setColour (kz::kCyan);
        g.drawText ("OUT", juce::Rectangle<float> (x0 + 30.0f, 16.0f, 40.0f, 13.0f), juce::Justification::centredLeft, false);

        // The live gain sits under the boost area, or over the cut area when cutting.
        const float gain = processor.gainDb.load();
        const bool boosting = gain >= 0.0f;
        g.setColour (boosting ? kz::kCyan : kz::kOrange);
        g.drawText ("GAIN " + LoudnessProcessor::gainText (gain),
                    juce::Rectangle<float> (x0 + 6.0f, boosting ? geo.innerBottom - 17.0f : geo.gainTop + 4.0f, 120.0f, 13.0f),
                    juce::Justification::centredLeft, false);
    }

    void timerCallback() override { repaint(); }

private:
    LoudnessProcessor& processor;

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
        setSize (editor->getWidth(), editor->getHeight() + 250);
    }

    // The graph (declared last) goes first, stopping its timer, then the panel.
    ~LoudnessWindow() override = default;

    void paint (juce::Graphics& g) override { g.fillAll (kz::kBg); }

    void resized() override
    {
        editor->setTopLeftPosition (0, 0);
        graph.setBounds (0, editor->getHeight() - 4, getWidth(), 254);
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
