// The offline leveller's quality beside today's tools, in one run on one podcast made of real
// recordings (LevelMaterial.h): four speakers 4 to 16 LU apart, room tone, a talker who moves off
// the microphone, applause and a talker cutting in at turn changes, a music intro and outro. Each
// tool renders the podcast towards -16 LUFS under -1 dBTP, and the table gives what a listener
// hears of it. Not a test: it measures, and exits 0 whatever the figures.
//
//   kz_level_quality KZ_LOUDNESS KZ_EXACT_GAINS FOLDER
//
// The tools: the leveller (kz-loudness render --mode level --true-peak, one render); the podcast
// preset, which levels (with --exact); the preset's rider (--preset podcast --mode ride, the
// podcast preset until the leveller); ffmpeg's loudnorm (single pass, I=-16:TP=-1) and dynaudnorm
// (its defaults); and the bound, an exact gain per turn and music part (stepping in the pauses)
// through the same engine pass and limiter (kz_exact_gains).
#include "LevelMaterial.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace kz::bench;

constexpr double kTarget = -16.0;

std::string quoted (const fs::path& p) { return "'" + p.string() + "'"; }

struct Tool
{
    std::string name;
    std::string command; // empty: the input as it is
    fs::path out;
    double target = kTarget; // what its turns are judged against
};

std::string signedFigure (double v)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%+.1f", v);
    return text;
}

std::string figure (double v, int decimals = 1)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.*f", decimals, v);
    return text;
}

