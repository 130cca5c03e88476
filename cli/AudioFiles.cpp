#include "cli/AudioFiles.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kz::cli
{
juce::String systemError() { return juce::String (std::strerror (errno)).toLowerCase(); }

void interleave (const juce::AudioBuffer<float>& buffer, int channels, int start, int n, std::vector<float>& into)
{
    into.resize ((size_t) (n * channels));
    for (int c = 0; c < channels; ++c)
    {
        const auto* src = buffer.getReadPointer (c, start);
        for (int i = 0; i < n; ++i)
            into[(size_t) (i * channels + c)] = src[i];
    }
}

void deinterleave (const float* interleaved, int channels, int n, juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* dest = buffer.getWritePointer (c);
        const int from = std::min (c, channels - 1);
        for (int i = 0; i < n; ++i)
            dest[i] = interleaved[(size_t) (i * channels + from)];
    }
}

namespace
{
juce::String libraryError (SNDFILE* f) { return juce::String (sf_strerror (f)).trimCharactersAtEnd (".").toLowerCase(); }

// The bytes one sample takes in a PCM or float format; 0 for a compressed one.
int bytesPerSample (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// A chunk of a WAV or AIFF header as libsndfile read it: its size, and its bytes when asked for.
std::optional<SF_CHUNK_INFO> findChunk (SNDFILE* file, const char* id, std::vector<unsigned char>* bytes = nullptr)
{
    SF_CHUNK_INFO chunk {};
    std::strncpy (chunk.id, id, sizeof (chunk.id) - 1);
    chunk.id_size = (unsigned int) std::strlen (chunk.id);
    auto* at = sf_get_chunk_iterator (file, &chunk);
    if (at == nullptr || sf_get_chunk_size (at, &chunk) != SF_ERR_NO_ERROR)
        return std::nullopt;
    if (bytes != nullptr)
    {
        bytes->resize (chunk.datalen);
        chunk.data = bytes->data();
        if (sf_get_chunk_data (at, &chunk) != SF_ERR_NO_ERROR)
            return std::nullopt;
    }
    return chunk;
}

// The frames a PCM WAV's or AIFF's header declares: a WAV's data chunk size in frames, an AIFF's
// COMM frame count. libsndfile reads only what the file holds, so a file cut short has fewer
// frames than this. Nothing for other formats, or where a streaming writer left the size unknown
// (0 or 0xFFFFFFFF).
std::optional<juce::int64> declaredFrames (SNDFILE* file, int format, int channels)
{
    const int frameBytes = bytesPerSample (format) * channels;
    if (frameBytes == 0)
        return std::nullopt;
    const int type = format & SF_FORMAT_TYPEMASK;
    if (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX)
    {
        const auto data = findChunk (file, "data");
        if (! data || data->datalen == 0 || data->datalen == 0xFFFFFFFFu)
            return std::nullopt;
        return (juce::int64) data->datalen / frameBytes;
    }
    if (type == SF_FORMAT_AIFF)
    {
        // COMM: channels (2 bytes), then the frames (4 bytes, big-endian).
        std::vector<unsigned char> comm;
        if (! findChunk (file, "COMM", &comm) || comm.size() < 6)
            return std::nullopt;
        const auto frames = (std::uint32_t) comm[2] << 24 | (std::uint32_t) comm[3] << 16 | (std::uint32_t) comm[4] << 8 | comm[5];
        return frames == 0 || frames == 0xFFFFFFFFu ? std::nullopt : std::optional<juce::int64> (frames);
    }
    return std::nullopt;
}

constexpr int kStringTypes[] { SF_STR_TITLE,   SF_STR_COPYRIGHT, SF_STR_SOFTWARE,    SF_STR_ARTIST, SF_STR_COMMENT,
                               SF_STR_DATE,    SF_STR_ALBUM,     SF_STR_LICENSE,     SF_STR_TRACKNUMBER, SF_STR_GENRE };

const char* const kAudioExtensions[] { ".wav", ".rf64", ".aif", ".aiff", ".flac", ".ogg", ".oga", ".opus", ".mp3" };

// A fast, deterministic uniform value in [-0.5, 0.5) (xorshift32).
float uniform (std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (float) state * (1.0f / 4294967296.0f) - 0.5f;
}
} // namespace

juce::File standardInput() { return juce::File ("/dev/stdin"); }
juce::File standardOutput() { return juce::File ("/dev/stdout"); }
bool isStandardInput (const juce::File& file) { return file == standardInput(); }
bool isStandardOutput (const juce::File& file) { return file == standardOutput(); }

juce::String shownName (const juce::File& file)
{
    if (isStandardInput (file))
        return "standard input";
    if (isStandardOutput (file))
        return "standard output";
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    return file.isAChildOf (cwd) ? file.getRelativePathFrom (cwd) : file.getFullPathName();
}

bool isAudioFileName (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    for (const auto* e : kAudioExtensions)
        if (ext == e)
            return true;
    return false;
}

//==============================================================================
void InputAudio::fail (const juce::String& problem) const { throw Failure ((shownName (source) + ": " + problem).toStdString()); }

InputAudio::InputAudio (const juce::File& file) : source (file)
{
    SF_INFO info {};
    if (isStandardInput (file))
    {
        handle = sf_open_fd (STDIN_FILENO, SFM_READ, &info, 0);
        if (handle == nullptr)
            fail ("is not a WAV stream: " + libraryError (nullptr));
    }
    else
    {
        if (file.isDirectory())
            fail ("is a folder, not an audio file");
        if (! file.existsAsFile())
            fail ("does not exist");
        if (::access (file.getFullPathName().toRawUTF8(), R_OK) != 0)
            fail ("cannot be read: " + systemError());
        if (file.getSize() == 0)
            fail ("is empty");

        handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
        if (handle == nullptr)
            fail ("is not an audio file kz-loudness reads (WAV, AIFF, FLAC, Ogg, Opus, MP3), or is damaged");
        length = info.frames;
    }

    numChannels = info.channels;
    rate = info.samplerate;
    if (numChannels < 1 || numChannels > 2)
        fail ("has " + juce::String (numChannels) + " channels; only mono and stereo are supported");
    if (! (rate >= 1000.0 && rate <= 768000.0))
        fail ("has a sample rate of " + juce::String (rate) + " Hz; 1 kHz to 768 kHz are supported");
    if (length == 0)
        fail ("holds no audio");

    for (int type : kStringTypes)
        if (const char* text = sf_get_string (handle, type); text != nullptr && *text != 0)
            meta.strings.emplace_back (type, text);
    SF_BROADCAST_INFO bext {};
    if (sf_command (handle, SFC_GET_BROADCAST_INFO, &bext, sizeof (bext)) == SF_TRUE)
    {
        meta.broadcastInfo.resize (sizeof (bext));
        std::memcpy (meta.broadcastInfo.data(), &bext, sizeof (bext));
    }

    if (lengthKnown())
    {
        // A file cut short: its header declares more frames than libsndfile finds there, or the last
        // frame cannot be decoded.
        const auto declared = declaredFrames (handle, info.format, numChannels);
        float last[2] {};
        if ((declared && *declared > length) || sf_seek (handle, length - 1, SEEK_SET) < 0 || sf_readf_float (handle, last, 1) != 1
            || sf_seek (handle, 0, SEEK_SET) != 0)
            fail ("is truncated or damaged: it ends before the length its header gives");
    }
}

void SoundFileHandle::reset (sf_private_tag* opened) noexcept
{
    if (handle != nullptr)
        sf_close (handle);
    handle = opened;
}

InputAudio::~InputAudio() = default;

int InputAudio::read (juce::AudioBuffer<float>& buffer, int n)
{
    const int wanted = lengthKnown() ? (int) std::min<juce::int64> (n, std::max<juce::int64> (0, length - position)) : n;
    interleaved.resize ((size_t) (n * numChannels));
    int got = 0;
    while (got < wanted)
    {
        const auto r = sf_readf_float (handle, interleaved.data() + (size_t) (got * numChannels), wanted - got);
        if (r <= 0)
            break;
        got += (int) r;
    }
    if (got < wanted && lengthKnown())
        fail ("is truncated or damaged: it ends before the length its header gives");
    if (sf_error (handle) != SF_ERR_NO_ERROR)
        fail ("cannot be read: " + libraryError (handle));

    deinterleave (interleaved.data(), numChannels, got, buffer);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        std::fill (buffer.getWritePointer (c, got), buffer.getWritePointer (c) + n, 0.0f);
    position += got;
    if (got < n && ! lengthKnown())
        length = position; // the pipe's end
    return got;
}

void InputAudio::rewind()
{
    if (position == 0)
        return;
    if (isStandardInput (source))
        fail ("cannot be read twice");
    if (sf_seek (handle, 0, SEEK_SET) != 0)
        fail ("cannot be read: " + libraryError (handle));
    position = 0;
}

//==============================================================================
OutputFormat outputFormatFor (const juce::File& file, int bits)
{
    const auto ext = isStandardOutput (file) ? juce::String (".wav") : file.getFileExtension().toLowerCase();
    const auto fail = [&] (const juce::String& problem) { throw Failure ((shownName (file) + ": " + problem).toStdString()); };

    OutputFormat f;
    const auto pcm = [&] (int major, const char* name, int defaultBits, bool holdsFloat)
    {
        f.name = name;
        f.bits = bits == kDefaultBits ? defaultBits : bits;
        if (f.bits == 32 && ! holdsFloat)
            fail (juce::String (name) + " holds 16 or 24 bits; choose --bits 16 or 24");
        f.sndfileFormat = major | (f.bits == 16 ? SF_FORMAT_PCM_16 : f.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
    };
    const auto lossy = [&] (int format, const char* name, double level)
    {
        if (bits != kDefaultBits)
            fail ("--bits is for WAV, AIFF and FLAC; " + juce::String (name) + " has no bit depth");
        f.name = name;
        f.sndfileFormat = format;
        f.lossy = true;
        f.compressionLevel = level;
    };

    if (ext == ".wav" || ext == ".rf64")
        pcm (SF_FORMAT_RF64, "WAV", 32, true);
    else if (ext == ".aif" || ext == ".aiff")
        pcm (SF_FORMAT_AIFF, "AIFF", 24, true);
    else if (ext == ".flac")
        pcm (SF_FORMAT_FLAC, "FLAC", 24, false);
    else if (ext == ".ogg" || ext == ".oga")
        lossy (SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis", 0.2);
    else if (ext == ".opus")
        lossy (SF_FORMAT_OGG | SF_FORMAT_OPUS, "Opus", 0.7);
    else if (ext == ".mp3")
        lossy (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "MP3", 0.0);
    else
        fail ((ext.isEmpty() ? juce::String ("cannot write files without an extension") : "cannot write \"" + ext + "\" files")
              + "; use .wav, .aif, .aiff, .flac, .ogg, .opus or .mp3");
    return f;
}

void OutputAudio::fail (const juce::String& problem) const { throw Failure ((shownName (shown) + ": " + problem).toStdString()); }

OutputAudio::OutputAudio (const juce::File& file, const juce::File& shownAs, double sampleRate, int channels, int bits,
                          const Metadata& metadata)
    : shown (shownAs), chosenFormat (outputFormatFor (shownAs, bits)), numChannels (channels)
{
    SF_INFO info {};
    info.samplerate = (int) std::lround (sampleRate);
    info.channels = channels;
    info.format = chosenFormat.sndfileFormat;
    const bool opusRate = info.samplerate == 8000 || info.samplerate == 12000 || info.samplerate == 16000 || info.samplerate == 24000
                          || info.samplerate == 48000;
    if ((chosenFormat.sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS && ! opusRate)
        fail ("Opus holds 8, 12, 16, 24 or 48 kHz audio, not " + juce::String (info.samplerate) + " Hz; choose another format");
    if (! sf_format_check (&info))
    {
        fail (chosenFormat.name + " cannot hold " + juce::String (info.samplerate) + " Hz audio; choose another format");
    }

    handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    if (handle == nullptr)
        fail ("cannot be written: " + libraryError (nullptr));

    // A plain WAV unless the audio needs RF64's 64-bit sizes (beyond 4 GB).
    if ((chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
        sf_command (handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    sf_command (handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (chosenFormat.compressionLevel >= 0.0)
    {
        double level = chosenFormat.compressionLevel;
        sf_command (handle, SFC_SET_COMPRESSION_LEVEL, &level, sizeof (level));
        int mode = SF_BITRATE_MODE_VARIABLE;
        if ((chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
            sf_command (handle, SFC_SET_BITRATE_MODE, &mode, sizeof (mode));
    }

    // Tags before the first frame; a format that cannot hold one simply does not take it.
    for (const auto& [type, text] : metadata.strings)
        sf_set_string (handle, type, text.c_str());
    if (! metadata.broadcastInfo.empty() && (chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
        sf_command (handle, SFC_SET_BROADCAST_INFO, const_cast<char*> (metadata.broadcastInfo.data()), (int) metadata.broadcastInfo.size());
}

OutputAudio::~OutputAudio() = default;

void OutputAudio::write (const juce::AudioBuffer<float>& buffer, int start, int n)
{
    sf_count_t done = 0;
    if (chosenFormat.bits == 16)
    {
        // TPDF dither of one step (the sum of two uniform values) before rounding to 16 bits.
        shorts.resize ((size_t) (n * numChannels));
        for (int c = 0; c < numChannels; ++c)
        {
            const auto* src = buffer.getReadPointer (c, start);
            for (int i = 0; i < n; ++i)
            {
                const float v = src[i] * 32768.0f + uniform (ditherState) + uniform (ditherState);
                shorts[(size_t) (i * numChannels + c)] = (short) juce::jlimit (-32768.0f, 32767.0f, std::round (v));
            }
        }
        done = sf_writef_short (handle, shorts.data(), n);
    }
    else
    {
        interleave (buffer, numChannels, start, n, interleaved);
        done = sf_writef_float (handle, interleaved.data(), n);
    }
    if (done != n)
        fail ("cannot be written: " + libraryError (handle));
}

void OutputAudio::finish()
{
    sf_write_sync (handle);
    const int error = sf_error (handle);
    const int closed = sf_close (handle.release());
    if (error != SF_ERR_NO_ERROR || closed != 0)
        fail ("cannot be written: " + juce::String (sf_error_number (error != SF_ERR_NO_ERROR ? error : closed)).toLowerCase());
}

bool sameFile (const juce::File& a, const juce::File& b)
{
    if (a == b)
        return true;

    struct stat sa {}, sb {};
    return ::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
} // namespace kz::cli
