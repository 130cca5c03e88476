#include "cli/AudioFiles.h"

#if KZ_CHECKS_FLAC_LENGTH
 #include <FLAC/stream_decoder.h>
#endif

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kzcli
{
namespace
{
// Whether a FLAC file still holds the last frame its stream header counts; a file cut short
// cannot be decoded to its end. JUCE's reader would quietly give silence instead.
bool flacHoldsItsLastFrame (const juce::File& file)
{
#if ! KZ_CHECKS_FLAC_LENGTH
    juce::ignoreUnused (file);
    return true;
#else
    struct Client
    {
        FLAC__uint64 totalSamples = 0;
    } client;

    const auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*)
    { return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE; };
    const auto metadata = [] (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c)
    {
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
            static_cast<Client*> (c)->totalSamples = m->data.stream_info.total_samples;
    };
    const auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};

    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return false;

    bool ok = FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), write, metadata, error, &client)
                  == FLAC__STREAM_DECODER_INIT_STATUS_OK
              && FLAC__stream_decoder_process_until_end_of_metadata (decoder);
    // An unknown length is counted by decoding, so it cannot be wrong.
    if (ok && client.totalSamples > 0)
        ok = FLAC__stream_decoder_seek_absolute (decoder, client.totalSamples - 1);

    FLAC__stream_decoder_finish (decoder);
    FLAC__stream_decoder_delete (decoder);
    return ok;
#endif
}

juce::String systemError() { return juce::String (std::strerror (errno)).toLowerCase(); }
} // namespace

juce::String shownName (const juce::File& file)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    return file.isAChildOf (cwd) ? file.getRelativePathFrom (cwd) : file.getFullPathName();
}

//==============================================================================
// Remembers whether the reader ever asked for bytes that the file does not have.
class InputAudio::WatchedStream : public juce::InputStream
{
public:
    explicit WatchedStream (std::unique_ptr<juce::FileInputStream> s) : in (std::move (s)) {}

    juce::int64 getTotalLength() override { return in->getTotalLength(); }
    bool isExhausted() override { return in->isExhausted(); }
    juce::int64 getPosition() override { return in->getPosition(); }
    bool setPosition (juce::int64 pos) override { return in->setPosition (pos); }

    int read (void* dest, int bytes) override
    {
        const int got = in->read (dest, bytes);
        if (watching && got < bytes)
            shortRead = true;
        return got;
    }

    bool watching = false, shortRead = false;

private:
    std::unique_ptr<juce::FileInputStream> in;
};

InputAudio::InputAudio (const juce::File& file) : source (file)
{
    const auto name = shownName (file);
    const auto fail = [&] (const juce::String& problem) { throw Failure ((name + ": " + problem).toStdString()); };

    if (file.isDirectory())
        fail ("is a folder, not an audio file");
    if (! file.existsAsFile())
        fail ("does not exist");
    if (::access (file.getFullPathName().toRawUTF8(), R_OK) != 0)
        fail ("cannot be read: " + systemError());
    if (file.getSize() == 0)
        fail ("is empty");

    auto fileStream = std::make_unique<juce::FileInputStream> (file);
    if (! fileStream->openedOk())
        fail ("cannot be read: " + fileStream->getStatus().getErrorMessage().toLowerCase());

    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);

    auto watched = std::make_unique<WatchedStream> (std::move (fileStream));
    stream = watched.get();
    reader.reset (formats.createReaderFor (std::move (watched)));
    if (reader == nullptr)
    {
        stream = nullptr;
        fail ("is not a WAV, AIFF or FLAC file, or is damaged");
    }

    numChannels = (int) reader->numChannels;
    rate = reader->sampleRate;
    length = reader->lengthInSamples;

    if (numChannels < 1 || numChannels > 2)
        fail ("has " + juce::String (numChannels) + " channels; only mono and stereo are supported");
    if (! (rate >= 1000.0 && rate <= 768000.0))
        fail ("has a sample rate of " + juce::String (rate) + " Hz; 1 kHz to 768 kHz are supported");
    if (length <= 0)
        fail ("holds no audio");

    // A file cut short: the last frame its header counts is missing.
    const bool isFlac = reader->getFormatName() == juce::FlacAudioFormat().getFormatName();
    if (isFlac && ! flacHoldsItsLastFrame (file))
        fail ("is truncated or damaged: it ends before the length its header gives");

    // WAV and AIFF readers ask for exactly the bytes of the frames they read (FLAC's decoder reads
    // ahead, so its short reads at the end are normal).
    stream->watching = ! isFlac;
    juce::AudioBuffer<float> last (numChannels, 1);
    reader->read (&last, 0, 1, length - 1, true, true);
    if (stream->shortRead)
        fail ("is truncated: it ends before the length its header gives");
}

