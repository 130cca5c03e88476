#pragma once

#include "ScratchFolder.h"
#include "common/AudioBuffer.h"
#include "common/Random.h"
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kz::test
{
namespace fs = std::filesystem;

inline std::string readText (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

inline bool writeText (const fs::path& file, const std::string& text)
{
    std::ofstream out (file, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good();
}

// A fresh scratch folder of its own for each test.
class CliScratch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scratch = std::make_unique<ScratchFolder> ("kz-cli");
        ASSERT_TRUE (scratch->isValid());
        dir = scratch->folder;
    }

    void TearDown() override { scratch.reset(); }

    fs::path file (const std::string& name) const { return dir / name; }

    // Names in the folder, sorted, hidden ones included.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator (dir))
            names.push_back (entry.path().filename().string());
        std::sort (names.begin(), names.end());
        return names;
    }

    struct Run
    {
        int status = -1; // exit status, or -1 when killed by a signal
        std::string out, err;
    };

    // Runs kz-loudness in the scratch folder with the given arguments (each quoted for the shell),
    // with the file pipedIn (in the folder) through a pipe on standard input, or nothing there.
    Run run (const std::vector<std::string>& args, const std::string& pipedIn = {}) const
    {
        std::string command = "cd '" + dir.string() + "' && " + (pipedIn.empty() ? std::string() : "cat '" + pipedIn + "' | ") + "'" KZ_LOUDNESS "'";
        for (const auto& a : args)
            command += " '" + a + "'";
        const auto outFile = dir.string() + "-out.txt", errFile = dir.string() + "-err.txt";
        command += (pipedIn.empty() ? " </dev/null" : "") + std::string (" >'") + outFile + "' 2>'" + errFile + "'";

        Run r;
        const int raw = std::system (command.c_str());
        r.status = WIFEXITED (raw) ? WEXITSTATUS (raw) : -1;
        r.out = readText (outFile);
        r.err = readText (errFile);
        fs::remove (outFile);
        fs::remove (errFile);
        return r;
    }

    std::unique_ptr<ScratchFolder> scratch;
    fs::path dir;
};

// Writes audio through libsndfile in the format the extension names (WAV, AIFF, FLAC: bits 16, 24
// or 32 = float; Ogg, Opus, MP3), with the given tags.
inline bool writeAudio (const fs::path& file, const AudioBuffer& audio, double rate, int bits = 32,
                        const std::vector<std::pair<int, std::string>>& tags = {})
{
    fs::remove (file);
    const auto ext = file.extension().string();
    const int pcm = bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
    SF_INFO info {};
    info.samplerate = (int) rate;
    info.channels = audio.channels();
    info.format = ext == ".flac"                  ? SF_FORMAT_FLAC | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24)
                  : (ext == ".aif" || ext == ".aiff") ? SF_FORMAT_AIFF | pcm
                  : ext == ".ogg"                 ? SF_FORMAT_OGG | SF_FORMAT_VORBIS
                  : ext == ".opus"                ? SF_FORMAT_OGG | SF_FORMAT_OPUS
                  : ext == ".mp3"                 ? SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III
                                                  : SF_FORMAT_WAV | pcm;
    SNDFILE* f = sf_open (file.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    for (const auto& [type, text] : tags)
        sf_set_string (f, type, text.c_str());
    std::vector<float> interleaved ((size_t) (audio.frames() * audio.channels()));
    for (int c = 0; c < audio.channels(); ++c)
        for (int i = 0; i < audio.frames(); ++i)
            interleaved[(size_t) (i * audio.channels() + c)] = audio.channel (c)[i];
    const bool ok = sf_writef_float (f, interleaved.data(), audio.frames()) == audio.frames();
    return sf_close (f) == 0 && ok;
}

// A file's audio as read back (named apart from the speech tests' Audio, which the same program
// links through their mixer).
struct FileAudio
{
    AudioBuffer samples;
    double rate = 0.0;
    std::map<int, std::string> tags;
};

