// OUT's format from its extension and --bits, and whether it takes IN's channels as they are.
#include "cli/OutputFormat.h"

#include "cli/Failure.h"
#include "cli/Paths.h"

#include <sndfile.hh>

namespace kz::cli
{
namespace fs = std::filesystem;

OutputFormat outputFormatFor (const fs::path& file, int bits)
{
    const auto ext = isStandardOutput (file) ? std::string (".wav") : lowerCaseExtension (file);
    const auto fail = [&] (const std::string& problem) { throw fileFailure (shownName (file), problem); };

    OutputFormat f;
    const auto pcm = [&] (int major, const char* name, int defaultBits, bool holdsFloat)
    {
        f.name = name;
        f.bits = bits == kDefaultBits ? defaultBits : bits;
        if (f.bits == 32 && ! holdsFloat)
            fail (std::string (name) + " holds 16 or 24 bits; choose --bits 16 or 24");
        f.sndfileFormat = major | (f.bits == 16 ? SF_FORMAT_PCM_16 : f.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
    };
    const auto lossy = [&] (int format, const char* name, double level)
    {
        if (bits != kDefaultBits)
            fail ("--bits is for WAV, AIFF and FLAC; " + std::string (name) + " has no bit depth");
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
        fail ((ext.empty() ? std::string ("cannot write files without an extension") : "cannot write \"" + ext + "\" files")
              + "; use .wav, .aif, .aiff, .flac, .ogg, .opus or .mp3");
    return f;
}

void checkChannelsFit (const ChannelLayout& in, const OutputFormat& out, const std::string& shownOut)
{
    const int major = out.sndfileFormat & SF_FORMAT_TYPEMASK;
    const int n = in.channels();
    if (major == SF_FORMAT_MPEG && n > 2)
        throw fileFailure (shownOut, "MP3 holds mono and stereo only, not " + std::to_string (n) + " channels; choose WAV, AIFF, FLAC, Ogg or Opus");
    if ((major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG) && n > 1)
    {
        const auto own = defaultRoles (out.sndfileFormat, n);
        if (! fitsOrder (in.roles, own))
            throw fileFailure (shownOut, out.name + " holds " + std::to_string (n) + " channels in its own order (" + roleNamesText (own)
                                             + "), not the input's (" + roleNamesText (in.roles) + "); choose another format");
    }
}

void checkChannelsFit (const fs::path& in, const fs::path& out, const OutputFormat& format)
{
    if (isStandardInput (in))
        return;
    SndfileHandle file (in.c_str());
    if (file.rawHandle() == nullptr || file.channels() < 1 || file.channels() > kz::kMostChannels)
        return; // reading it says why
    ChannelLayout layout;
    try
    {
        layout = layoutOf (file, shownName (in));
    }
    catch (const Failure&)
    {
        return; // as above
    }
    checkChannelsFit (layout, format, shownName (out));
}
} // namespace kz::cli
