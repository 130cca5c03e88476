// Dialogue-gated loudness through kz-loudness: measured, checked, and levelled on, on programmes of
// real recorded speech over real music (recordings from Debian packages that make deps installs).

#include "CliFixture.h"
#include "DialogueMixFile.h"

#include <nlohmann/json.hpp>

namespace
{
using kz::test::readText;

namespace fs = std::filesystem;
using Dialogue = kz::test::CliScratch;

constexpr int kPrompts = 5; // about 80 s of dialogue, then 30 s of music alone

TEST_F (Dialogue, MeasureReadsTheDialogueAndLeavesTheMusicOut)
{
    const auto mix = kz::test::writeDialogueMix (file ("mix.wav"), 10.0, 48000, kPrompts);
    ASSERT_TRUE (mix.written);

    const auto run = this->run ({ "measure", "--dialogue", "--json", "mix.wav" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto input = nlohmann::json::parse (run.out)[0];
    const auto dialogue = input["dialogue"];
    // The louder music-only passage would pull a whole-programme reading up; the dialogue's is the
    // speech stem's, within what the music under the speech adds at +10 LU.
    EXPECT_NEAR (dialogue["integrated_lufs"].get<double>(), mix.speechLufs, 0.3);
    EXPECT_GT (input["integrated_lufs"].get<double>(), mix.speechLufs + 0.5);
    EXPECT_TRUE (dialogue["enough_speech"].get<bool>());
    // Most of the dialogue part (it has pauses and a second of music first), none of the music alone.
    EXPECT_GT (dialogue["share"].get<double>(), 0.6 * mix.dialoguePart);
    EXPECT_LT (dialogue["share"].get<double>(), mix.dialoguePart);

    const auto table = this->run ({ "measure", "--dialogue", "mix.wav" });
    EXPECT_NE (table.out.find ("dialogue share"), std::string::npos) << table.out;
}

TEST_F (Dialogue, ThePresetLandsTheDialogueAndItsCheckAgrees)
{
    const auto mix = kz::test::writeDialogueMix (file ("mix.wav"), 10.0, 48000, kPrompts);
    ASSERT_TRUE (mix.written);

    const auto rendered = run ({ "render", "mix.wav", "out.wav", "--preset", "dialogue", "--check", "dialogue", "--report", "r.json" });
    ASSERT_EQ (rendered.status, 0) << rendered.err << rendered.out;
    const auto report = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_EQ (report["settings"]["anchor"], "dialogue");
    EXPECT_TRUE (report["settings"]["anchored_on_dialogue"].get<bool>());
    EXPECT_EQ (report["settings"]["mode"], "linear");
    EXPECT_NEAR (report["output"]["dialogue"]["integrated_lufs"].get<double>(), -27.0, 0.1);
    EXPECT_LE (report["output"]["true_peak_dbtp"].get<double>(), -2.0 + 1e-6);
    EXPECT_TRUE (report["check"]["complies"].get<bool>());

    // Measured afresh (the speech found again in the quieter output), the dialogue is where the
    // render put it, and the check agrees.
    const auto measured = run ({ "measure", "--check", "dialogue", "--json", "out.wav" });
    ASSERT_EQ (measured.status, 0) << measured.err << measured.out;
    const auto output = nlohmann::json::parse (measured.out)[0];
    EXPECT_NEAR (output["dialogue"]["integrated_lufs"].get<double>(), -27.0, 0.5);
    EXPECT_TRUE (output["check"]["complies"].get<bool>());

    // The whole programme held to the dialogue's target would fail the delivery.
    const auto programme = run ({ "measure", "--check", "ebu-r128", "--json", "out.wav" });
    EXPECT_LT (nlohmann::json::parse (programme.out)[0]["integrated_lufs"].get<double>(), -25.0);
}

TEST_F (Dialogue, TheRiderWithExactLandsTheDialogueToo)
{
    const auto mix = kz::test::writeDialogueMix (file ("mix.wav"), 10.0, 44100, kPrompts);
    ASSERT_TRUE (mix.written);

    const auto rendered = run ({ "render", "mix.wav", "out.wav", "--anchor", "dialogue", "--target", "-20", "--exact", "--report", "r.json" });
    ASSERT_EQ (rendered.status, 0) << rendered.err;
    const auto report = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_EQ (report["settings"]["mode"], "ride");
    EXPECT_NEAR (report["output"]["dialogue"]["integrated_lufs"].get<double>(), -20.0, 0.1);
}

TEST_F (Dialogue, MusicAloneIsHeldToTheWholeProgrammesTarget)
{
    ASSERT_TRUE (kz::test::writeMusicAlone (file ("music.wav"), 30.0));

    const auto measured = run ({ "measure", "--dialogue", "--json", "music.wav" });
    ASSERT_EQ (measured.status, 0) << measured.err;
    const auto dialogue = nlohmann::json::parse (measured.out)[0]["dialogue"];
    EXPECT_FALSE (dialogue["enough_speech"].get<bool>());
    EXPECT_LT (dialogue["share"].get<double>(), 0.01);

    // The dialogue preset then brings the whole programme to -24 LUFS, and says so.
    const auto rendered = run ({ "render", "music.wav", "out.wav", "--preset", "dialogue", "--check", "dialogue", "--report", "r.json" });
    ASSERT_EQ (rendered.status, 0) << rendered.err << rendered.out;
    EXPECT_NE (rendered.out.find ("too little dialogue to anchor on"), std::string::npos) << rendered.out;
    const auto report = nlohmann::json::parse (readText (file ("r.json")));
    EXPECT_FALSE (report["settings"]["anchored_on_dialogue"].get<bool>());
    EXPECT_NEAR (report["output"]["integrated_lufs"].get<double>(), -24.0, 0.1);
    EXPECT_TRUE (report["check"]["complies"].get<bool>());
}

TEST_F (Dialogue, TheAnchorIsNotForAlbums)
{
    fs::create_directory (file ("out"));
    const auto run = this->run ({ "render", "a.wav", "--out-dir", "out", "--album", "--anchor", "dialogue" });
    EXPECT_EQ (run.status, 2);
    EXPECT_NE (run.err.find ("does not anchor on dialogue"), std::string::npos) << run.err;
}
} // namespace
