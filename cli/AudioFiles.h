#pragma once

#include <JuceHeader.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// libsndfile's handle, kept out of this header.
struct sf_private_tag;

namespace kz::cli
{
// Owns a libsndfile handle and closes it, so that a constructor that throws after opening a file
// leaves nothing open.
class SoundFileHandle
{
public:
    SoundFileHandle() = default;
    ~SoundFileHandle() { reset (nullptr); }

    SoundFileHandle (const SoundFileHandle&) = delete;
    SoundFileHandle& operator= (const SoundFileHandle&) = delete;

    SoundFileHandle& operator= (sf_private_tag* opened)
    {
        reset (opened);
        return *this;
    }
    operator sf_private_tag*() const noexcept { return handle; }

    // Hands the handle over, to be closed by the caller.
    sf_private_tag* release() noexcept { return std::exchange (handle, nullptr); }

private:
    void reset (sf_private_tag* opened) noexcept;

    sf_private_tag* handle = nullptr;
};

// A problem that stops one file: the message names the file and says what is wrong with it.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// "-" on the command line: WAV on standard input or standard output.
juce::File standardInput();
juce::File standardOutput();
bool isStandardInput (const juce::File& file);
bool isStandardOutput (const juce::File& file);

// The user's spelling of a file in messages: the path as given, relative paths kept relative.
juce::String shownName (const juce::File& file);

// The current errno's text in lower case, for messages ("no space left on device").
juce::String systemError();

// Frames start ... start + n of the first `channels` channels of buffer, interleaved into `into`
// (resized to hold them).
void interleave (const juce::AudioBuffer<float>& buffer, int channels, int start, int n, std::vector<float>& into);

// n interleaved frames of `channels` channels into the start of buffer's channels; a channel of
// buffer beyond them takes the last one.
void deinterleave (const float* interleaved, int channels, int n, juce::AudioBuffer<float>& buffer);

// What travels from IN to OUT besides the audio: text tags (title, artist, album, date, comment,
// ...) and a WAV's broadcast extension, kept as its raw bytes.
struct Metadata
{
    std::vector<std::pair<int, std::string>> strings; // libsndfile's SF_STR_* with their text
    std::vector<char> broadcastInfo;                   // an SF_BROADCAST_INFO, or empty
};

// The extensions kz-loudness reads and writes.
bool isAudioFileName (const juce::File& file);

// An audio file read through libsndfile (WAV, RF64, AIFF, FLAC, Ogg Vorbis, Opus, MP3), mono or
// stereo, checked to hold as much audio as its header says; or WAV on standard input, whose length
// is known only at its end.
class InputAudio
{
public:
    explicit InputAudio (const juce::File& file); // throws Failure
    ~InputAudio();

    InputAudio (const InputAudio&) = delete;
    InputAudio& operator= (const InputAudio&) = delete;

    const juce::File& file() const { return source; }
    int channels() const { return numChannels; }
    double sampleRate() const { return rate; }
    bool lengthKnown() const { return length >= 0; }
    juce::int64 frames() const { return length; } // -1 until a pipe's end is read
    double seconds() const { return length > 0 ? (double) length / rate : 0.0; }
    const Metadata& metadata() const { return meta; }

    // Reads up to n frames into the first n samples of buffer, zeros after the end of the audio;
    // returns the frames of audio read. Throws Failure if the file turns out shorter than its
    // header says.
    int read (juce::AudioBuffer<float>& buffer, int n);

    // Back to the start; throws Failure for a pipe.
    void rewind();

private:
    [[noreturn]] void fail (const juce::String& problem) const;

    juce::File source;
    SoundFileHandle handle;
    int numChannels = 0;
    double rate = 0.0;
    juce::int64 length = -1, position = 0;
    Metadata meta;
    std::vector<float> interleaved;
};

// An output format chosen by OUT's extension and --bits.
struct OutputFormat
{
    int sndfileFormat = 0;
    juce::String name;  // "WAV", "FLAC", ...
    int bits = 0;       // 16, 24 or 32 (float) for the PCM formats; 0 for the lossy ones
    bool lossy = false; // Ogg Vorbis, Opus, MP3: the encoder moves peaks, so OUT is measured as written
    double compressionLevel = -1.0; // libsndfile's 0 (best) ... 1, or -1 to leave it
};

constexpr int kDefaultBits = 0; // each format's own default
OutputFormat outputFormatFor (const juce::File& file, int bits = kDefaultBits); // throws Failure

// Writes audio through libsndfile into a file of OUT's format (shownAs names OUT in messages and
// picks the format). 16-bit output gets TPDF dither; tags carry over where the format holds them.
class OutputAudio
{
public:
    OutputAudio (const juce::File& file, const juce::File& shownAs, double sampleRate, int channels, int bits = kDefaultBits,
                 const Metadata& metadata = {});
    ~OutputAudio();

    OutputAudio (const OutputAudio&) = delete;
    OutputAudio& operator= (const OutputAudio&) = delete;

    const OutputFormat& format() const { return chosenFormat; }

    void write (const juce::AudioBuffer<float>& buffer, int start, int n);

    // Completes the file (header, close); throws Failure if it could not be written.
    void finish();

private:
    [[noreturn]] void fail (const juce::String& problem) const;

    juce::File shown;
    OutputFormat chosenFormat;
    SoundFileHandle handle;
    int numChannels = 0;
    std::vector<float> interleaved;
    std::vector<short> shorts;
    std::uint32_t ditherState = 0x2545f491u;
};

// Whether two names refer to one file (the same path, or one file reached through links).
bool sameFile (const juce::File& a, const juce::File& b);
} // namespace kz::cli
