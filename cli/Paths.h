#pragma once

#include <filesystem>
#include <string>

namespace kz::cli
{
// "-" on the command line: a WAV on standard input (IN) or standard output (OUT).
std::filesystem::path standardInput();
std::filesystem::path standardOutput();
bool isStandardInput (const std::filesystem::path& file);
bool isStandardOutput (const std::filesystem::path& file);

// A file named on the command line: absolute, without "." or ".." steps or a trailing "/", so that
// two spellings of one path compare equal. "-" is standard input, or standard output for an output.
std::filesystem::path commandLinePath (const std::string& argument, bool isOutput = false);

// How messages and reports name a file: relative to the current folder when it lies inside it ("."
// for the folder itself), else its full path; "standard input" and "standard output" for "-".
std::string shownName (const std::filesystem::path& file);

// Whether file lies inside folder, at any depth.
bool isInside (const std::filesystem::path& file, const std::filesystem::path& folder);

// Whether two names refer to one file: the same path, or one file reached through links.
bool sameFile (const std::filesystem::path& a, const std::filesystem::path& b);

// The extensions kz-loudness reads and writes.
bool isAudioFileName (const std::filesystem::path& file);

// Those extensions as a list for messages (".wav, .rf64, ...").
std::string audioExtensionList();

// What a file's first bytes say it is, when libsndfile cannot open it: a container kz-loudness does
// not read ("an MP4 container": MP4/M4A/MOV by the ftyp box, Matroska/WebM, ASF/WMA), else an
// audio format libsndfile knows ("WAV", "AIFF", "FLAC", "Ogg", "MP3"), else empty.
std::string foreignContainer (const std::filesystem::path& file);
std::string audioFormatOf (const std::filesystem::path& file);

// A name as a shell command line takes it: quoted when it holds anything but plain characters.
std::string shellWord (const std::string& text);

// A file's extension in lower case (".wav"), or empty.
std::string lowerCaseExtension (const std::filesystem::path& file);

// The text of errno, or of an error code, in lower case for messages ("no space left on device").
std::string systemError();
std::string systemError (const std::error_code& error);
} // namespace kz::cli
