#include "lv2/SavedState.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kz::lv2
{
SavedValues noSavedValues() noexcept
{
    SavedValues values;
    values.fill (std::numeric_limits<float>::quiet_NaN());
    return values;
}

float usableSavedValue (ParameterIndex index, float value) noexcept
{
    if (! std::isfinite (value))
        return std::numeric_limits<float>::quiet_NaN();
    return std::clamp (value, kParameters[index].lowest, kParameters[index].highest);
}

//==============================================================================
std::optional<std::string> decodeJuceBase64 (std::string_view text)
{
    // JUCE's alphabet is ".ABC...XYZabc...xyz0123456789+"; its decoder looks a character up from
    // '+' on and reads anything else within the table as 0 and anything beyond it not at all.
    static constexpr signed char table[] = {
        63, 0,  0,  0,  0,  53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  4,
        5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 0,  0,  0,  0,
        0,  0,  27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
        51, 52,
    };

    const auto dot = text.find ('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;

    // The byte count. A state of this plug-in is well under a kilobyte; more than a megabyte is
    // damage, and is not allocated.
    std::size_t bytes = 0;
    const auto count = std::from_chars (text.data(), text.data() + dot, bytes);
    if (count.ec != std::errc() || count.ptr != text.data() + dot || bytes > (1u << 20))
        return std::nullopt;

    std::string out (bytes, '\0');
    std::size_t bit = 0;
    for (const char ch : text.substr (dot + 1))
    {
        if (ch == '\0')
            break;
        const int at = (unsigned char) ch - 43;
        if (at < 0 || at >= (int) sizeof (table))
            continue;
        const auto sixBits = (unsigned) table[at];
        for (int b = 0; b < 6; ++b, ++bit)
            if (bit / 8 < bytes && (sixBits >> b & 1u) != 0)
                out[bit / 8] = (char) ((unsigned char) out[bit / 8] | (1u << (bit % 8)));
    }
    return out;
}

//==============================================================================
namespace
{
// A small reader of the XML JUCE writes: elements, attributes in double or single quotes, text,
// comments and an XML declaration at the start. Anything else (a DOCTYPE, CDATA, a processing
// instruction later on, mismatched tags, a stray '<' or '&') counts as damage.
class XmlReader
{
public:
    explicit XmlReader (std::string_view xml) : text (xml) {}

    std::optional<SavedValues> read()
    {
        skipSpace();
        if (startsWith ("<?xml"))
        {
            const auto end = text.find ("?>", at);
            if (end == std::string_view::npos)
                return std::nullopt;
            at = end + 2;
        }
        if (! skipMisc())
            return std::nullopt;

        SavedValues values = noSavedValues();
        std::string_view root;
        if (! element (values, 0, root) || ! skipMisc() || at != text.size())
            return std::nullopt;
        if (! equalsIgnoringCase (root, "KZLoudness"))
            return std::nullopt;
        return values;
    }

private:
    static constexpr int kDeepest = 32;

    std::string_view text;
    std::size_t at = 0;

    bool startsWith (std::string_view s) const noexcept { return text.substr (at, s.size()) == s; }
    bool atEnd() const noexcept { return at >= text.size(); }
    char peek() const noexcept { return atEnd() ? '\0' : text[at]; }

    static bool isSpace (char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // Names are ASCII: the plug-in wrote no other, and JUCE's parser refused some that are not.
    static bool isNameChar (char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == '.' || c == ':';
    }

    static bool equalsIgnoringCase (std::string_view a, std::string_view b) noexcept
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; };
            if (lower (a[i]) != lower (b[i]))
                return false;
        }
        return true;
    }

    void skipSpace() noexcept
    {
        while (! atEnd() && isSpace (text[at]))
            ++at;
    }

    // Space and comments between elements.
    bool skipMisc()
    {
        for (;;)
        {
            skipSpace();
            if (! startsWith ("<!--"))
                return true;
            const auto end = text.find ("-->", at + 4);
            if (end == std::string_view::npos)
                return false;
            at = end + 3;
        }
    }

    // A name starts with a letter, '_' or ':'; empty when there is none.
    std::string_view name()
    {
        const auto start = at;
        const char first = peek();
        if (! ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == ':'))
            return {};
        while (! atEnd() && isNameChar (text[at]))
            ++at;
        return text.substr (start, at - start);
    }

    // The reference at at ("&amp;", "&#65;", "&#x41;"): what it stands for, with at moved past
    // it; std::nullopt, at unmoved, for anything else. A character beyond ASCII stands as '?',
    // which no parameter ID holds.
    std::optional<char> reference()
    {
        const auto end = text.find (';', at);
        if (end == std::string_view::npos || end - at > 10)
            return std::nullopt;
        const auto entity = text.substr (at + 1, end - at - 1);
        char c = 0;
        if (entity == "amp")
            c = '&';
        else if (entity == "lt")
            c = '<';
        else if (entity == "gt")
            c = '>';
        else if (entity == "quot")
            c = '"';
        else if (entity == "apos")
            c = '\'';
        else if (entity.size() > 1 && entity[0] == '#')
        {
            unsigned code = 0;
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const auto digits = entity.substr (hex ? 2 : 1);
            const auto r = std::from_chars (digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || code == 0)
                return std::nullopt;
            c = code < 0x80 ? (char) code : '?';
        }
        else
            return std::nullopt;
        at = end + 1;
        return c;
    }

    // An attribute value with its entities resolved.
    std::optional<std::string> quoted()
    {
        const char quote = peek();
        if (quote != '"' && quote != '\'')
            return std::nullopt;
        ++at;
        std::string value;
        while (! atEnd() && text[at] != quote)
        {
            const char c = text[at];
            if (c == '<')
                return std::nullopt;
            if (c != '&')
            {
                value += c;
                ++at;
                continue;
            }
            const auto r = reference();
            if (! r)
                return std::nullopt;
            value += *r;
        }
        if (atEnd())
            return std::nullopt;
        ++at;
        return value;
    }

    static float number (const std::string& s) noexcept
    {
        float v = std::numeric_limits<float>::quiet_NaN();
        const char* first = s.data();
        const char* last = s.data() + s.size();
        while (first < last && isSpace (*first))
            ++first;
        if (first < last && *first == '+')
        {
            ++first;
            // JUCE's reader takes one sign: "+-23" was not -23 to it.
            if (first < last && (*first == '-' || *first == '+'))
                return std::numeric_limits<float>::quiet_NaN();
        }
        const auto r = std::from_chars (first, last, v);
        if (r.ec != std::errc())
            return std::numeric_limits<float>::quiet_NaN();
        for (const char* p = r.ptr; p < last; ++p)
            if (! isSpace (*p))
                return std::numeric_limits<float>::quiet_NaN();
        return v;
    }

    // One element and everything in it.
    bool element (SavedValues& values, int depth, std::string_view& tag)
    {
        if (depth >= kDeepest || peek() != '<')
            return false;
        ++at;
        tag = name();
        if (tag.empty())
            return false;

        std::optional<std::string> id, value;
        bool seenId = false, seenValue = false;
        for (;;)
        {
            const auto before = at;
            skipSpace();
            if (startsWith ("/>") || peek() == '>')
                break;
            if (at == before)
                return false; // attributes are separated by space
            const auto attribute = name();
            if (attribute.empty())
                return false;
            skipSpace();
            if (peek() != '=')
                return false;
            ++at;
            skipSpace();
            auto v = quoted();
            if (! v)
                return false;
            // Only the first of a repeated attribute counts, as in the plug-in's own reading.
            if (attribute == "id" && ! seenId)
                id = std::move (v), seenId = true;
            else if (attribute == "value" && ! seenValue)
                value = std::move (v), seenValue = true;
        }

        // The root's children give the values, whatever their names, as the plug-in's parameter
        // tree took them; of two for the same parameter the later one counts, as it did there,
        // also when it has no value (the plug-in then took the default).
        if (depth == 1 && id)
            if (const auto* p = findParameter (*id))
            {
                const auto index = (ParameterIndex) (p - kParameters.data());
                values[index] = value ? usableSavedValue (index, number (*value)) : std::numeric_limits<float>::quiet_NaN();
            }

        if (startsWith ("/>"))
        {
            at += 2;
            return true;
        }
        ++at; // '>'

        for (;;)
        {
            // Text between elements is no part of a parameter tree and is passed over.
            while (! atEnd() && text[at] != '<')
            {
                if (text[at] != '&')
                    ++at;
                else if (! reference())
                    return false;
            }
            if (atEnd())
                return false;
            if (startsWith ("</"))
            {
                at += 2;
                if (name() != tag)
                    return false;
                skipSpace();
                if (peek() != '>')
                    return false;
                ++at;
                return true;
            }
            if (startsWith ("<!--"))
            {
                if (! skipMisc())
                    return false;
                continue;
            }
            std::string_view child;
            if (! element (values, depth + 1, child))
                return false;
        }
    }
};

