// Tag blocks as their bytes: Vorbis comments, FLAC metadata blocks, APEv2 tags.
#include "cli/TagBlocks.h"

#include <algorithm>

namespace kz::cli
{
namespace
{
// Turns three kinds of tag data into structures and back: Vorbis comments, FLAC's metadata blocks
// and APEv2 tags. Integers are put together byte by byte, so the host's byte order and alignment
// do not matter, but these helpers check no bounds: the parsers test the remaining length before
// calling them. Malformed data yields an empty result instead of a partial one. FLAC parsing can
// also ask for a longer head, and then starts again from the first byte. withPaddingFor() settles
// the block list's size before renderFlacMetadata() writes it.
std::uint32_t littleEndian32 (std::string_view b, size_t at)
{
    return (std::uint32_t) (unsigned char) b[at] | (std::uint32_t) (unsigned char) b[at + 1] << 8
           | (std::uint32_t) (unsigned char) b[at + 2] << 16 | (std::uint32_t) (unsigned char) b[at + 3] << 24;
}

void appendLittleEndian32 (std::string& into, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        into.push_back ((char) ((v >> shift) & 0xff));
}

std::uint32_t bigEndian24 (std::string_view b, size_t at)
{
    return (std::uint32_t) (unsigned char) b[at] << 16 | (std::uint32_t) (unsigned char) b[at + 1] << 8 | (std::uint32_t) (unsigned char) b[at + 2];
}

// The most that a block header's 24-bit length can express.
constexpr std::uint32_t kFlacLargestBlock = 0xFFFFFF;
constexpr int kFlacPadding = 1;
constexpr size_t kApeFooter = 32, kId3v1 = 128;
constexpr std::uint32_t kApeHasHeader = 1u << 31, kApeIsHeader = 1u << 29;
} // namespace

std::optional<VorbisComment> parseVorbisComment (std::string_view b)
{
    VorbisComment c;
    size_t at = 0;
    const auto take = [&] (std::string& into) -> bool
    {
        // at never passes the end of b, so the subtraction cannot wrap. Lengths from the data are
        // compared with what remains, not added to at first.
        if (b.size() - at < 4)
            return false;
        const std::uint32_t length = littleEndian32 (b, at);
        at += 4;
        if (b.size() - at < length)
            return false;
        into.assign (b.substr (at, length));
        at += length;
        return true;
    };
    if (! take (c.vendor) || b.size() - at < 4)
        return std::nullopt;
    const std::uint32_t count = littleEndian32 (b, at);
    at += 4;
    // Each field needs at least its 4-byte length, so 40 remaining bytes allow at most 10 fields.
    // This bounds the resize below before a corrupt count can ask for a huge allocation.
    if (count > (b.size() - at) / 4)
        return std::nullopt;
    c.fields.resize (count);
    for (auto& field : c.fields)
        if (! take (field))
            return std::nullopt;
    // Whatever follows the last field is kept as it is, and renderVorbisComment() puts it back at
    // the end.
    c.trailing.assign (b.substr (at));
    return c;
}

std::string renderVorbisComment (const VorbisComment& c)
{
    std::string b;
    appendLittleEndian32 (b, (std::uint32_t) c.vendor.size());
    b += c.vendor;
    appendLittleEndian32 (b, (std::uint32_t) c.fields.size());
    for (const auto& field : c.fields)
    {
        appendLittleEndian32 (b, (std::uint32_t) field.size());
        b += field;
    }
    return b + c.trailing;
}

// Without an '=' find() gives npos, and the minimum turns that into the whole field: "TITLE=x"
// gives "TITLE", and so does "TITLE".
std::string_view fieldName (std::string_view field) { return field.substr (0, std::min (field.find ('='), field.size())); }

//==============================================================================
FlacParse parseFlacMetadata (std::string_view head)
{
    FlacParse result;
    // The count is the total wanted from the start of head, not the bytes to add. A result with
    // neither needMore set here nor metadata means the data was not accepted as FLAC.
    const auto needs = [&] (std::uint64_t bytes)
    {
        result.needMore = bytes;
        return result;
    };
    // An ID3v2 tag some writers put in front: its size is syncsafe (7 bits a byte), a footer after it.
    std::uint64_t at = 0;
    if (head.size() < 10)
        return needs (10);
    if (head.substr (0, 3) == "ID3")
    {
        std::uint64_t size = 0;
        for (size_t i = 6; i < 10; ++i)
        {
            if (((unsigned char) head[i] & 0x80) != 0)
                return result;
            // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the FLAC marker is looked for at
            // 267, or at 277 when the flag for a footer is set.
            size = size << 7 | ((unsigned char) head[i] & 0x7f);
        }
        at = 10 + size + (((unsigned char) head[5] & 0x10) != 0 ? 10 : 0);
    }
    if (head.size() < at + 4)
        return needs (at + 4);
    if (head.substr (at, 4) != "fLaC")
        return result;

    FlacMetadata m;
    m.start = at;
    at += 4;
    for (bool last = false; ! last;)
    {
        if (head.size() < at + 4)
            return needs (at + 4);
        const auto flag = (unsigned char) head[at];
        last = (flag & 0x80) != 0;
        const int type = flag & 0x7f;
        const std::uint64_t length = bigEndian24 (head, (size_t) at + 1);
        // STREAMINFO comes first and alone has its fixed length; 127 is no block.
        if (type == 127 || (m.blocks.empty() != (type == 0)) || (type == 0 && length != 34))
            return result;
        at += 4;
        if (head.size() < at + length)
            return needs (at + length);
        m.blocks.push_back ({ type, std::string (head.substr (at, length)) });
        at += length;
    }
    m.end = at;
    result.metadata = std::move (m);
    return result;
}

std::optional<std::string> renderFlacMetadata (const std::vector<FlacBlock>& blocks)
{
    std::string b = "fLaC";
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const auto& block = blocks[i];
        if (block.data.size() > kFlacLargestBlock)
            return std::nullopt;
        const auto length = (std::uint32_t) block.data.size();
        // The top bit marks the last block and is worked out from the position here, so blocks can
        // be added, removed or reordered without keeping a flag in them.
        b.push_back ((char) ((i + 1 == blocks.size() ? 0x80 : 0) | (block.type & 0x7f)));
        b.push_back ((char) (length >> 16));
        b.push_back ((char) ((length >> 8) & 0xff));
        b.push_back ((char) (length & 0xff));
        b += block.data;
    }
    return b;
}

