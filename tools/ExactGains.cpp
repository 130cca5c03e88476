// The leveller's bound for its benchmark: IN rendered with an exact gain over each span, given as
// lines "start end gain" (seconds, seconds, dB), stepping at the spans' edges (held before the first
// and after the last), through the same engine pass and ceiling limiter as kz-loudness render
// --mode level, into OUT (32-bit float WAV, under a temporary name until complete).
//
//   kz_exact_gains IN OUT GAINS [--true-peak]
#include "cli/AudioFiles.h"
#include "cli/EnginePass.h"
#include "cli/OutputFormat.h"
#include "cli/Paths.h"
#include "cli/Render.h"
#include "cli/SafeOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

kz::GainCurve gainsFrom (const fs::path& file, double rate)
{
    std::ifstream in (file);
    if (! in)
        throw std::runtime_error ("cannot read " + file.string());
    std::vector<kz::GainCurve::Point> points;
    double start = 0.0, end = 0.0, dB = 0.0;
    while (in >> start >> end >> dB)
    {
        points.push_back ({ (std::int64_t) std::llround (start * rate), (float) dB });
        points.push_back ({ (std::int64_t) std::llround (end * rate), (float) dB });
    }
    std::stable_sort (points.begin(), points.end(), [] (const auto& x, const auto& y) { return x.frame < y.frame; });
    return kz::GainCurve (points);
}
} // namespace

int main (int argc, char** argv)
{
    const bool truePeak = argc == 5 && std::string (argv[4]) == "--true-peak";
    if (argc != 4 && ! truePeak)
    {
        std::fprintf (stderr, "usage: kz_exact_gains IN OUT GAINS [--true-peak]\n");
        return 2;
    }
    kz::cli::installSignalCleanup();
    try
    {
        const fs::path in = argv[1], out = fs::absolute (argv[2]);
        kz::cli::InputAudio input (in);
        kz::cli::checkOutputFor (in, out, 32);
        const auto curve = gainsFrom (argv[3], input.sampleRate());

        kz::cli::Settings settings;
        settings.truePeak = truePeak;
        kz::cli::TempFile temp (out);
        kz::cli::OutputAudio output (temp.file(), kz::cli::shownName (out), kz::cli::outputFormatFor (out, 32), input.sampleRate(),
                                     input.channels(), input.metadata());
        const kz::cli::PassSinks sinks { {}, { [&output] (const kz::cli::AudioBuffer& block, int start, int n) { output.write (block, start, n); } } };
        kz::cli::renderPass (input, settings, settings.targetLufs, 0.0, sinks, {}, 1, &curve);
        output.finish();
        temp.commit();
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "kz_exact_gains: %s\n", e.what());
        return 1;
    }
}
