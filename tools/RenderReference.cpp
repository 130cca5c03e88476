// Renders raw audio through the loudness engine in this process, with the settings the plug-in's
// parameters would hold: the reference that the host-level tests compare the plug-in binaries
// against.
//
//   kz_render_reference <in.raw> <out.raw> <channels> <sample rate> <block sizes> [id=text ...]
//
// in.raw and out.raw hold 32-bit floats, channel after channel (all of channel 0, then channel 1).
// <block sizes> is a comma-separated list used in turn, over and over ("1", "512", "1,17,4096").
// Each id=text sets a parameter from its text, as a host would ("lim=Zero Latency").

#include "plugin/Engine.h"
#include "plugin/Parameters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
int fail (const juce::String& message)
{
    std::fprintf (stderr, "kz_render_reference: %s\n", message.toRawUTF8());
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 6)
        return fail ("usage: <in.raw> <out.raw> <channels> <sample rate> <block sizes> [id=text ...]");

    const juce::File inFile (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::File outFile (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));
    const int channels = std::atoi (argv[3]);
    const double sampleRate = std::atof (argv[4]);

    std::vector<int> blockSizes;
    for (const auto& s : juce::StringArray::fromTokens (argv[5], ",", {}))
        if (s.getIntValue() > 0)
            blockSizes.push_back (s.getIntValue());

    if ((channels != 1 && channels != 2) || sampleRate <= 0.0 || blockSizes.empty())
        return fail ("bad channels, sample rate or block sizes");

    juce::MemoryBlock input;
    if (! inFile.loadFileAsData (input) || input.getSize() % (sizeof (float) * (size_t) channels) != 0)
        return fail ("cannot read " + inFile.getFullPathName());
    const int numSamples = (int) (input.getSize() / sizeof (float) / (size_t) channels);

    // Raw parameter values, as the plug-in's parameters start and as a host's texts set them.
    float values[] = { -16.0f, 10.0f, 12.0f, -1.0f, 0.0f };
    const char* const ids[] = { "target", "speed", "range", "ceil", "lim" };
    for (int k = 0; k < 5; ++k)
        values[k] = *kz::parameterValueFor (ids[k], values[k]);

    for (int a = 6; a < argc; ++a)
    {
        const juce::String setting (argv[a]);
        const auto id = setting.upToFirstOccurrenceOf ("=", false, false);
        const auto at = std::find_if (std::begin (ids), std::end (ids), [&] (const char* known) { return id == known; });
        const auto value = kz::parameterValueForText (id, setting.fromFirstOccurrenceOf ("=", false, false));
        if (at == std::end (ids) || ! value)
            return fail ("unknown parameter in " + setting);
        values[at - std::begin (ids)] = *value;
    }

    kz::SettingsReader reader;
    const auto settings = reader.read (values[0], values[1], values[2], values[3], values[4]);
    kz::Engine engine;
    engine.prepare (sampleRate, settings);

    const auto* in = static_cast<const float*> (input.getData());
    std::vector<float> out ((size_t) numSamples * (size_t) channels);
    juce::AudioBuffer<float> buffer;

    for (int done = 0, b = 0; done < numSamples; ++b)
    {
        const int n = std::min (blockSizes[(size_t) b % blockSizes.size()], numSamples - done);
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, in + (size_t) c * (size_t) numSamples + (size_t) done, n);
        engine.process (buffer.getArrayOfWritePointers(), channels, n, settings, false);
        for (int c = 0; c < channels; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n,
                       out.begin() + (std::ptrdiff_t) ((size_t) c * (size_t) numSamples + (size_t) done));
        done += n;
    }

    if (! outFile.replaceWithData (out.data(), out.size() * sizeof (float)))
        return fail ("cannot write " + outFile.getFullPathName());
    return 0;
}
