#include "cli/BroadcastWave.h"

#include "cli/Failure.h"
#include "cli/Paths.h"
#include "cli/WaveChunks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kz::cli
{
namespace
{
// Where the fields lie in a bext chunk's data (EBU Tech 3285).
constexpr size_t kOriginator = 256, kOriginationDate = 320, kOriginationTime = 330, kVersion = 346, kLoudness = 412,
                 kCodingHistory = 602;
constexpr int kLoudnessFields = 5;

void putLittleEndian16 (char* at, std::uint16_t v)
{
    at[0] = (char) (v & 0xff);
    at[1] = (char) (v >> 8);
}
} // namespace

std::string codingHistoryLine (double sampleRate, int channels, int bits)
{
    // The free text (no commas) says what W alone cannot: 32 bits here are floating point.
    char line[160];
    std::snprintf (line, sizeof (line), "A=PCM,F=%ld,W=%d,M=%s,T=%skz-loudness %s\r\n", std::lround (sampleRate), bits,
                   channels == 1 ? "mono" : channels == 2 ? "stereo" : "multichannel", bits == 32 ? "IEEE float;" : "", KZ_VERSION);
    return line;
}

short broadcastLoudnessField (double value)
{
    if (! std::isfinite (value))
        return 0x7FFF;
    return (short) std::clamp (std::lround (value * 100.0), -32768L, 32766L);
}

std::string broadcastChunkFor (const std::string& inputChunk, double sampleRate, int channels, int bits)
{
    std::string chunk (kCodingHistory, '\0');
    std::string history;
    if (! inputChunk.empty())
    {
        // Description ... UMID as IN has them; a short (damaged) chunk keeps what it holds.
        std::copy_n (inputChunk.begin(), std::min (inputChunk.size(), kLoudness), chunk.begin());
        if (inputChunk.size() > kCodingHistory)
            history = inputChunk.substr (kCodingHistory);
        history.erase (std::find (history.begin(), history.end(), '\0'), history.end()); // the padding after the text
        if (! history.empty() && history.back() != '\n')
            history += "\r\n";
    }
    else
    {
        std::memcpy (&chunk[kOriginator], "kz-loudness", 11);
        const std::time_t now = std::time (nullptr);
        std::tm local {};
        localtime_r (&now, &local);
        char date[11], time[9];
        std::strftime (date, sizeof (date), "%Y-%m-%d", &local);
        std::strftime (time, sizeof (time), "%H:%M:%S", &local);
        std::memcpy (&chunk[kOriginationDate], date, 10);
        std::memcpy (&chunk[kOriginationTime], time, 8);
    }

    putLittleEndian16 (&chunk[kVersion], 2);
    for (int i = 0; i < kLoudnessFields; ++i)
        putLittleEndian16 (&chunk[kLoudness + 2 * (size_t) i], 0x7FFF); // until OUT is measured

    chunk += history + codingHistoryLine (sampleRate, channels, bits);
    if (chunk.size() % 2 != 0)
        chunk += '\0'; // an even size, as RIFF chunks are
    return chunk;
}

void writeBroadcastLoudness (const std::filesystem::path& file, const std::string& shownAs, const LoudnessStats& measured)
{
    // The loudness range, like the integrated loudness, only where there was audio to gate.
    const bool gated = std::isfinite (measured.integratedLufs);
    const double values[kLoudnessFields] { measured.integratedLufs, gated ? measured.rangeLu : NAN, measured.truePeakDbtp,
                                           measured.maxMomentaryLufs, measured.maxShortTermLufs };
    char fields[2 * kLoudnessFields];
    for (int i = 0; i < kLoudnessFields; ++i)
        putLittleEndian16 (fields + 2 * i, (std::uint16_t) broadcastLoudnessField (values[i]));

    const auto at = waveChunkBeforeData (file, "bext");
    if (! at)
        throw fileFailure (shownAs, "cannot be written: its broadcast extension could not be completed");
    std::FILE* f = std::fopen (file.c_str(), "r+b");
    const bool written = f != nullptr && std::fseek (f, (long) (*at + (std::int64_t) kLoudness), SEEK_SET) == 0
                         && std::fwrite (fields, 1, sizeof (fields), f) == sizeof (fields);
    if ((f != nullptr && std::fclose (f) != 0) || ! written)
        throw fileFailure (shownAs, "cannot be written: " + systemError());
}
} // namespace kz::cli
