#pragma once

#include <JuceHeader.h>

#include "cli/AudioFiles.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kztest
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

inline bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 32)
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> format;
    if (file.hasFileExtension ("flac"))
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (file.hasFileExtension ("aif;aiff"))
        format = std::make_unique<juce::AiffAudioFormat>();
    else if (file.hasFileExtension ("ogg"))
        format = std::make_unique<juce::OggVorbisAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();

    auto fileStream = std::make_unique<juce::FileOutputStream> (file);
    if (! fileStream->openedOk())
        return false;
    std::unique_ptr<juce::OutputStream> stream = std::move (fileStream);
    auto writer = kzcli::createAudioWriter (*format, stream, rate, audio.getNumChannels(), bits);
    if (writer == nullptr)
        return false;
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0.0;
};

inline Audio readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    Audio a;
    if (reader == nullptr)
        return a;
    a.rate = reader->sampleRate;
    a.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&a.samples, 0, (int) reader->lengthInSamples, 0, true, true);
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
} // namespace kztest
