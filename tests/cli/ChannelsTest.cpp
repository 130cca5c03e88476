// Files of 1 to 8 channels: each channel's role from the file (a WAV's channel mask, an AIFF's
// channel chunk) or its format's own order, its BS.1770 weight in the loudness, the order OUT keeps,
// and the mono policy.
#include "CliFixture.h"
#include "cli/ChannelLayout.h"
#include "common/Ebur128Reference.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace
{
using namespace kz::test;
using kz::cli::Role;

constexpr double kRate = 48000.0;

// Noise of a different level on each channel (channel c at 0.5 / (c + 1)), so that a channel
// weighed wrongly moves the loudness.
kz::test::AudioBuffer levelledNoise (int channels, double seconds)
{
    auto audio = noise (channels, (int) (seconds * kRate), 0.5f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < audio.frames(); ++i)
            audio.channel (c)[i] /= (float) (c + 1);
    return audio;
}

// Writes audio as WAVE_FORMAT_EXTENSIBLE (.wav) or AIFF (.aif) naming the channels' roles
// (libsndfile's SF_CHANNEL_MAP_...).
bool writeWithRoles (const fs::path& file, const kz::test::AudioBuffer& audio, const std::vector<int>& map)
{
    SF_INFO info {};
    info.samplerate = (int) kRate;
    info.channels = audio.channels();
    info.format = (file.extension() == ".aif" ? SF_FORMAT_AIFF : SF_FORMAT_WAVEX) | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open (file.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    auto roles = map;
    const bool named = sf_command (f, SFC_SET_CHANNEL_MAP_INFO, roles.data(), (int) (roles.size() * sizeof (int))) == SF_TRUE;
    std::vector<float> interleaved ((size_t) (audio.frames() * audio.channels()));
    for (int c = 0; c < audio.channels(); ++c)
        for (int i = 0; i < audio.frames(); ++i)
            interleaved[(size_t) (i * audio.channels() + c)] = audio.channel (c)[i];
    const bool ok = sf_writef_float (f, interleaved.data(), audio.frames()) == audio.frames();
    return sf_close (f) == 0 && ok && named;
}

std::vector<int> mapOf (const fs::path& file)
{
    SF_INFO info {};
    SNDFILE* f = sf_open (file.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<int> map ((size_t) info.channels);
    if (sf_command (f, SFC_GET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int))) != SF_TRUE)
        map.clear();
    sf_close (f);
    return map;
}

kz::cli::ChannelLayout layoutOfFile (const fs::path& file)
{
    SndfileHandle handle (file.c_str());
    kz::cli::ChannelLayout layout;
    EXPECT_NO_THROW (layout = kz::cli::layoutOf (handle, file.string()));
    return layout;
}

enum
{
    L = SF_CHANNEL_MAP_LEFT,
    R = SF_CHANNEL_MAP_RIGHT,
    C = SF_CHANNEL_MAP_CENTER,
    LFE = SF_CHANNEL_MAP_LFE,
    BL = SF_CHANNEL_MAP_REAR_LEFT,
    BR = SF_CHANNEL_MAP_REAR_RIGHT,
    SL = SF_CHANNEL_MAP_SIDE_LEFT,
    SR = SF_CHANNEL_MAP_SIDE_RIGHT
};

class Channels : public CliScratch
{
};

//==============================================================================
TEST (ChannelLayout, EachFormatsOwnOrderWhereTheFileNamesNone)
{
    const struct
    {
        int format, channels;
        std::string roles;
    } cases[] {
        { SF_FORMAT_WAV, 1, "M" },
        { SF_FORMAT_WAV, 2, "L R" },
        { SF_FORMAT_WAV, 3, "L R C" },
        { SF_FORMAT_WAV, 4, "L R Ls Rs" },
        { SF_FORMAT_WAV, 5, "L R C Ls Rs" }, // 5.0, not the mask's first five roles (an LFE among them)
        { SF_FORMAT_WAV, 6, "L R C LFE Ls Rs" },
        { SF_FORMAT_WAV, 8, "L R C LFE Ls Rs Lss Rss" },
        { SF_FORMAT_FLAC, 7, "L R C LFE Cs Lss Rss" },
        { SF_FORMAT_FLAC, 8, "L R C LFE Ls Rs Lss Rss" },
        { SF_FORMAT_OGG | SF_FORMAT_VORBIS, 3, "L C R" },
        { SF_FORMAT_OGG | SF_FORMAT_VORBIS, 5, "L C R Ls Rs" },
        { SF_FORMAT_OGG | SF_FORMAT_OPUS, 6, "L C R Ls Rs LFE" },
        { SF_FORMAT_OGG | SF_FORMAT_OPUS, 7, "L C R Lss Rss Cs LFE" },
        { SF_FORMAT_OGG | SF_FORMAT_VORBIS, 8, "L C R Lss Rss Ls Rs LFE" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (kz::cli::roleNamesText (kz::cli::defaultRoles (c.format, c.channels)), c.roles) << std::hex << c.format << " " << c.channels;
    EXPECT_TRUE (kz::cli::defaultRoles (SF_FORMAT_WAV, 9).empty());
}

TEST (ChannelLayout, NamesWeightsAndTheReportLine)
{
    kz::cli::ChannelLayout l;
    l.roles = kz::cli::defaultRoles (SF_FORMAT_WAV, 6);
    l.source = kz::cli::RoleSource::channelMask;
    EXPECT_EQ (l.name(), "5.1");
    EXPECT_EQ (l.weights(), (std::vector<float> { 1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f }));
    EXPECT_EQ (l.description(), "5.1 (L R C LFE Ls Rs, from the file's channel mask)");
    EXPECT_EQ (l.ebur128Roles(), (std::vector<int> { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                                                     EBUR128_RIGHT_SURROUND }));

    l.roles = kz::cli::defaultRoles (SF_FORMAT_FLAC, 8);
    l.source = kz::cli::RoleSource::defaultOrder;
    l.formatName = "FLAC";
    EXPECT_EQ (l.name(), "7.1");
    EXPECT_EQ (l.description(), "7.1 (L R C LFE Ls Rs Lss Rss, FLAC's default order)");
    EXPECT_EQ (l.engineChannels().count, 8);

    l.roles = { Role::left, Role::right };
    EXPECT_EQ (l.name(), "stereo");

    // A side pair is the surround pair where there is no back pair, and only there.
    const auto flac6 = kz::cli::defaultRoles (SF_FORMAT_FLAC, 6), flac8 = kz::cli::defaultRoles (SF_FORMAT_FLAC, 8);
    EXPECT_TRUE (kz::cli::fitsOrder ({ Role::left, Role::right, Role::centre, Role::lfe, Role::sideLeft, Role::sideRight }, flac6));
    EXPECT_FALSE (kz::cli::fitsOrder ({ Role::left, Role::right, Role::centre, Role::lfe, Role::sideRight, Role::sideLeft }, flac6));
    EXPECT_FALSE (kz::cli::fitsOrder ({ Role::left, Role::right, Role::centre, Role::lfe, Role::sideLeft, Role::sideRight,
                                        Role::surroundLeft, Role::surroundRight },
                                      flac8));

    l.roles = { Role::mono };
    EXPECT_EQ (l.description(), "mono, measured as one channel");
    EXPECT_EQ (l.weights(), std::vector<float> { 1.0f });
    l.dualMono = true;
    EXPECT_EQ (l.description(), "mono, measured as on two speakers (--dual-mono)");
    EXPECT_EQ (l.weights(), std::vector<float> { kz::EngineChannels::kDualMonoWeight });
    EXPECT_EQ (l.ebur128Roles(), std::vector<int> { EBUR128_DUAL_MONO });
}

TEST_F (Channels, RolesFromTheChannelMaskOrChunkElseTheDefaultOrder)
{
    const auto audio = levelledNoise (5, 0.1);
    ASSERT_TRUE (writeWithRoles (file ("side.wav"), audio, { L, R, C, SL, SR }));
    ASSERT_TRUE (writeAudio (file ("plain.wav"), audio, kRate));
    ASSERT_TRUE (writeWithRoles (file ("front.aif"), levelledNoise (3, 0.1), { C, L, R }));
    ASSERT_TRUE (writeAudio (file ("five.flac"), audio, kRate, 24));

    const struct
    {
        const char* file;
        std::string roles;
        kz::cli::RoleSource source;
        std::string name;
    } cases[] {
        { "side.wav", "L R C Lss Rss", kz::cli::RoleSource::channelMask, "5.0" },
        { "plain.wav", "L R C Ls Rs", kz::cli::RoleSource::defaultOrder, "5.0" },
        { "front.aif", "C L R", kz::cli::RoleSource::channelChunk, "3.0" },
        { "five.flac", "L R C Ls Rs", kz::cli::RoleSource::defaultOrder, "5.0" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const auto layout = layoutOfFile (file (c.file));
        EXPECT_EQ (kz::cli::roleNamesText (layout.roles), c.roles);
        EXPECT_EQ (layout.source, c.source);
        EXPECT_EQ (layout.name(), c.name);
    }
}

//==============================================================================
// measure's integrated loudness is libebur128's given the same roles, and its report names them.
TEST_F (Channels, MeasureWeighsEachLayoutAsLibebur128GivenTheSameRoles)
{
    enum Writer
    {
        plain,  // no roles named (writeAudio)
        roles   // WAVE_FORMAT_EXTENSIBLE with the mask
    };
    const struct
    {
        std::string name;
        const char* file;
        int channels;
        Writer writer;
        std::vector<int> map;
        bool dualMono;
        std::vector<int> reference; // libebur128's roles
        std::string layout, source;
    } cases[] {
        { "mono", "mono.wav", 1, plain, {}, false, { EBUR128_CENTER }, "mono", "default order" },
        { "dual mono", "mono.wav", 1, plain, {}, true, { EBUR128_DUAL_MONO }, "mono", "default order" },
        { "stereo", "stereo.wav", 2, plain, {}, false, { EBUR128_LEFT, EBUR128_RIGHT }, "stereo", "default order" },
        { "3.0", "three.wav", 3, roles, { L, R, C }, false, { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER }, "3.0", "channel mask" },
        { "4.0", "four.wav", 4, plain, {}, false, { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND }, "4.0",
          "default order" },
        { "5.1", "six.wav", 6, roles, { L, R, C, LFE, BL, BR }, false,
          { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND }, "5.1",
          "channel mask" },
        { "5.1 in Vorbis's order", "six.ogg", 6, plain, {}, false,
          { EBUR128_LEFT, EBUR128_CENTER, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND, EBUR128_UNUSED }, "5.1",
          "default order" },
        { "7.1", "eight.wav", 8, roles, { L, R, C, LFE, BL, BR, SL, SR }, false,
          { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
            EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND },
          "7.1", "channel mask" },
        { "5 channels naming none", "five.wav", 5, plain, {}, false,
          { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND }, "5.0", "default order" },
    };

    double monoLufs = 0.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = file (c.file);
        const auto audio = levelledNoise (c.channels, 3.0);
        if (! fs::exists (path))
        {
            ASSERT_TRUE (c.writer == roles ? writeWithRoles (path, audio, c.map) : writeAudio (path, audio, kRate));
        }

        std::vector<std::string> args { "measure", "--json", c.file };
        if (c.dualMono)
            args.push_back ("--dual-mono");
        const auto run = this->run (args);
        ASSERT_EQ (run.status, 0) << run.err;
        const auto report = nlohmann::json::parse (run.out).at (0);

        // The file as written (decoded again for Ogg).
        const auto written = readAudio (path);
        Ebur128Reference reference (c.channels, kRate, EBUR128_MODE_I);
        reference.setChannelRoles (c.reference);
        reference.addPlanar (written.samples.channelPointers(), (size_t) written.samples.frames());
        EXPECT_NEAR (report.at ("integrated_lufs").get<double>(), reference.integratedLufs(), 1e-6);

        const auto& layout = report.at ("layout");
        EXPECT_EQ (layout.at ("name"), c.layout);
        EXPECT_EQ (layout.at ("source"), c.source);
        EXPECT_EQ (layout.at ("channels").size(), (size_t) c.channels);
        if (c.name == "mono")
            monoLufs = report.at ("integrated_lufs").get<double>();
        if (c.dualMono)
        {
            EXPECT_NEAR (report.at ("integrated_lufs").get<double>() - monoLufs, 3.01, 0.005);
        }
    }
}

// --preset podcast --dual-mono brings a mono file to -16 LUFS as on two speakers: -19 LUFS as BS.1770
// measures its one channel.
TEST_F (Channels, DualMonoRenderLandsWhereStereoAndMonoConventionsAgree)
{
    ASSERT_TRUE (writeAudio (file ("mono.wav"), levelledNoise (1, 4.0), kRate));
    const auto run = this->run ({ "render", "mono.wav", "out.wav", "--preset", "podcast", "--dual-mono", "--report", "report.json" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_NE (run.out.find ("mono, measured as on two speakers (--dual-mono)"), std::string::npos) << run.out;

    const auto report = nlohmann::json::parse (readText (file ("report.json")));
    EXPECT_NEAR (report.at ("output").at ("integrated_lufs").get<double>(), -16.0, 0.1);
    EXPECT_EQ (report.at ("input").at ("layout").at ("dual_mono"), true);

    const auto out = readAudio (file ("out.wav")).samples;
    Ebur128Reference oneChannel (1, kRate, EBUR128_MODE_I);
    oneChannel.addPlanar (out.channelPointers(), (size_t) out.frames());
    EXPECT_NEAR (oneChannel.integratedLufs(), report.at ("output").at ("integrated_lufs").get<double>() - 3.01, 0.01);
}

// A stereo file of one channel twice is said to be a mono recording measured as on two speakers.
TEST_F (Channels, TheReportSaysWhenAStereoFilesChannelsAreIdentical)
{
    auto same = noise (2, 24000, 0.3f);
    std::copy_n (same.channel (0), same.frames(), same.channel (1));
    ASSERT_TRUE (writeAudio (file ("same.wav"), same, kRate));
    ASSERT_TRUE (writeAudio (file ("apart.wav"), noise (2, 24000, 0.3f), kRate));
    ASSERT_TRUE (writeAudio (file ("silent.wav"), kz::test::AudioBuffer (2, 24000), kRate));

    const std::string note = "its two channels are identical: a mono recording measured as on two speakers";
    for (const auto& [name, said] : { std::pair { "same.wav", true }, std::pair { "apart.wav", false }, std::pair { "silent.wav", false } })
    {
        SCOPED_TRACE (name);
        const auto run = this->run ({ "measure", name });
        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (run.out.find (note) != std::string::npos, said) << run.out;
        EXPECT_NE (run.out.find ("stereo (L R, WAV's default order)"), std::string::npos) << run.out;
    }
}

//==============================================================================
// A 5.1 file rendered to EBU R 128 meets it with every channel where it was, named as it was.
TEST_F (Channels, SurroundRenderMeetsThePresetKeepingTheChannelOrder)
{
    const auto in = levelledNoise (6, 4.0);
    const std::vector<int> map { L, R, C, LFE, BL, BR };
    ASSERT_TRUE (writeWithRoles (file ("in.wav"), in, map));

    const auto run = this->run ({ "render", "in.wav", "out.wav", "--preset", "ebu-r128", "--report", "report.json" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_NE (run.out.find ("5.1 (L R C LFE Ls Rs, from the file's channel mask)"), std::string::npos) << run.out;

    const auto out = readAudio (file ("out.wav")).samples;
    ASSERT_EQ (out.channels(), 6);
    ASSERT_EQ (out.frames(), in.frames());
    EXPECT_EQ (mapOf (file ("out.wav")), map);

    Ebur128Reference reference (6, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    reference.setChannelRoles ({ EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND });
    reference.addPlanar (out.channelPointers(), (size_t) out.frames());
    EXPECT_NEAR (reference.integratedLufs(), -23.0, 0.1);
    EXPECT_LE (20.0 * std::log10 (reference.truePeak()), -1.0 + 0.05);

    // Each output channel follows its own input channel, not another's.
    const auto correlation = [&] (int a, int b)
    {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (int i = 0; i < in.frames(); ++i)
        {
            ab += (double) in.channel (a)[i] * out.channel (b)[i];
            aa += (double) in.channel (a)[i] * in.channel (a)[i];
            bb += (double) out.channel (b)[i] * out.channel (b)[i];
        }
        return ab / std::sqrt (aa * bb);
    };
    for (int c = 0; c < 6; ++c)
        for (int other = 0; other < 6; ++other)
        {
            if (other == c)
                EXPECT_GT (correlation (c, c), 0.9) << "channel " << c;
            else
                EXPECT_LT (std::abs (correlation (other, c)), 0.1) << "input " << other << " in output " << c;
        }

    const auto report = nlohmann::json::parse (readText (file ("report.json")));
    EXPECT_EQ (report.at ("input").at ("layout").at ("channels"), (nlohmann::json { "L", "R", "C", "LFE", "Ls", "Rs" }));
    EXPECT_EQ (report.at ("input").at ("layout").at ("weights"), (nlohmann::json { 1.0, 1.0, 1.0, 0.0, 1.41, 1.41 }));
}

// An output that cannot hold the channels as they are is refused in one line before any work.
TEST_F (Channels, OutputsThatWouldLoseOrMislabelChannelsAreRefused)
{
    ASSERT_TRUE (writeAudio (file ("six.wav"), levelledNoise (6, 0.5), kRate));
    ASSERT_TRUE (writeAudio (file ("six.ogg"), levelledNoise (6, 0.5), kRate));
    ASSERT_TRUE (writeWithRoles (file ("side.wav"), levelledNoise (6, 0.5), { L, R, C, LFE, SL, SR }));
    const struct
    {
        std::vector<std::string> args;
        std::string message; // empty: rendered
    } cases[] {
        { { "render", "six.wav", "out.mp3" }, "out.mp3: MP3 holds mono and stereo only, not 6 channels; choose WAV, AIFF, FLAC, Ogg or Opus" },
        { { "render", "six.wav", "out.ogg" },
          "out.ogg: Ogg Vorbis holds 6 channels in its own order (L C R Ls Rs LFE), not the input's (L R C LFE Ls Rs); choose another format" },
        { { "render", "six.ogg", "out.wav" }, "out.wav: WAV cannot name the input's channels in their order (L C R Ls Rs LFE); choose another format" },
        { { "render", "six.wav", "out.flac" }, "" },
        { { "render", "six.ogg", "out.opus" }, "" }, // the refused ones first: nothing of theirs is left
        { { "render", "side.wav", "out.flac" }, "" }, // side surrounds are FLAC's 5.1 surrounds
    };
    const auto before = listing();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args[2]);
        const auto run = this->run (c.args);
        if (c.message.empty())
        {
            EXPECT_EQ (run.status, 0) << run.err;
            EXPECT_EQ (layoutOfFile (file (c.args[2])).channels(), 6);
            continue;
        }
        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.err, "kz-loudness: " + c.message + "\n");
        EXPECT_EQ (listing(), before);
    }
}
} // namespace
