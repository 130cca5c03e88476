#include "cli/AudioFiles.h"

#include "cli/Failure.h"
#include "cli/Paths.h"
#include "cli/WaveChunks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace kz::cli
{
namespace fs = std::filesystem;

void interleave (const float* const* planar, int channels, int start, int n, std::vector<float>& into)
{
    into.resize ((size_t) (n * channels));
    for (int c = 0; c < channels; ++c)
    {
        const auto* src = planar[c] + start;
        for (int i = 0; i < n; ++i)
            into[(size_t) (i * channels + c)] = src[i];
    }
}

void deinterleave (const float* interleaved, int channels, int n, AudioBuffer& buffer)
{
    for (int c = 0; c < buffer.channels(); ++c)
    {
        auto* dest = buffer.channel (c);
        const int from = std::min (c, channels - 1);
        for (int i = 0; i < n; ++i)
            dest[i] = interleaved[(size_t) (i * channels + from)];
    }
}

namespace
{
// libsndfile's error text for messages: "unrecognised format", not "Unrecognised format.".
std::string libraryError (std::string text)
{
    while (! text.empty() && text.back() == '.')
        text.pop_back();
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return text;
}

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
std::optional<SF_CHUNK_INFO> findChunk (SndfileHandle& file, const char* id, std::vector<unsigned char>* bytes = nullptr)
{
    SF_CHUNK_INFO chunk {};
    std::strncpy (chunk.id, id, sizeof (chunk.id) - 1);
    chunk.id_size = (unsigned int) std::strlen (chunk.id);
    auto* at = sf_get_chunk_iterator (file.rawHandle(), &chunk);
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
std::optional<std::int64_t> declaredFrames (SndfileHandle& file)
{
    const int frameBytes = bytesPerSample (file.format()) * file.channels();
    if (frameBytes == 0)
        return std::nullopt;
    const int type = file.format() & SF_FORMAT_TYPEMASK;
    if (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX)
    {
        const auto data = findChunk (file, "data");
        if (! data || data->datalen == 0 || data->datalen == 0xFFFFFFFFu)
            return std::nullopt;
        return (std::int64_t) data->datalen / frameBytes;
    }
    if (type == SF_FORMAT_AIFF)
    {
        // COMM: channels (2 bytes), then the frames (4 bytes, big-endian).
        std::vector<unsigned char> comm;
        if (! findChunk (file, "COMM", &comm) || comm.size() < 6)
            return std::nullopt;
        const auto frames = (std::uint32_t) comm[2] << 24 | (std::uint32_t) comm[3] << 16 | (std::uint32_t) comm[4] << 8 | comm[5];
        return frames == 0 || frames == 0xFFFFFFFFu ? std::nullopt : std::optional<std::int64_t> (frames);
    }
    return std::nullopt;
}

// Every chunk of a WAV or AIFF header with this id, as its bytes.
std::vector<std::string> chunksWithId (SndfileHandle& file, const char* id)
{
    std::vector<std::string> found;
    SF_CHUNK_INFO chunk {};
    std::strncpy (chunk.id, id, sizeof (chunk.id) - 1);
    chunk.id_size = (unsigned int) std::strlen (chunk.id);
    for (auto* at = sf_get_chunk_iterator (file.rawHandle(), &chunk); at != nullptr; at = sf_next_chunk_iterator (at))
    {
        SF_CHUNK_INFO info {};
        if (sf_get_chunk_size (at, &info) != SF_ERR_NO_ERROR)
            continue;
        std::string bytes (info.datalen, '\0');
        info.data = bytes.data();
        if (sf_get_chunk_data (at, &info) == SF_ERR_NO_ERROR)
            found.push_back (std::move (bytes));
    }
    return found;
}

// The chunks of a WAV that OUT carries as they are: its cue points and their labels, iXML and axml.
std::vector<HeaderChunk> waveChunksToCarry (SndfileHandle& file)
{
    std::vector<HeaderChunk> carried;
    for (const char* id : { "iXML", "axml", "cue " })
        for (auto& bytes : chunksWithId (file, id))
            carried.push_back ({ id, std::move (bytes) });
    for (auto& bytes : chunksWithId (file, "LIST"))
        if (bytes.compare (0, 4, "adtl") == 0) // a LIST of INFO is tags
            carried.push_back ({ "LIST", std::move (bytes) });
    return carried;
}

bool isWave (int format)
{
    const int type = format & SF_FORMAT_TYPEMASK;
    return type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64;
}

constexpr int kStringTypes[] { SF_STR_TITLE,   SF_STR_COPYRIGHT, SF_STR_SOFTWARE,    SF_STR_ARTIST, SF_STR_COMMENT,
                               SF_STR_DATE,    SF_STR_ALBUM,     SF_STR_LICENSE,     SF_STR_TRACKNUMBER, SF_STR_GENRE };

// A fast, deterministic uniform value in [-0.5, 0.5) (xorshift32).
float uniform (std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (float) state * (1.0f / 4294967296.0f) - 0.5f;
}
} // namespace

//==============================================================================
void InputAudio::fail (const std::string& problem) const { throw fileFailure (shown, problem); }

// What a file libsndfile cannot open is: another container (and how to convert it), an audio
// format it knows that is damaged, or something else.
void InputAudio::failUnreadable (const std::string& libraryText) const
{
    if (const auto container = foreignContainer (source); ! container.empty())
        fail ("is " + container + ", which kz-loudness does not read; convert it with ffmpeg: ffmpeg -i " + shellWord (shown)
              + " -f wav - | kz-loudness render - OUT");
    if (const auto format = audioFormatOf (source); ! format.empty())
        fail ("is a damaged " + format + " file: " + libraryError (libraryText));
    fail ("is not an audio file kz-loudness reads (WAV, AIFF, FLAC, Ogg, Opus, MP3)");
}

InputAudio::InputAudio (const fs::path& file, const std::string& shownAs)
    : source (file), shown (shownAs.empty() ? shownName (file) : shownAs)
{
    if (isStandardInput (file))
    {
        handle = SndfileHandle (STDIN_FILENO, false, SFM_READ);
        if (handle.rawHandle() == nullptr)
            fail ("is not a WAV stream: " + libraryError (handle.strError()));
    }
    else
    {
        std::error_code error;
        const auto status = fs::status (file, error);
        if (fs::is_directory (status))
            fail ("is a folder, not an audio file");
        if (! fs::exists (status))
            fail ("does not exist");
        if (::access (file.c_str(), R_OK) != 0)
            fail ("cannot be read: " + systemError());
        if (fs::is_regular_file (status) && fs::file_size (file, error) == 0)
            fail ("is empty");

        handle = SndfileHandle (file.c_str(), SFM_READ);
        if (handle.rawHandle() == nullptr)
            failUnreadable (handle.strError());
        length = handle.frames();
    }

    numChannels = handle.channels();
    rate = handle.samplerate();
    if (numChannels < 1 || numChannels > kz::kMostChannels)
        fail ("has " + std::to_string (numChannels) + " channels; 1 to " + std::to_string (kz::kMostChannels) + " are supported");
    if (! (rate >= 1000.0 && rate <= 768000.0))
        fail ("has a sample rate of " + std::to_string (handle.samplerate()) + " Hz; 1 kHz to 768 kHz are supported");
    if (length == 0)
        fail ("holds no audio");
    meta.layout = layoutOf (handle, shown);

    if (isStandardInput (file))
    {
        // TagLib cannot read a stream: the text libsndfile finds.
        std::vector<std::pair<int, std::string>> strings;
        for (int type : kStringTypes)
            if (const char* text = handle.getString (type); text != nullptr && *text != 0)
                strings.emplace_back (type, text);
        meta.tags = tagsFromStrings (strings);
    }
    else
    {
        std::vector<std::pair<std::string, std::string>> aiffText;
        if ((handle.format() & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF)
            for (const char* id : { "NAME", "AUTH", "(c) ", "ANNO" })
                for (auto& text : chunksWithId (handle, id))
                    aiffText.emplace_back (id, std::move (text));
        meta.tags = readTags (file, handle.format(), aiffText);
    }
    if (isWave (handle.format()))
    {
        meta.chunks = waveChunksToCarry (handle);
        if (auto bext = chunksWithId (handle, "bext"); ! bext.empty())
            meta.broadcastChunk = std::move (bext.front());
    }

    if (lengthKnown())
        checkComplete();
}

void InputAudio::checkComplete()
{
    // A file cut short: its header declares more frames than libsndfile finds there, or the last
    // frame cannot be decoded.
    const auto declared = declaredFrames (handle);
    float last[kz::kMostChannels] {};
    if ((declared && *declared > length) || handle.seek (length - 1, SEEK_SET) < 0 || handle.readf (last, 1) != 1
        || handle.seek (0, SEEK_SET) != 0)
        fail ("is truncated or damaged: it ends before the length its header gives");
}

int InputAudio::read (AudioBuffer& buffer, int n)
{
    const int got = readInterleaved (interleaved, n);
    deinterleave (interleaved.data(), numChannels, got, buffer);
    for (int c = 0; c < buffer.channels(); ++c)
        std::fill (buffer.channel (c) + got, buffer.channel (c) + n, 0.0f);
    return got;
}

int InputAudio::readInterleaved (std::vector<float>& into, int n)
{
    const int wanted = lengthKnown() ? (int) std::min<std::int64_t> (n, std::max<std::int64_t> (0, length - position)) : n;
    into.resize ((size_t) (n * numChannels));
    int got = 0;
    while (got < wanted)
    {
        const auto r = handle.readf (into.data() + (size_t) (got * numChannels), wanted - got);
        if (r <= 0)
            break;
        got += (int) r;
    }
    if (got < wanted && lengthKnown())
        fail ("is truncated or damaged: it ends before the length its header gives");
    if (handle.error() != SF_ERR_NO_ERROR)
        fail ("cannot be read: " + libraryError (handle.strError()));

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
    if (handle.seek (0, SEEK_SET) != 0)
        fail ("cannot be read: " + libraryError (handle.strError()));
    position = 0;
}

//==============================================================================
void OutputAudio::fail (const std::string& problem) const { throw fileFailure (shown, problem); }

OutputAudio::OutputAudio (const fs::path& file, const std::string& shownAs, const OutputFormat& format, double sampleRate,
                          int channels, const Metadata& metadata)
    : path (file), shown (shownAs), chosenFormat (format), tags (metadata.tags), numChannels (channels)
{
    const int samplerate = (int) std::lround (sampleRate);
    const bool opusRate = samplerate == 8000 || samplerate == 12000 || samplerate == 16000 || samplerate == 24000 || samplerate == 48000;
    if ((chosenFormat.sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS && ! opusRate)
        fail ("Opus holds 8, 12, 16, 24 or 48 kHz audio, not " + std::to_string (samplerate) + " Hz; choose another format");
    if (! SndfileHandle::formatCheck (chosenFormat.sndfileFormat, channels, samplerate))
        fail (chosenFormat.name + " cannot hold " + std::to_string (samplerate) + " Hz audio; choose another format");

    handle = SndfileHandle (file.c_str(), SFM_WRITE, chosenFormat.sndfileFormat, channels, samplerate);
    if (handle.rawHandle() == nullptr)
        fail ("cannot be written: " + libraryError (handle.strError()));

    // A plain WAV unless the audio needs RF64's 64-bit sizes (beyond 4 GB).
    if ((chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
        handle.command (SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    handle.command (SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (chosenFormat.compressionLevel >= 0.0)
    {
        double level = chosenFormat.compressionLevel;
        handle.command (SFC_SET_COMPRESSION_LEVEL, &level, sizeof (level));
        int mode = SF_BITRATE_MODE_VARIABLE;
        if ((chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
            handle.command (SFC_SET_BITRATE_MODE, &mode, sizeof (mode));
    }

    // The broadcast extension before the first frame, where its loudness is written once measured;
    // the other chunks after the audio, at their exact sizes.
    const int type = chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK;
    if (isWave (type) && ! metadata.broadcastChunk.empty())
    {
        auto bext = metadata.broadcastChunk;
        SF_CHUNK_INFO info {};
        std::memcpy (info.id, "bext", 4);
        info.id_size = 4;
        info.datalen = (unsigned int) bext.size();
        info.data = bext.data();
        if (const int error = sf_set_chunk (handle.rawHandle(), &info); error != SF_ERR_NO_ERROR)
            fail ("cannot be written: " + libraryError (sf_error_number (error)));
    }
    if (isWave (type))
        trailingChunks = metadata.chunks;
    if (isWave (type) || type == SF_FORMAT_AIFF)
        nameChannels (metadata.layout);
    if (isWave (type) || type == SF_FORMAT_AIFF)
    {
        const auto tagged = tagChunks (tags, isWave (type) ? TagContainer::riffWave : TagContainer::aiff);
        trailingChunks.insert (trailingChunks.end(), tagged.begin(), tagged.end());
        tags = {}; // written with the chunks
    }
}

void OutputAudio::nameChannels (const ChannelLayout& layout)
{
    // Mono and stereo of their format's own order stay as the writer leaves them.
    const bool named = layout.source != RoleSource::defaultOrder;
    if (layout.channels() != numChannels || (numChannels <= 2 && ! named))
        return;
    auto map = layout.sndfileMap();
    if (handle.command (SFC_SET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int))) == SF_TRUE || numChannels <= 2)
        return;
    // A WAV's mask lists its channels in one order; an AIFF without a channel chunk is read in
    // that order too.
    const bool readAlike = (chosenFormat.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF
                           && fitsOrder (layout.roles, defaultRoles (SF_FORMAT_AIFF, numChannels));
    if (! readAlike)
        fail (chosenFormat.name + " cannot name the input's channels in their order (" + roleNamesText (layout.roles) + "); choose another format");
}

std::string Metadata::waveOnlyParts() const
{
    std::string parts;
    const auto add = [&] (const char* what)
    {
        if (parts.find (what) == std::string::npos)
            parts += (parts.empty() ? "" : ", ") + std::string (what);
    };
    if (! broadcastChunk.empty())
        add ("broadcast extension (bext)");
    for (const auto& c : chunks)
        add (c.id == "cue " ? "cue points" : c.id == "LIST" ? "cue labels" : c.id == "iXML" ? "iXML" : "axml");
    return parts;
}

void OutputAudio::write (const AudioBuffer& buffer, int start, int n)
{
    sf_count_t done = 0;
    if (chosenFormat.bits == 16)
    {
        // TPDF dither of one step (the sum of two uniform values) before rounding to 16 bits.
        shorts.resize ((size_t) (n * numChannels));
        for (int c = 0; c < numChannels; ++c)
        {
            const auto* src = buffer.channel (c) + start;
            for (int i = 0; i < n; ++i)
            {
                const float v = src[i] * 32768.0f + uniform (ditherState) + uniform (ditherState);
                shorts[(size_t) (i * numChannels + c)] = (short) std::clamp (std::round (v), -32768.0f, 32767.0f);
            }
        }
        done = handle.writef (shorts.data(), n);
    }
    else
    {
        interleave (buffer.channelPointers(), numChannels, start, n, interleaved);
        done = handle.writef (interleaved.data(), n);
    }
    if (done != n)
        fail ("cannot be written: " + libraryError (handle.strError()));
}

void OutputAudio::finish()
{
    handle.writeSync();
    const int error = handle.error();
    const int closed = sf_close (handle.takeOwnership());
    if (error != SF_ERR_NO_ERROR || closed != 0)
    {
        std::string text = sf_error_number (error != SF_ERR_NO_ERROR ? error : closed);
        std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        fail ("cannot be written: " + text);
    }
    appendChunks (path, shown, trailingChunks);
    writeTagsInto (path, shown, chosenFormat.sndfileFormat, tags);
}
} // namespace kz::cli