InputAudio::~InputAudio() = default;

void InputAudio::read (juce::AudioBuffer<float>& buffer, int n)
{
    const int available = (int) std::min<juce::int64> (n, std::max<juce::int64> (0, length - position));
    if (available > 0)
        reader->read (&buffer, 0, available, position, true, numChannels > 1);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, available, n - available);
    position += available;

    if (stream->shortRead)
        throw Failure ((shownName (source) + ": is truncated: it ends before the length its header gives").toStdString());
}

//==============================================================================
OutputFormat outputFormatFor (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    OutputFormat out;
    if (ext == ".wav")
    {
        out.format = std::make_unique<juce::WavAudioFormat>();
        out.bitsPerSample = 32;
    }
    else if (ext == ".flac")
    {
        out.format = std::make_unique<juce::FlacAudioFormat>();
        out.bitsPerSample = 24;
    }
    else if (ext == ".aif" || ext == ".aiff")
    {
        out.format = std::make_unique<juce::AiffAudioFormat>();
        out.bitsPerSample = 24;
    }
    else
    {
        throw Failure ((shownName (file) + ": cannot write " + (ext.isEmpty() ? juce::String ("files without an extension") : "\"" + ext + "\" files")
                        + "; use .wav, .flac, .aif or .aiff")
                           .toStdString());
    }
    return out;
}

// Hands the writer the file's stream without giving it away, so that the stream's status can
// still be read after the writer has completed the file.
class OutputAudio::Borrowed : public juce::OutputStream
{
public:
    explicit Borrowed (juce::OutputStream& s) : out (s) {}

    void flush() override { out.flush(); }
    bool setPosition (juce::int64 pos) override { return out.setPosition (pos); }
    juce::int64 getPosition() override { return out.getPosition(); }
    bool write (const void* data, size_t bytes) override { return out.write (data, bytes); }

private:
    juce::OutputStream& out;
};

std::unique_ptr<juce::AudioFormatWriter> createAudioWriter (juce::AudioFormat& format, std::unique_ptr<juce::OutputStream>& stream,
                                                            double sampleRate, int channels, int bitsPerSample)
{
   #if JUCE_VERSION >= 0x080009
    // JUCE 8.0.9 describes the output in options and deprecates the older call.
    const auto options = juce::AudioFormatWriterOptions {}
                             .withSampleRate (sampleRate)
                             .withNumChannels (channels)
                             .withBitsPerSample (bitsPerSample);
    return format.createWriterFor (stream, options);
   #else
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) channels, bitsPerSample, {}, 0));
    if (writer != nullptr)
        stream.release(); // now owned by the writer
    return writer;
   #endif
}

OutputAudio::OutputAudio (const juce::File& file, const juce::File& shownAs, double sampleRate, int channels)
    : shown (shownAs), stream (std::make_unique<juce::FileOutputStream> (file)), numChannels (channels)
{
    auto format = outputFormatFor (shownAs);
    if (! stream->openedOk())
        fail();

    stream->setPosition (0);
    // The writer owns the stream it is given, so it gets a borrowing wrapper around ours.
    std::unique_ptr<juce::OutputStream> borrowed = std::make_unique<Borrowed> (*stream);
    writer = createAudioWriter (*format.format, borrowed, sampleRate, channels, format.bitsPerSample);
    if (writer == nullptr)
        throw Failure ((shownName (shown) + ": the " + format.format->getFormatName() + " writer refused "
                        + juce::String (sampleRate) + " Hz")
                           .toStdString());
}

OutputAudio::~OutputAudio() = default;

void OutputAudio::fail()
{
    throw Failure ((shownName (shown) + ": cannot be written: " + stream->getStatus().getErrorMessage().toLowerCase()).toStdString());
}

void OutputAudio::write (const juce::AudioBuffer<float>& buffer, int start, int n)
{
    const float* channels[2] {};
    for (int c = 0; c < numChannels; ++c)
        channels[c] = buffer.getReadPointer (c, start);

    if (! writer->writeFromFloatArrays (channels, numChannels, n) || stream->getStatus().failed())
        fail();
}

void OutputAudio::finish()
{
    writer.reset(); // completes the header
    stream->flush();
    if (stream->getStatus().failed())
        fail();
    stream.reset();
}

bool sameFile (const juce::File& a, const juce::File& b)
{
    if (a == b)
        return true;

    struct stat sa {}, sb {};
    return ::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
} // namespace kzcli