std::string list (const std::vector<double>& values, bool withSign)
{
    std::string s;
    for (double v : values)
    {
        char text[32];
        std::snprintf (text, sizeof (text), withSign ? "%+.1f" : "%.1f", v);
        s += (s.empty() ? "" : " / ") + std::string (text);
    }
    return s;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: kz_level_quality KZ_LOUDNESS KZ_EXACT_GAINS FOLDER\n");
        return 2;
    }
    const fs::path kz = argv[1], exactGains = argv[2], folder = argv[3];
    fs::create_directories (folder);

    Material material;
    try
    {
        material = makeMaterial (podcastRecipe());
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "kz_level_quality: %s\n", e.what());
        return 1;
    }
    const auto in = folder / "podcast.wav";
    const auto gains = folder / "exact-gains.txt";
    if (! writeWave (in.string(), material.programme))
    {
        std::fprintf (stderr, "kz_level_quality: cannot write %s\n", in.c_str());
        return 1;
    }
    std::ofstream (gains) << material.exactGains;

    std::printf ("%s: %.0f s; %zu turns of %zu speakers (", in.c_str(), material.programme.frames() / (double) kRate,
                 material.turns.size(), material.speakerNames.size());
    for (size_t s = 0; s < material.speakerNames.size(); ++s)
        std::printf ("%s%s", s > 0 ? ", " : "", material.speakerNames[s].c_str());
    std::printf ("), %zu music parts, %zu pauses of room tone\n\n", material.music.size(), material.pauses.size());

    const std::string ffmpeg = "ffmpeg -nostdin -v error -y -i " + quoted (in) + " -af ";
    const auto render = [&] (const char* out, const std::string& options)
    { return quoted (kz) + " render " + quoted (in) + " " + quoted (folder / out) + " " + options + " --quiet"; };
    const std::vector<Tool> tools {
        { "input", "", in },
        { "render --mode level --true-peak", render ("level.wav", "--mode level --true-peak"), folder / "level.wav" },
        { "render --preset podcast", render ("podcast-preset.wav", "--preset podcast"), folder / "podcast-preset.wav" },
        { "render --preset podcast --mode ride", render ("podcast-ride.wav", "--preset podcast --mode ride"), folder / "podcast-ride.wav" },
        { "ffmpeg loudnorm", ffmpeg + "loudnorm=I=-16:TP=-1 -ar 48000 -c:a pcm_f32le " + quoted (folder / "loudnorm.wav"), folder / "loudnorm.wav" },
        { "ffmpeg dynaudnorm", ffmpeg + "dynaudnorm -c:a pcm_f32le " + quoted (folder / "dynaudnorm.wav"), folder / "dynaudnorm.wav" },
        { "exact gain per turn (the bound)", quoted (exactGains) + " " + quoted (in) + " " + quoted (folder / "bound.wav") + " " + quoted (gains) + " --true-peak",
          folder / "bound.wav" },
        // The dialogue preset aims the dialogue at -27 LUFS under -2 dBTP: one static gain, or levelled.
        { "render --preset dialogue", render ("dialogue.wav", "--preset dialogue"), folder / "dialogue.wav", -27.0 },
        { "render --preset dialogue --mode level", render ("dialogue-level.wav", "--preset dialogue --mode level"), folder / "dialogue-level.wav",
          -27.0 },
    };

    std::printf ("Each turn and music part measured alone (libebur128), skipping its first second; target %.0f LUFS, ceiling -1 dBTP.\n",
                 kTarget);
    std::printf ("%-36s %8s %8s %8s %8s %8s %13s %13s %7s %7s %7s\n", "tool", "speakers", "turns", "worst", "pauses", "wobble",
                 "music off", "music LRA", "whole", "true", "time");
    std::printf ("%-36s %8s %8s %8s %8s %8s %13s %13s %7s %7s %7s\n", "", "spread", "spread", "turn off", "lifted", "in 3 s",
                 "intro/outro", "lost", "LUFS", "peak", "s");
    std::printf ("%-36s %8s %8s %8s %8s %8s %13s %13s %7s %7s %7s\n", "goal", "<= 1.0", "", "+-1.5", "<= 0.5", "<= 0.5", "+-1.0",
                 "<= 3.0", "-16+-.1", "<= -1", "");
    for (const auto& tool : tools)
    {
        double seconds = 0.0;
        if (! tool.command.empty())
        {
            const auto started = std::chrono::steady_clock::now();
            if (std::system (tool.command.c_str()) != 0)
            {
                std::printf ("%-36s failed: %s\n", tool.name.c_str(), tool.command.c_str());
                continue;
            }
            seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        }
        Audio out;
        try
        {
            out = readAudio (tool.out.string(), "");
        }
        catch (const std::exception&)
        {
            std::printf ("%-36s cannot read %s\n", tool.name.c_str(), tool.out.c_str());
            continue;
        }
        if (out.rate != kRate || out.channels.size() != 2)
        {
            std::printf ("%-36s wrote %d Hz, %zu channels\n", tool.name.c_str(), out.rate, out.channels.size());
            continue;
        }
        if (std::getenv ("KZ_LEVEL_TURNS") != nullptr)
            std::fprintf (stderr, "%s:\n", tool.name.c_str());
        const auto q = judge (material, out, tool.target, std::getenv ("KZ_LEVEL_TURNS") != nullptr);
        std::printf ("%-36s %8s %8s %8s %8s %8s %13s %13s %7s %7s %7s\n", tool.name.c_str(), figure (q.speakersSpreadLu).c_str(),
                     figure (q.turnsSpreadLu).c_str(), signedFigure (q.worstTurnOffLu).c_str(),
                     tool.command.empty() ? "-" : signedFigure (q.pausesLiftedDb).c_str(), tool.command.empty() ? "-" : figure (q.wobbleDb, 2).c_str(),
                     list (q.musicOffLu, true).c_str(), tool.command.empty() ? "-" : list (q.musicRangeLostLu, false).c_str(),
                     figure (q.wholeLufs, 2).c_str(), figure (q.truePeakDbtp, 2).c_str(), tool.command.empty() ? "-" : figure (seconds, 1).c_str());
    }
    std::printf ("\nspeakers spread: each speaker's turns together; worst turn off: the turn furthest from the target;\n"
                 "pauses lifted: the most a pause's gain (OUT's K-weighted power over IN's, per 100 ms) rose over the gain of the 2 s of speech\n"
                 "either side; wobble: per turn, the median over 3 s windows of the range of its 400 ms voiced blocks' gains, the largest over turns;\n"
                 "music LRA lost: each part's loudness range in IN less that in OUT. The dialogue preset's rows are judged against its\n"
                 "-27 LUFS (dialogue-gated), under its -2 dBTP.\n");
    return 0;
}
