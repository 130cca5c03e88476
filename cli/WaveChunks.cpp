#include "cli/WaveChunks.h"

#include "cli/Failure.h"
#include "cli/Paths.h"

#include <cstdio>
#include <cstring>

namespace kz::cli
{
namespace
{
std::uint64_t littleEndian (const unsigned char* at, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | at[i];
    return v;
}

void putLittleEndian (unsigned char* at, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i, v >>= 8)
        at[i] = (unsigned char) (v & 0xff);
}

void putBigEndian (unsigned char* at, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        at[i] = (unsigned char) (v & 0xff);
}

// Calls found (id, offset of the chunk's header, data size) for each chunk up to the data chunk
// (included) until it returns true.
template <typename Found>
void walkChunks (std::FILE* f, Found&& found)
{
    unsigned char header[12];
    if (std::fseek (f, 0, SEEK_SET) != 0 || std::fread (header, 1, 12, f) != 12)
        return;
    for (long at = 12;;)
    {
        unsigned char chunk[8];
        if (std::fseek (f, at, SEEK_SET) != 0 || std::fread (chunk, 1, 8, f) != 8)
            return;
        const auto size = (std::uint32_t) littleEndian (chunk + 4, 4);
        const std::string id ((const char*) chunk, 4);
        if (found (id, at, size) || id == "data")
            return;
        at += 8 + (long) size + (long) (size & 1);
    }
}
} // namespace

std::optional<std::int64_t> waveChunkBeforeData (const std::filesystem::path& file, const std::string& wanted)
{
    std::optional<std::int64_t> offset;
    if (std::FILE* f = std::fopen (file.c_str(), "rb"))
    {
        walkChunks (f,
                    [&] (const std::string& id, long at, std::uint32_t)
                    {
                        if (id == wanted)
                            offset = at + 8;
                        return offset.has_value();
                    });
        std::fclose (f);
    }
    return offset;
}

void appendChunks (const std::filesystem::path& file, const std::string& shownAs, const std::vector<HeaderChunk>& chunks)
{
    if (chunks.empty())
        return;
    const auto fail = [&] { throw fileFailure (shownAs, "cannot be written: " + systemError()); };
    std::FILE* f = std::fopen (file.c_str(), "r+b");
    if (f == nullptr)
        fail();
    bool ok = std::fseek (f, 0, SEEK_END) == 0;
    long end = std::ftell (f);
    if (ok && end % 2 != 0)
    {
        ok = std::fputc (0, f) != EOF; // the pad byte after an odd-sized data chunk
        ++end;
    }
    unsigned char header[12];
    ok = ok && std::fseek (f, 0, SEEK_SET) == 0 && std::fread (header, 1, 12, f) == 12 && std::fseek (f, end, SEEK_SET) == 0;
    const bool aiff = std::memcmp (header, "FORM", 4) == 0; // IFF: sizes big-endian

    std::uint64_t added = 0;
    for (const auto& c : chunks)
    {
        unsigned char chunkHeader[8];
        std::memcpy (chunkHeader, c.id.data(), 4);
        (aiff ? putBigEndian : putLittleEndian) (chunkHeader + 4, c.data.size(), 4);
        ok = ok && std::fwrite (chunkHeader, 1, 8, f) == 8 && std::fwrite (c.data.data(), 1, c.data.size(), f) == c.data.size();
        if (c.data.size() % 2 != 0)
            ok = ok && std::fputc (0, f) != EOF;
        added += 8 + c.data.size() + c.data.size() % 2;
    }

    // The RIFF or FORM size; an RF64 file keeps its sizes in its ds64 chunk.
    if (ok && (aiff || std::memcmp (header, "RIFF", 4) == 0))
    {
        (aiff ? putBigEndian : putLittleEndian) (header + 4, (std::uint64_t) (end + (long) added) - 8, 4);
        ok = std::fseek (f, 4, SEEK_SET) == 0 && std::fwrite (header + 4, 1, 4, f) == 4;
    }
    else if (ok)
    {
        long ds64 = -1;
        walkChunks (f,
                    [&] (const std::string& id, long at, std::uint32_t)
                    {
                        if (id == "ds64")
                            ds64 = at + 8;
                        return ds64 >= 0;
                    });
        unsigned char riffSize[8];
        ok = ds64 >= 0 && std::fseek (f, ds64, SEEK_SET) == 0 && std::fread (riffSize, 1, 8, f) == 8;
        putLittleEndian (riffSize, (std::uint64_t) (end + (long) added) - 8, 8);
        ok = ok && std::fseek (f, ds64, SEEK_SET) == 0 && std::fwrite (riffSize, 1, 8, f) == 8;
    }
    if (std::fclose (f) != 0 || ! ok)
        fail();
}
} // namespace kz::cli
