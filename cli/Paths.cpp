#include "cli/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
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

std::string systemError() { return systemError (std::error_code (errno, std::generic_category())); }

std::string systemError (const std::error_code& error) { return lowerCase (error.message()); }
} // namespace kz::cli
