// Arbitrary bytes as each tag block kz-loudness reads as bytes (a Vorbis comment, the head of a
// FLAC file, the tail of an MP3 with an APEv2 tag): reading must never go past the bytes, and what
// is read must render back to bytes that read the same. Built with libFuzzer in the sanitizer
// build (make sanitize); elsewhere PlainReplayMain.cpp runs the same check on the seed corpus.
#include "cli/TagBlocks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{
void require (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "tag blocks fuzzer: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace kz::cli;
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);

    if (const auto comment = parseVorbisComment (bytes))
    {
        const auto again = parseVorbisComment (renderVorbisComment (*comment));
        require (again && again->vendor == comment->vendor && again->fields == comment->fields && again->trailing == comment->trailing,
                 "a Vorbis comment renders back as read");
        for (const auto& field : comment->fields)
            require (fieldName (field).size() <= field.size(), "a field's name lies in it");
    }

    const auto flac = parseFlacMetadata (bytes);
    if (flac.metadata)
    {
        require (flac.metadata->end <= size && flac.metadata->start < flac.metadata->end, "FLAC metadata lies in the bytes");
        const auto region = renderFlacMetadata (flac.metadata->blocks);
        require (region && region->size() == flac.metadata->end - flac.metadata->start, "FLAC metadata renders to its size");
        const auto again = parseFlacMetadata (*region);
        require (again.metadata && again.metadata->blocks.size() == flac.metadata->blocks.size(), "FLAC metadata renders back as read");
        for (const std::uint64_t room : { (std::uint64_t) region->size(), (std::uint64_t) region->size() + 3, (std::uint64_t) region->size() + 100 })
        {
            const auto laidOut = renderFlacMetadata (withPaddingFor (flac.metadata->blocks, room, 64));
            require (laidOut && parseFlacMetadata (*laidOut).metadata, "FLAC metadata laid out with padding reads back");
        }
    }
    else
        require (flac.needMore == 0 || flac.needMore > size, "more bytes are asked for only when too few were given");

    if (const auto ape = findApeTag (bytes, 1000))
    {
        require (ape->start >= 1000 && ape->end <= 1000 + size && ape->start < ape->end, "an APE tag lies in the bytes");
        const auto rendered = renderApeTag (*ape);
        const auto again = findApeTag (rendered, 0);
        require (ape->items.empty() ? rendered.empty() : again && again->items.size() == ape->items.size(), "an APE tag renders back as read");
    }
    return 0;
}
