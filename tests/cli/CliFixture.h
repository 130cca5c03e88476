#pragma once

#include <JuceHeader.h>

#include "cli/AudioFiles.h"
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdlib>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kz::test
{
// A fresh folder of its own for each test (mkdtemp, so parallel test processes never share one).
class CliScratch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kz-cli-XXXXXX").getFullPathName().toStdString();
        ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
        dir = juce::File (juce::String (pattern));
    }

    void TearDown() override { dir.deleteRecursively(); }

    juce::File file (const juce::String& name) const { return dir.getChildFile (name); }

    // Names in the folder, sorted, hidden ones included.
    juce::StringArray listing() const
    {
        juce::StringArray names;
        for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }

    struct Run
    {
        int status = -1; // exit status, or -1 when killed by a signal
        std::string out, err;
    };

    // Runs kz-loudness in the scratch folder with the given arguments (each quoted for the shell).
    Run run (const std::vector<std::string>& args) const
    {
        std::string command = "cd '" + dir.getFullPathName().toStdString() + "' && '" KZ_LOUDNESS "'";
        for (const auto& a : args)
            command += " '" + a + "'";
        const auto outFile = dir.getParentDirectory().getNonexistentChildFile (dir.getFileName() + "-out", ".txt");
        const auto errFile = dir.getParentDirectory().getNonexistentChildFile (dir.getFileName() + "-err", ".txt");
        command += " >'" + outFile.getFullPathName().toStdString() + "' 2>'" + errFile.getFullPathName().toStdString() + "'";

        Run r;
        const int raw = std::system (command.c_str());
        r.status = WIFEXITED (raw) ? WEXITSTATUS (raw) : -1;
        r.out = outFile.loadFileAsString().toStdString();
        r.err = errFile.loadFileAsString().toStdString();
        outFile.deleteFile();
        errFile.deleteFile();
        return r;
    }

    juce::File dir;
};

// Writes audio through libsndfile in the format the extension names (WAV, AIFF, FLAC: bits 16, 24
// or 32 = float; Ogg, Opus, MP3), with the given tags.
inline bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 32,
                        const std::vector<std::pair<int, std::string>>& tags = {})
{
    file.deleteFile();
    const auto ext = file.getFileExtension().toLowerCase();
    const int pcm = bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
    SF_INFO info {};
    info.samplerate = (int) rate;
    info.channels = audio.getNumChannels();
    info.format = ext == ".flac"                  ? SF_FORMAT_FLAC | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24)
                  : (ext == ".aif" || ext == ".aiff") ? SF_FORMAT_AIFF | pcm
                  : ext == ".ogg"                 ? SF_FORMAT_OGG | SF_FORMAT_VORBIS
                  : ext == ".opus"                ? SF_FORMAT_OGG | SF_FORMAT_OPUS
                  : ext == ".mp3"                 ? SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III
                                                  : SF_FORMAT_WAV | pcm;
    SNDFILE* f = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    for (const auto& [type, text] : tags)
        sf_set_string (f, type, text.c_str());
    std::vector<float> interleaved ((size_t) (audio.getNumSamples() * audio.getNumChannels()));
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            interleaved[(size_t) (i * audio.getNumChannels() + c)] = audio.getSample (c, i);
    const bool ok = sf_writef_float (f, interleaved.data(), audio.getNumSamples()) == audio.getNumSamples();
    return sf_close (f) == 0 && ok;
}

struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0.0;
    std::map<int, std::string> tags;
};

inline Audio readAudio (const juce::File& file)
{
    Audio a;
    SF_INFO info {};
    SNDFILE* f = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    if (f == nullptr)
        return a;
    a.rate = info.samplerate;
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const char* text = sf_get_string (f, type))
            a.tags[type] = text;
    std::vector<float> interleaved ((size_t) (info.frames * info.channels));
    const auto got = sf_readf_float (f, interleaved.data(), info.frames);
    sf_close (f);
    a.samples.setSize (info.channels, (int) got);
    for (int c = 0; c < info.channels; ++c)
        for (int i = 0; i < (int) got; ++i)
            a.samples.setSample (c, i, interleaved[(size_t) (i * info.channels + c)]);
    return a;
}

// Noise at the given peak with a slow swell, different on each channel; deterministic.
inline juce::AudioBuffer<float> noise (int channels, int frames, float peak, int seed = 7)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, peak * (0.6f + 0.4f * std::sin ((float) i * 0.0007f)) * (random.nextFloat() * 2.0f - 1.0f));
    return b;
}

// Index of the first sample where two buffers differ, or -1 when they are equal in shape and bits.
inline long long firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return 0;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (std::memcmp (a.getReadPointer (c) + i, b.getReadPointer (c) + i, sizeof (float)) != 0)
                return i;
    return -1;
}
} // namespace kz::test
