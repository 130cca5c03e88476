#include "DialogueMixFile.h"

#include "speech/Mixes.h"

#include <sndfile.hh>

namespace kz::test
{
namespace
{
bool writeWave (const std::filesystem::path& file, const Audio& audio)
{
    SndfileHandle out (file.c_str(), SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) audio.channels.size(), audio.rate);
    if (! out)
        return false;
    std::vector<float> interleaved;
    for (int i = 0; i < audio.frames(); ++i)
        for (const auto& c : audio.channels)
            interleaved.push_back (c[(size_t) i]);
    return out.writef (interleaved.data(), audio.frames()) == audio.frames();
}
} // namespace

DialogueMixFile writeDialogueMix (const std::filesystem::path& file, double speechToMusicLu, int rate, int prompts)
{
    const auto mix = makeMix (speechToMusicLu, rate, (size_t) prompts);
    DialogueMixFile written;
    written.written = ! mix.programme.channels.empty() && writeWave (file, mix.programme);
    written.speechLufs = mix.speechLufs;
    written.dialoguePart = mix.programme.frames() > 0 ? (double) mix.dialogueFrames / mix.programme.frames() : 0.0;
    return written;
}

bool writeMusicAlone (const std::filesystem::path& file, double seconds)
{
    auto music = readMusic ("introzik");
    if (music.channels.empty() || music.frames() < (int) (seconds * music.rate))
        return false;
    for (auto& c : music.channels)
        c.resize ((size_t) (seconds * music.rate));
    return writeWave (file, music);
}
} // namespace kz::test
