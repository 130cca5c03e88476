#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tag blocks whose order TagLib does not keep, read and written as their bytes: Vorbis comments
// (TagLib keeps their fields in a sorted map), FLAC's metadata blocks around them and MP3's APEv2
// tag (sorted too). Plain functions of bytes, so that they can be fuzzed.
namespace kz::cli
{
// A Vorbis comment (FLAC's VORBIS_COMMENT block, the comment packet of Ogg Vorbis and Opus after
// their magic): the vendor string, the "NAME=value" fields in their order, and what follows them
// (Vorbis's framing bit, Opus's padding or binary data), kept as it is.
struct VorbisComment
{
    std::string vendor;
    std::vector<std::string> fields;
    std::string trailing;
};

// Nothing when the bytes are not a Vorbis comment (lengths past the end, an absurd count).
std::optional<VorbisComment> parseVorbisComment (std::string_view bytes);
std::string renderVorbisComment (const VorbisComment& comment);

// A field's name: the text before '=' (the whole field when it has none).
std::string_view fieldName (std::string_view field);

// A FLAC file's metadata blocks, after any ID3v2 tag in front of "fLaC".
struct FlacBlock
{
    int type = 0; // 0 STREAMINFO, 1 PADDING, 4 VORBIS_COMMENT, 6 PICTURE, ...
    std::string data;
};

struct FlacMetadata
{
    std::uint64_t start = 0; // where "fLaC" begins
    std::uint64_t end = 0;   // where the audio frames begin: the metadata's region is start ... end
    std::vector<FlacBlock> blocks;
};

// The metadata of a FLAC file from its first bytes: the blocks, or how many bytes it needs when
// given too few (needMore), or nothing when the bytes are no FLAC file or damaged.
struct FlacParse
{
    std::optional<FlacMetadata> metadata;
    std::uint64_t needMore = 0;
};
FlacParse parseFlacMetadata (std::string_view head);

// The region start ... end holding these blocks ("fLaC", each block's header, the last one marked
// last); a block longer than FLAC's 16 MB limit is refused (nothing).
std::optional<std::string> renderFlacMetadata (const std::vector<FlacBlock>& blocks);

// The blocks laid out again to fill exactly `size` bytes of region where they can: PADDING blocks
// merged into one at the end, sized to what the others leave (at least 4 bytes of header). Where
// they cannot fit, they are given `growBy` bytes of padding instead (the file then grows).
std::vector<FlacBlock> withPaddingFor (std::vector<FlacBlock> blocks, std::uint64_t size, std::uint32_t growBy);

// An APEv2 (or APEv1) tag at the end of an MP3, before any ID3v1 tag: where it lies in the file
// and its items, each kept as its bytes in their order.
struct ApeTag
{
    std::uint64_t start = 0, end = 0; // the tag's bytes in the file, header (when it has one) to footer
    std::uint32_t version = 2000;
    std::uint32_t flags = 0;
    bool hasHeader = false;
    struct Item
    {
        std::string key;
        std::string bytes; // the whole item: size, flags, key, NUL and value
    };
    std::vector<Item> items;
};

// The APE tag in a file's tail (its last bytes, tailStart being where they begin in the file), or
// nothing when the tail ends in none (a damaged one included).
std::optional<ApeTag> findApeTag (std::string_view tail, std::uint64_t tailStart);

// The tag's bytes with these items (header and footer sized to them); empty for no items.
std::string renderApeTag (const ApeTag& tag);
} // namespace kz::cli
