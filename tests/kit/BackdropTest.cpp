#include "PaintFixture.h"

namespace kz::test
{
using Backdrop = EditorFixture;

// The image's pixel storage, to tell a reused cache from a new one (JUCE 8 returns it as a
// reference-counted pointer, JUCE 7 as a plain one).
namespace
{
const juce::ImagePixelData* pixelsOf (const juce::Image& image) { return image.getPixelData(); }
} // namespace

TEST_F (Backdrop, RendersOncePerSizeAtDoubleResolution)
{
    editor->logo = {}; // keep the logo column clear to see the vignette
    editor->setNeonBackdrop (true);
    ASSERT_TRUE (editor->backdrop != nullptr);
    EXPECT_FALSE (editor->backdropCache.isValid());

    const auto plain = [this]
    {
        auto saved = std::move (editor->backdrop);
        editor->backdrop = nullptr;
        auto image = render();
        editor->backdrop = std::move (saved);
        return image;
    }();

    auto image = render();
    ASSERT_TRUE (editor->backdropCache.isValid());
    EXPECT_EQ (editor->backdropCache.getWidth(), 728);
    EXPECT_EQ (editor->backdropCache.getHeight(), 440);
    // Kept alive, so a new cache cannot take over the same storage.
    const auto firstCache = editor->backdropCache;
    const auto* pixels = pixelsOf (firstCache);

    // The upper-right glow and strands light the background; the left column stays dark.
    EXPECT_NE (image.getPixelAt (300, 10), plain.getPixelAt (300, 10));
    EXPECT_TRUE (coloursNear (image.getPixelAt (95, 110), kz::kBg, 6));

    // Same size: only drawn, even when the vignette's offset changed since.
    editor->logoOffsetY = 40;
    const auto again = render();
    EXPECT_EQ (pixelsOf (editor->backdropCache), pixels);
    EXPECT_EQ (again.getPixelAt (300, 10), image.getPixelAt (300, 10));

    // New size: rendered again.
    editor->setSize (400, 240);
    render();
    EXPECT_NE (pixelsOf (editor->backdropCache), pixels);
    EXPECT_EQ (editor->backdropCache.getWidth(), 800);
    EXPECT_EQ (editor->backdropCache.getHeight(), 480);

    // Switching it off removes the painter and the cache.
    editor->setNeonBackdrop (false);
    EXPECT_TRUE (editor->backdrop == nullptr);
    EXPECT_FALSE (editor->backdropCache.isValid());
    EXPECT_EQ (render().getPixelAt (300, 10), plain.getPixelAt (300, 10));
}

TEST_F (Backdrop, EmptyAreaDrawsNothing)
{
    editor->setNeonBackdrop (true);
    juce::Image image (juce::Image::ARGB, 8, 8, true);
    image.clear (image.getBounds(), juce::Colours::red);
    {
        juce::Graphics g (image);
        editor->backdrop (g, {});
    }
    EXPECT_FALSE (editor->backdropCache.isValid());
    EXPECT_EQ (image.getPixelAt (3, 3), juce::Colours::red);
}

TEST_F (Backdrop, SwitchingOnAgainDropsTheOldRendering)
{
    editor->setNeonBackdrop (true);
    render();
    ASSERT_TRUE (editor->backdropCache.isValid());
    editor->setNeonBackdrop (true);
    EXPECT_FALSE (editor->backdropCache.isValid());
}
} // namespace kz::test

namespace kz::test
{
TEST (BackdropSwitch, TheEnvironmentVariableTurnsItOnWhateverItsValue)
{
    PaintTestProcessor processor;
    const auto editorHasBackdrop = [&processor]
    {
        kz::Editor editor (processor, processor.apvts, { "gain" }, "T", "G", [] { return 0.0f; }, 24.0f,
                           [] { return juce::String(); });
        return editor.backdrop != nullptr;
    };

    ::unsetenv ("KZ_NEON");
    EXPECT_FALSE (editorHasBackdrop());
    ::setenv ("KZ_NEON", "", 1);
    EXPECT_TRUE (editorHasBackdrop());
    ::setenv ("KZ_NEON", "0", 1);
    EXPECT_TRUE (editorHasBackdrop());
    ::unsetenv ("KZ_NEON");
}
} // namespace kz::test
