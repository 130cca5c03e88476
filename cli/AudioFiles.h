#pragma once

#include <JuceHeader.h>

#include <memory>
#include <stdexcept>

namespace kzcli
{
// A problem that stops one file: the message names the file and says what is wrong with it.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The user's spelling of a file in messages: the path as given, relative paths kept relative.
juce::String shownName (const juce::File& file);

// A WAV, AIFF or FLAC file opened for reading, mono or stereo, checked to hold as much audio as
// its header says.
class InputAudio
{
public:
    explicit InputAudio (const juce::File& file); // throws Failure

    ~InputAudio();

    const juce::File& file() const { return source; }
    int channels() const { return numChannels; }
    double sampleRate() const { return rate; }
    juce::int64 frames() const { return length; }
    double seconds() const { return (double) length / rate; }

    // Reads n frames from the current position into the first n samples of buffer, zeros after
    // the end of the audio; throws Failure if the file turns out shorter than its header says.
    void read (juce::AudioBuffer<float>& buffer, int n);

    void rewind() { position = 0; }

private:
    class WatchedStream;

    juce::File source;
    std::unique_ptr<juce::AudioFormatReader> reader;
    WatchedStream* stream = nullptr; // owned by reader
    int numChannels = 0;
    double rate = 0.0;
    juce::int64 length = 0, position = 0;
};

// Output formats follow the extension: WAV as 32-bit float, FLAC and AIFF as 24-bit integers.
struct OutputFormat
{
    std::unique_ptr<juce::AudioFormat> format;
    int bitsPerSample = 32;
};

OutputFormat outputFormatFor (const juce::File& file); // throws Failure for other extensions

// A writer of format on stream, or nullptr when the format refuses the settings. On success the
// writer owns the stream and stream is left empty.
std::unique_ptr<juce::AudioFormatWriter> createAudioWriter (juce::AudioFormat& format, std::unique_ptr<juce::OutputStream>& stream,
                                                            double sampleRate, int channels, int bitsPerSample);

// Writes audio into a file through a writer of the file's format; throws Failure on any error.
class OutputAudio
{
public:
    OutputAudio (const juce::File& file, const juce::File& shownAs, double sampleRate, int channels);
    ~OutputAudio();

    void write (const juce::AudioBuffer<float>& buffer, int start, int n);

    // Completes the file (header, flush); throws Failure if it could not be written.
    void finish();

private:
    class Borrowed;

    [[noreturn]] void fail();

    juce::File shown;
    std::unique_ptr<juce::FileOutputStream> stream;
    std::unique_ptr<juce::AudioFormatWriter> writer; // declared after stream: deleted before it
    int numChannels = 0;
};

// Whether two names refer to one file (the same path, or one file reached through links).
bool sameFile (const juce::File& a, const juce::File& b);
} // namespace kzcli
