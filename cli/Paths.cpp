#include "cli/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return text;
}

// The first bytes of a file (fewer for a short one, none for one that cannot be read).
std::string firstBytes (const fs::path& file, size_t n)
{
    std::string bytes (n, '\0');
    std::ifstream in (file, std::ios::binary);
    in.read (bytes.data(), (std::streamsize) n);
    bytes.resize ((size_t) std::max<std::streamsize> (0, in.gcount()));
    return bytes;
}

// Whether bytes holds the n bytes of text at offset.
bool holdsAt (const std::string& bytes, size_t offset, const char* text, size_t n)
{
    return bytes.size() >= offset + n && bytes.compare (offset, n, text, n) == 0;
}

const char* const kAudioExtensions[] { ".wav", ".rf64", ".aif", ".aiff", ".flac", ".ogg", ".oga", ".opus", ".mp3" };
} // namespace

fs::path standardInput() { return "/dev/stdin"; }
fs::path standardOutput() { return "/dev/stdout"; }
bool isStandardInput (const fs::path& file) { return file == standardInput(); }
bool isStandardOutput (const fs::path& file) { return file == standardOutput(); }

fs::path commandLinePath (const std::string& argument, bool isOutput)
{
    if (argument == "-")
        return isOutput ? standardOutput() : standardInput();
    auto path = fs::absolute (argument).lexically_normal();
    if (! path.has_filename() && path.has_relative_path())
        path = path.parent_path(); // "folder/" is the folder
    return path;
}

bool isInside (const fs::path& file, const fs::path& folder)
{
    const auto relative = file.lexically_relative (folder);
    return ! relative.empty() && relative != "." && *relative.begin() != "..";
}

std::string shownName (const fs::path& file)
{
    if (isStandardInput (file))
        return "standard input";
    if (isStandardOutput (file))
        return "standard output";
    std::error_code error;
    const auto folder = fs::current_path (error);
    if (! error && file == folder)
        return ".";
    return ! error && isInside (file, folder) ? file.lexically_relative (folder).string() : file.string();
}

bool sameFile (const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return a == b || (fs::equivalent (a, b, error) && ! error);
}

std::string lowerCaseExtension (const fs::path& file) { return lowerCase (file.extension().string()); }

bool isAudioFileName (const fs::path& file)
{
    const auto extension = lowerCaseExtension (file);
    return std::any_of (std::begin (kAudioExtensions), std::end (kAudioExtensions), [&] (const char* e) { return extension == e; });
}

std::string foreignContainer (const fs::path& file)
{
    const auto b = firstBytes (file, 16);
    if (holdsAt (b, 4, "ftyp", 4))
        return "an MP4 container";
    if (holdsAt (b, 0, "\x1a\x45\xdf\xa3", 4)) // EBML
        return "a Matroska container";
    if (holdsAt (b, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16)) // the ASF header's GUID
        return "an ASF (WMA) container";
    return {};
}

std::string audioFormatOf (const fs::path& file)
{
    const auto b = firstBytes (file, 12);
    const auto at = [&] (size_t offset, const char* text) { return holdsAt (b, offset, text, std::strlen (text)); };
    if ((at (0, "RIFF") || at (0, "RIFX") || at (0, "RF64")) && at (8, "WAVE"))
        return "WAV";
    if (at (0, "FORM") && (at (8, "AIFF") || at (8, "AIFC")))
        return "AIFF";
    if (at (0, "fLaC"))
        return "FLAC";
    if (at (0, "OggS"))
        return "Ogg";
    if (at (0, "ID3") || (b.size() >= 2 && (unsigned char) b[0] == 0xff && ((unsigned char) b[1] & 0xe0) == 0xe0))
        return "MP3";
    return {};
}

std::string shellWord (const std::string& text)
{
    const bool plain = ! text.empty() && std::all_of (text.begin(), text.end(), [] (unsigned char c)
                                                      { return std::isalnum (c) || (c != 0 && std::strchr ("_./+,:@%=-", c) != nullptr); });
    if (plain)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return quoted + "'";
}

std::string audioExtensionList()
{
    std::string list;
    for (const char* e : kAudioExtensions)
        list += (list.empty() ? "" : ", ") + std::string (e);
    return list;
}

std::string systemError() { return systemError (std::error_code (errno, std::generic_category())); }

std::string systemError (const std::error_code& error) { return lowerCase (error.message()); }
} // namespace kz::cli
