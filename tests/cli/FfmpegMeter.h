#pragma once

// ffmpeg's EBU R128 meter (the ebur128 filter with peak=true) on a file, as a delivery is checked
// with it: its integrated loudness and true peak, read from the filter's metadata at full precision
// (its summary prints one decimal). ffmpeg is a test dependency (the Debian package ffmpeg, which
// make deps installs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace kz::test
{
struct FfmpegReading
{
    bool read = false;
    double integratedLufs = -HUGE_VAL;
    double truePeakDbtp = -HUGE_VAL; // the largest over the channels
};

inline FfmpegReading ffmpegMeasures (const std::filesystem::path& file)
{
    FfmpegReading r;
    const auto printed = file.string() + ".ebur128.txt";
    const std::string command = "ffmpeg -nostdin -hide_banner -nostats -v error -i '" + file.string()
                                + "' -af \"ebur128=peak=true:metadata=1,ametadata=mode=print:file='" + printed + "'\" -f null - 2>&1";
    if (std::system (command.c_str()) != 0)
    {
        ADD_FAILURE() << "ffmpeg cannot measure " << file << " (install the Debian package ffmpeg; make deps installs it)";
        return r;
    }
    std::ifstream in (printed);
    const std::regex peak (R"(^lavfi\.r128\.true_peaks_ch\d+=([-+0-9.eE]+|-?inf))"), integrated (R"(^lavfi\.r128\.I=([-+0-9.eE]+|-?inf))");
    double largest = 0.0;
    for (std::string line; std::getline (in, line);)
    {
        std::smatch m;
        if (std::regex_search (line, m, peak))
            largest = std::max (largest, std::stod (m[1]));
        else if (std::regex_search (line, m, integrated))
            r.integratedLufs = std::stod (m[1]); // the last is the whole file's
    }
    std::filesystem::remove (printed);
    r.read = true;
    r.truePeakDbtp = largest > 0.0 ? 20.0 * std::log10 (largest) : -HUGE_VAL;
    return r;
}
} // namespace kz::test
