#pragma once

// Real recordings from Debian packages that make deps installs: spoken prompts
// (asterisk-core-sounds-en-wav, CC BY-SA 3.0) and game music (frozen-bubble-data, GPL 2;
// extremetuxracer-data, GPL 2+), read with libsndfile. A missing file fails the test that needs
// it, naming the package.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

namespace kz::test
{
inline const std::string kPromptFolder = "/usr/share/asterisk/sounds/en_US_f_Allison/";
inline const std::string kMusicFolder = "/usr/share/games/frozen-bubble/snd/";

struct Recording
{
    std::string path, package;
};

// Every piece of music the tests have, for music alone: three tracks of one composer and ten of
// several others, 44.1 and 48 kHz, about 21 minutes.
inline std::vector<Recording> allMusic()
{
    std::vector<Recording> music;
    for (const char* name : { "frozen-mainzik-1p", "frozen-mainzik-2p", "introzik" })
        music.push_back ({ kMusicFolder + name + ".ogg", "frozen-bubble-data" });
    for (const char* name : { "calmrace-ks", "credits1-cp", "freezingpoint", "lostrace-ks", "options1-jt", "race1-jt",
                              "raceintro-ks", "spunkyrace-ks", "start1-jt", "wonrace1-jt" })
        music.push_back ({ std::string ("/usr/share/games/etr/music/") + name + ".ogg", "extremetuxracer-data" });
    return music;
}

// Planar audio.
struct Audio
{
    int rate = 0;
    std::vector<std::vector<float>> channels;

    int frames() const { return channels.empty() ? 0 : (int) channels[0].size(); }
    std::vector<const float*> pointers() const
    {
        std::vector<const float*> p;
        for (const auto& c : channels)
            p.push_back (c.data());
        return p;
    }
};

// The file, or no channels after a failure that names the package to install.
inline Audio readAudio (const std::string& path, const std::string& package)
{
    SF_INFO info {};
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        ADD_FAILURE() << "cannot read " << path << " (" << sf_strerror (nullptr) << "): install the Debian package "
                      << package << " (make deps installs it)";
        return {};
    }
    std::vector<float> interleaved ((size_t) (info.frames * info.channels));
    const auto got = sf_readf_float (file, interleaved.data(), info.frames);
    sf_close (file);
    Audio audio;
    audio.rate = info.samplerate;
    audio.channels.assign ((size_t) info.channels, std::vector<float> ((size_t) got));
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < info.channels; ++c)
            audio.channels[(size_t) c][(size_t) i] = interleaved[(size_t) (i * info.channels + c)];
    return audio;
}

inline Audio readPrompt (const std::string& name) { return readAudio (kPromptFolder + name + ".wav", "asterisk-core-sounds-en-wav"); }
inline Audio readMusic (const std::string& name) { return readAudio (kMusicFolder + name + ".ogg", "frozen-bubble-data"); }
} // namespace kz::test