std::vector<FlacBlock> withPaddingFor (std::vector<FlacBlock> blocks, std::uint64_t size, std::uint32_t growBy)
{
    // Existing padding is dropped wherever it stood, so its space counts as free and at most one
    // padding block, at the end, remains.
    blocks.erase (std::remove_if (blocks.begin(), blocks.end(), [] (const FlacBlock& b) { return b.type == kFlacPadding; }), blocks.end());
    // Counts as renderFlacMetadata() writes: 4 bytes for the marker, then a 4-byte header for each
    // block besides its data.
    std::uint64_t used = 4;
    for (const auto& b : blocks)
        used += 4 + b.data.size();
    if (used == size)
        return blocks;
    // Padding needs its own 4-byte header. For size 1000 and 900 used, 96 bytes of padding fill it
    // exactly; with 998 used the header no longer fits, so the metadata outgrows size and gets
    // growBy bytes of padding for later edits.
    const std::uint64_t padding = used + 4 <= size ? size - used - 4 : growBy;
    blocks.push_back ({ kFlacPadding, std::string ((size_t) std::min<std::uint64_t> (padding, kFlacLargestBlock), '\0') });
    return blocks;
}

//==============================================================================
std::optional<ApeTag> findApeTag (std::string_view tail, std::uint64_t tailStart)
{
    // The footer ends the file, or comes just before an ID3v1 tag.
    size_t footer = std::string_view::npos;
    for (const size_t after : { (size_t) 0, kId3v1 })
    {
        if (tail.size() < kApeFooter + after)
            continue;
        if (after > 0 && tail.substr (tail.size() - kId3v1, 3) != "TAG")
            continue;
        const size_t at = tail.size() - after - kApeFooter;
        if (tail.substr (at, 8) == "APETAGEX")
        {
            footer = at;
            break;
        }
    }
    if (footer == std::string_view::npos)
        return std::nullopt;

    ApeTag tag;
    tag.version = littleEndian32 (tail, footer + 8);
    const std::uint32_t size = littleEndian32 (tail, footer + 12); // items and footer
    const std::uint32_t count = littleEndian32 (tail, footer + 16);
    tag.flags = littleEndian32 (tail, footer + 20);
    tag.hasHeader = (tag.flags & kApeHasHeader) != 0;
    const size_t footerEnd = footer + kApeFooter;
    // The stored size covers items and footer but not the header, so a tag with a header needs 32
    // more bytes within tail. A tag that begins before tail is refused too.
    if (size < kApeFooter || size > footerEnd || (tag.hasHeader && size + kApeFooter > footerEnd))
        return std::nullopt;
    // With the footer at 300 and a size of 132, footerEnd is 332 and the items start at 200; a
    // header puts the tag's start at 168, plus tailStart.
    const size_t itemsStart = footerEnd - size;
    tag.start = tailStart + itemsStart - (tag.hasHeader ? kApeFooter : 0);
    tag.end = tailStart + footerEnd;
    if (tag.hasHeader && tail.substr (itemsStart - kApeFooter, 8) != "APETAGEX")
        return std::nullopt;

    size_t at = itemsStart;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // The smallest remainder worth reading: 4 bytes of value size, 4 of flags and the key's
        // terminator. at never passes footer, so the subtraction cannot wrap.
        if (footer - at < 9)
            return std::nullopt;
        const std::uint32_t valueSize = littleEndian32 (tail, at);
        const size_t keyStart = at + 8;
        const size_t keyEnd = tail.find ('\0', keyStart);
        if (keyEnd == std::string_view::npos || keyEnd >= footer || keyEnd == keyStart || footer - keyEnd - 1 < valueSize)
            return std::nullopt;
        const size_t itemEnd = keyEnd + 1 + valueSize;
        // The item's bytes are kept whole, with sizes, flags and key, so renderApeTag() can write
        // them back unchanged, binary values included.
        tag.items.push_back ({ std::string (tail.substr (keyStart, keyEnd - keyStart)), std::string (tail.substr (at, itemEnd - at)) });
        at = itemEnd;
    }
    // The items must end exactly at the footer; otherwise the count and the size disagree.
    if (at != footer)
        return std::nullopt;
    return tag;
}

std::string renderApeTag (const ApeTag& tag)
{
    // Without items nothing is written, not even a bare header and footer.
    if (tag.items.empty())
        return {};
    std::string items;
    for (const auto& item : tag.items)
        items += item.bytes;
    const auto part = [&] (bool header)
    {
        std::string b = "APETAGEX";
        appendLittleEndian32 (b, tag.version);
        // As in findApeTag(), the size leaves out the header, and header and footer carry the same
        // number.
        appendLittleEndian32 (b, (std::uint32_t) (items.size() + kApeFooter));
        appendLittleEndian32 (b, (std::uint32_t) tag.items.size());
        // The two differ only in the bit that marks the header; the tag's other flags pass
        // through.
        appendLittleEndian32 (b, (tag.flags & ~kApeIsHeader) | (header ? kApeIsHeader : 0));
        b += std::string (8, '\0');
        return b;
    };
    std::string b = tag.hasHeader ? part (true) : std::string();
    b += items;
    b += part (false);
    return b;
}
} // namespace kz::cli