// Whether text is UTF-8, each sequence of the shortest form and at most U+10FFFF, surrogates aside.
bool isUtf8 (std::string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto b = (unsigned char) text[i];
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + (std::size_t) extra >= text.size())
            return false;
        std::uint32_t code = extra == 0 ? b : b & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k)
        {
            const auto c = (unsigned char) text[i + (std::size_t) k];
            if ((c & 0xC0) != 0x80)
                return false;
            code = code << 6 | (c & 0x3Fu);
        }
        static constexpr std::uint32_t shortest[] = { 0, 0x80, 0x800, 0x10000 };
        if (code < shortest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += (std::size_t) extra + 1;
    }
    return true;
}

constexpr std::uint32_t readLittleEndian (const unsigned char* p) noexcept
{
    return (std::uint32_t) p[0] | (std::uint32_t) p[1] << 8 | (std::uint32_t) p[2] << 16 | (std::uint32_t) p[3] << 24;
}
} // namespace

std::optional<SavedValues> readParameterTree (std::string_view xml) { return XmlReader (xml).read(); }

std::optional<SavedValues> readJuceStateString (std::string_view text)
{
    const auto bytes = decodeJuceBase64 (text);
    if (! bytes || bytes->size() <= 8)
        return std::nullopt;

    const auto* b = reinterpret_cast<const unsigned char*> (bytes->data());
    if (std::memcmp (b, "VC2!", 4) != 0)
        return std::nullopt;
    const auto length = (std::int32_t) readLittleEndian (b + 4);
    if (length <= 0)
        return std::nullopt;

    // The plug-in read the text up to a zero byte, and refused it unless it was UTF-8.
    auto xml = std::string_view (bytes->data() + 8, std::min (bytes->size() - 8, (std::size_t) length));
    xml = xml.substr (0, xml.find ('\0'));
    if (! isUtf8 (xml))
        return std::nullopt;
    return readParameterTree (xml);
}
} // namespace kz::lv2
