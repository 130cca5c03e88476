#pragma once

#include "cli/AudioBuffer.h"
#include "cli/ChannelLayout.h"
#include "cli/OutputFormat.h"
#include "cli/Tags.h"

#include <sndfile.hh>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kz::cli
{
// Frames start ... start + n of the first `channels` channels, interleaved into `into` (resized to
// hold them).
void interleave (const float* const* planar, int channels, int start, int n, std::vector<float>& into);

// n interleaved frames of `channels` channels into the start of buffer's channels; a channel of
// buffer beyond them takes the last one.
void deinterleave (const float* interleaved, int channels, int n, AudioBuffer& buffer);

// What travels from IN to OUT besides the audio: tags and pictures, and a WAV's chunks that
// libsndfile does not interpret, kept as their bytes.
struct Metadata
{
    TagSet tags;
    std::vector<HeaderChunk> chunks; // a WAV's cue points ("cue "), their labels ("LIST" of "adtl"), "iXML", "axml"
    std::string broadcastChunk;      // a WAV's "bext", or empty
    ChannelLayout layout;            // the channels' roles, named in a WAV or AIFF OUT

    // What of this a WAV holds and other formats do not, as a phrase for a note ("cue points, iXML").
    std::string waveOnlyParts() const;
};

// An audio file read through libsndfile (WAV, RF64, AIFF, FLAC, Ogg Vorbis, Opus, MP3) of 1 to 8
// channels, with their roles (ChannelLayout), checked to hold as much audio as its header says; or WAV on standard input, whose length
// is known only at its end.
class InputAudio
{
public:
    // Messages name the file as shownAs (by default as shownName does): a copy of standard input
    // is still "standard input". Throws Failure.
    explicit InputAudio (const std::filesystem::path& file, const std::string& shownAs = {});

    const std::string& name() const { return shown; }
    int channels() const { return numChannels; }
    double sampleRate() const { return rate; }
    bool lengthKnown() const { return length >= 0; }
    std::int64_t frames() const { return length; } // -1 until a pipe's end is read
    double seconds() const { return length > 0 ? (double) length / rate : 0.0; }
    const Metadata& metadata() const { return meta; }
    const ChannelLayout& layout() const { return meta.layout; }

    // A mono file measured as on two speakers (--dual-mono); nothing for more channels.
    void setDualMono (bool dualMono) { meta.layout.dualMono = dualMono && numChannels == 1; }

    // Reads up to n frames into the first n samples of buffer, zeros after the end of the audio;
    // returns the frames of audio read. Throws Failure if the file turns out shorter than its
    // header says.
    int read (AudioBuffer& buffer, int n);

    // The same into `into` (resized to n frames), frames interleaved as the file holds them.
    int readInterleaved (std::vector<float>& into, int n);

    // Back to the start; throws Failure for a pipe.
    void rewind();

private:
    [[noreturn]] void fail (const std::string& problem) const;
    [[noreturn]] void failUnreadable (const std::string& libraryText) const;
    void checkComplete();

    std::filesystem::path source;
    std::string shown;
    SndfileHandle handle;
    int numChannels = 0;
    double rate = 0.0;
    std::int64_t length = -1, position = 0;
    Metadata meta;
    std::vector<float> interleaved;
};

// The one loop that reads audio whole, a block at a time: source (an InputAudio, or a pass's
// ScratchAudio) from where it stands to its end, kReadBlockFrames frames at a time interleaved as
// files hold them. Calls each (frames, n, done) for every block that holds audio, done being the
// frames read so far with this block's.
constexpr int kReadBlockFrames = 16384;

template <typename Source, typename Each>
void readBlocks (Source& source, Each&& each)
{
    std::vector<float> frames;
    for (std::int64_t done = 0;;)
    {
        const int n = source.readInterleaved (frames, kReadBlockFrames);
        done += n;
        if (n > 0)
            each (frames.data(), n, done);
        if (n < kReadBlockFrames)
            return;
    }
}

// Writes audio through libsndfile into file in the given format; messages name it shownAs. 16-bit
// output gets TPDF dither. A WAV takes metadata's chunks (the bext chunk as it is given) and its
// tags as header chunks, an AIFF its tags; the other formats get their tags through TagLib once
// the file is complete. A WAV or AIFF names the channels' roles where IN named them, and always
// beyond two channels; one whose header cannot name them in their order is refused.
class OutputAudio
{
public:
    OutputAudio (const std::filesystem::path& file, const std::string& shownAs, const OutputFormat& format, double sampleRate,
                 int channels, const Metadata& metadata = {});

    const OutputFormat& format() const { return chosenFormat; }

    void write (const AudioBuffer& buffer, int start, int n);

    // Completes the file (header, close); throws Failure if it could not be written.
    void finish();

private:
    [[noreturn]] void fail (const std::string& problem) const;
    void nameChannels (const ChannelLayout& layout);

    std::filesystem::path path;
    std::string shown;
    OutputFormat chosenFormat;
    TagSet tags;                             // written once the audio is complete (not WAV or AIFF)
    std::vector<HeaderChunk> trailingChunks; // a WAV's, after the audio
    SndfileHandle handle;
    int numChannels = 0;
    std::vector<float> interleaved;
    std::vector<short> shorts;
    std::uint32_t ditherState = 0x2545f491u;
};
} // namespace kz::cli