inline FileAudio readAudio (const fs::path& file)
{
    FileAudio a;
    SF_INFO info {};
    SNDFILE* f = sf_open (file.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return a;
    a.rate = info.samplerate;
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const char* text = sf_get_string (f, type))
            a.tags[type] = text;
    std::vector<float> interleaved ((size_t) (info.frames * info.channels));
    const auto got = sf_readf_float (f, interleaved.data(), info.frames);
    sf_close (f);
    a.samples = AudioBuffer (info.channels, (int) got);
    for (int c = 0; c < info.channels; ++c)
        for (int i = 0; i < (int) got; ++i)
            a.samples.channel (c)[i] = interleaved[(size_t) (i * info.channels + c)];
    return a;
}

// Noise at the given peak with a slow swell, different on each channel; deterministic.
inline AudioBuffer noise (int channels, int frames, float peak, int seed = 7)
{
    Random random (seed);
    AudioBuffer b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.channel (c)[i] = peak * (0.6f + 0.4f * std::sin ((float) i * 0.0007f)) * (random.nextFloat() * 2.0f - 1.0f);
    return b;
}

// The largest magnitude of any sample.
inline float peakOf (const AudioBuffer& audio)
{
    float peak = 0.0f;
    for (int c = 0; c < audio.channels(); ++c)
        for (int i = 0; i < audio.frames(); ++i)
            peak = std::max (peak, std::abs (audio.channel (c)[i]));
    return peak;
}

// Index of the first sample where two buffers differ, or -1 when they are equal in shape and bits.
inline long long firstDifference (const AudioBuffer& a, const AudioBuffer& b)
{
    if (a.channels() != b.channels() || a.frames() != b.frames())
        return 0;
    for (int c = 0; c < a.channels(); ++c)
        for (int i = 0; i < a.frames(); ++i)
            if (std::memcmp (a.channel (c) + i, b.channel (c) + i, sizeof (float)) != 0)
                return i;
    return -1;
}

// Whether process pid holds open a file in folder other than the one named except: its output,
// with or without a name (a file without one shows in /proc as "folder/#123 (deleted)").
inline bool holdsFileIn (pid_t pid, const fs::path& folder, const std::string& except)
{
    std::error_code error;
    const auto real = fs::canonical (folder, error);
    for (const auto& fd : fs::directory_iterator ("/proc/" + std::to_string (pid) + "/fd", error))
    {
        const auto to = fs::read_symlink (fd.path(), error);
        if (! error && to.parent_path() == real && to.filename() != except)
            return true;
    }
    return false;
}

// Where a started kz-loudness's standard output or error goes: into a file (named from the folder
// it runs in), or onto an open descriptor; by default where this process's goes.
struct Into
{
    std::string file;
    int descriptor = -1;
};

// kz-loudness started in folder with these arguments, without waiting for it: its pid, or -1.
inline pid_t startKzLoudness (const fs::path& folder, const std::vector<std::string>& args, const Into& out = {}, const Into& err = {})
{
    std::vector<const char*> argv { KZ_LOUDNESS };
    for (const auto& a : args)
        argv.push_back (a.c_str());
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addchdir_np (&actions, folder.c_str());
    for (const auto& [into, fd] : { std::pair<const Into&, int> { out, STDOUT_FILENO }, { err, STDERR_FILENO } })
        if (! into.file.empty())
            posix_spawn_file_actions_addopen (&actions, fd, into.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else if (into.descriptor >= 0)
            posix_spawn_file_actions_adddup2 (&actions, into.descriptor, fd);
    pid_t pid = 0;
    const int spawned = posix_spawn (&pid, KZ_LOUDNESS, &actions, nullptr, const_cast<char**> (argv.data()), environ);
    posix_spawn_file_actions_destroy (&actions);
    return spawned == 0 ? pid : -1;
}
} // namespace kz::test
