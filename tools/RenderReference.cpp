// Renders raw audio through the loudness engine in this process, with the settings the plug-in's
// parameters would hold: the reference that the host-level tests compare the plug-in binaries
// against.
//
//   kz_render_reference <in.raw> <out.raw> <channels> <sample rate> <block sizes> [id=text ...]
//
// in.raw and out.raw hold 32-bit floats, channel after channel (all of channel 0, then channel 1).
// <block sizes> is a comma-separated list used in turn, over and over ("1", "512", "1,17,4096").
// Each id=text sets a parameter from its text, as a host would ("lim=Zero Latency", "target=-20").

#include "engine/Engine.h"
#include "engine/Parameters.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
int fail (const std::string& message)
{
    std::fprintf (stderr, "kz_render_reference: %s\n", message.c_str());
    return 1;
}

// The plain value a parameter's text stands for: a choice's index, or a number.
std::optional<float> plainValueOf (const kz::ParameterInfo& p, const std::string& text)
{
    if (p.isChoice())
    {
        const auto at = std::find (p.texts.begin(), p.texts.end(), text);
        return at == p.texts.end() ? std::nullopt : std::optional<float> ((float) (at - p.texts.begin()));
    }
    char* end = nullptr;
    const float v = std::strtof (text.c_str(), &end);
    return end == text.c_str() ? std::nullopt : std::optional<float> (v);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 6)
        return fail ("usage: <in.raw> <out.raw> <channels> <sample rate> <block sizes> [id=text ...]");

    const std::string inPath = argv[1], outPath = argv[2];
    const int channels = std::atoi (argv[3]);
    const double sampleRate = std::atof (argv[4]);

    std::vector<int> blockSizes;
    std::istringstream sizes (argv[5]);
    for (std::string s; std::getline (sizes, s, ',');)
        if (std::atoi (s.c_str()) > 0)
            blockSizes.push_back (std::atoi (s.c_str()));

    if ((channels != 1 && channels != 2) || sampleRate <= 0.0 || blockSizes.empty())
        return fail ("bad channels, sample rate or block sizes");

    std::ifstream inFile (inPath, std::ios::binary);
    const std::vector<char> bytes ((std::istreambuf_iterator<char> (inFile)), std::istreambuf_iterator<char>());
    if (! inFile.good() && ! inFile.eof())
        return fail ("cannot read " + inPath);
    if (bytes.size() % (sizeof (float) * (size_t) channels) != 0)
        return fail ("cannot read " + inPath + ": not whole frames of 32-bit floats");
    std::vector<float> input (bytes.size() / sizeof (float));
    std::copy (bytes.begin(), bytes.end(), reinterpret_cast<char*> (input.data()));
    const auto numSamples = input.size() / (size_t) channels;

    // Raw parameter values, as the plug-in's parameters start and as a host's texts set them.
    std::array<float, kz::kParameters.size()> values {};
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = kz::kParameters[k].heldValue (kz::kParameters[k].defaultValue);

    for (int a = 6; a < argc; ++a)
    {
        const std::string setting (argv[a]);
        const auto equals = setting.find ('=');
        const auto* parameter = kz::findParameter (setting.substr (0, equals));
        const auto value = parameter != nullptr && equals != std::string::npos ? plainValueOf (*parameter, setting.substr (equals + 1))
                                                                               : std::nullopt;
        if (! value)
            return fail ("unknown parameter or value in " + setting);
        values[(size_t) (parameter - kz::kParameters.data())] = parameter->heldValue (*value);
    }

    kz::SettingsReader reader;
    const auto settings = reader.read (values[kz::kTarget], values[kz::kSpeed], values[kz::kRange], values[kz::kCeiling],
                                       values[kz::kLimiter]);
    kz::Engine engine;
    engine.prepare (sampleRate, settings);

    std::vector<float> out (input.size());
    std::vector<std::vector<float>> block ((size_t) channels);
    std::vector<float*> pointers ((size_t) channels);

    for (size_t done = 0, b = 0; done < numSamples; ++b)
    {
        const auto n = std::min ((size_t) blockSizes[b % blockSizes.size()], numSamples - done);
        for (size_t c = 0; c < (size_t) channels; ++c)
        {
            const auto* from = input.data() + c * numSamples + done;
            block[c].assign (from, from + n);
            pointers[c] = block[c].data();
        }
        engine.process (pointers.data(), channels, (int) n, settings, false);
        for (size_t c = 0; c < (size_t) channels; ++c)
            std::copy (block[c].begin(), block[c].end(), out.begin() + (std::ptrdiff_t) (c * numSamples + done));
        done += n;
    }

    std::ofstream outFile (outPath, std::ios::binary | std::ios::trunc);
    outFile.write (reinterpret_cast<const char*> (out.data()), (std::streamsize) (out.size() * sizeof (float)));
    outFile.close();
    if (! outFile)
        return fail ("cannot write " + outPath);
    return 0;
}
