#include "PictureCompare.h"
#include "ScratchHome.h"
#include "plugin/Processor.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kz::LoudnessProcessor;

namespace
{
// A wrapped editor of a fixed size that can change its own size later.
struct PlainEditor : juce::AudioProcessorEditor
{
    PlainEditor (juce::AudioProcessor& p, int w, int h) : AudioProcessorEditor (p) { setSize (w, h); }
};

// A wrapped editor with fine detail everywhere, so any change in how it is scaled shows in pixels.
struct PatternEditor : PlainEditor
{
    using PlainEditor::PlainEditor;

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::darkslateblue);
        g.setColour (juce::Colours::orange);
        for (int i = 0; i < getWidth() + getHeight(); i += 7)
            g.drawLine ((float) i, 0.0f, 0.0f, (float) i, 1.5f);
        g.setColour (juce::Colours::white);
        g.drawText ("Pattern 0123", getLocalBounds().reduced (20), juce::Justification::bottomRight);
        g.drawRect (getLocalBounds());
    }
};

class ScaledEditorTest : public kz::test::ScratchHome
{
protected:
    std::unique_ptr<kz::ScaledEditor> open (int w = 752, int h = 558)
    {
        return std::make_unique<kz::ScaledEditor> (processor, new PlainEditor (processor, w, h));
    }

    static juce::String savedText() { return kz::uiScaleFile().loadFileAsString(); }

    LoudnessProcessor processor;
};

// Contents of the window-size file and the size an editor opens at.
struct SavedScaleCase
{
    const char* content;
    float scale;
    const char* buttonText;
};

class SavedScale : public ScaledEditorTest, public ::testing::WithParamInterface<SavedScaleCase>
{
};

TEST_P (SavedScale, OpensAtTheLeadingWholePercentage)
{
    writeScaleFile (GetParam().content);
    auto editor = open();

    EXPECT_FLOAT_EQ (editor->scale, GetParam().scale);
    EXPECT_EQ (editor->sizeButton.getButtonText(), juce::String (GetParam().buttonText));
}

INSTANTIATE_TEST_SUITE_P (WindowSizeFile, SavedScale,
                          ::testing::Values (SavedScaleCase { "85", 0.85f, "85%" },
                                             SavedScaleCase { "75", 0.75f, "75%" },
                                             SavedScaleCase { "100", 1.0f, "100%" },
                                             SavedScaleCase { "85\n", 0.85f, "85%" },
                                             SavedScaleCase { "  85  ", 0.85f, "85%" },
                                             SavedScaleCase { "\t75\r\n", 0.75f, "75%" },
                                             SavedScaleCase { "85.9", 0.85f, "85%" },
                                             SavedScaleCase { "75 percent", 0.75f, "75%" },
                                             SavedScaleCase { "+85", 0.85f, "85%" },
                                             SavedScaleCase { "90", 1.0f, "100%" },
                                             SavedScaleCase { "-85", 1.0f, "100%" },
                                             SavedScaleCase { "0085", 0.85f, "85%" },
                                             SavedScaleCase { "eighty-five", 1.0f, "100%" },
                                             SavedScaleCase { "", 1.0f, "100%" },
                                             SavedScaleCase { "\xef\xbb\xbf" "85", 0.85f, "85%" },
                                             SavedScaleCase { "\xff\xfe\x01", 1.0f, "100%" },
                                             SavedScaleCase { "99999999999999999999999985", 1.0f, "100%" }));

TEST_F (ScaledEditorTest, UnusableFilesOpenAtFullSizeWithoutBlocking)
{
    {
        auto editor = open(); // no file
        EXPECT_FLOAT_EQ (editor->scale, 1.0f);
    }

    // A folder where the file should be.
    ASSERT_TRUE (kz::uiScaleFile().createDirectory().wasOk());
    EXPECT_FLOAT_EQ (open()->scale, 1.0f);
    ASSERT_TRUE (kz::uiScaleFile().deleteRecursively());

    // A named pipe without a writer would block any reader that opens it.
    ASSERT_EQ (mkfifo (kz::uiScaleFile().getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_FLOAT_EQ (open()->scale, 1.0f);
    ASSERT_TRUE (kz::uiScaleFile().deleteFile());
}

TEST_F (ScaledEditorTest, OversizedFileIsReadByItsBeginning)
{
    juce::MemoryBlock junk (8 * 1024 * 1024, false);
    junk.fillWith ('x');
    writeScaleFile ("75 ");
    ASSERT_TRUE (kz::uiScaleFile().appendData (junk.getData(), junk.getSize()));

    EXPECT_FLOAT_EQ (open()->scale, 0.75f);
}

TEST_F (ScaledEditorTest, ClicksCycleTheSizesAndRememberTheLastOne)
{
    auto editor = open();
    ASSERT_FALSE (kz::uiScaleFile().getParentDirectory().exists());

    const struct
    {
        float scale;
        const char* saved;
        int width, height;
    } steps[] { { 0.85f, "85", 639, 500 }, { 0.75f, "75", 564, 444 }, { 1.0f, "100", 752, 584 }, { 0.85f, "85", 639, 500 } };

    for (const auto& step : steps)
    {
        editor->sizeButton.onClick();

        EXPECT_FLOAT_EQ (editor->scale, step.scale);
        EXPECT_EQ (savedText(), juce::String (step.saved));
        EXPECT_EQ (editor->sizeButton.getButtonText(), juce::String (step.saved) + "%");
        EXPECT_EQ (editor->getWidth(), step.width);
        EXPECT_NEAR (editor->getHeight(), step.height, 1) << "558 x 0.75 is a half pixel";

        // The next editor opens at the size shown last.
        EXPECT_FLOAT_EQ (open()->scale, step.scale);
    }
}

TEST_F (ScaledEditorTest, ClickStillResizesWhenTheFolderCannotBeMade)
{
    // A plain file where a parent folder should be: neither the folder nor the file can be made.
    const auto blocker = kz::uiScaleFile().getParentDirectory().getParentDirectory();
    ASSERT_TRUE (blocker.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (blocker.replaceWithText ("in the way"));

    auto editor = open();
    editor->sizeButton.onClick();
    EXPECT_FLOAT_EQ (editor->scale, 0.85f);
    EXPECT_EQ (editor->getWidth(), 639);
    EXPECT_FALSE (kz::uiScaleFile().exists());

    editor->sizeButton.onClick();
    EXPECT_FLOAT_EQ (editor->scale, 0.75f);
    EXPECT_FLOAT_EQ (open()->scale, 1.0f);
}

// Permissions do not stop root, which CI runs as: there the test runs again in a program of its
// own as the user nobody (setpriv), from a copy of this program that nobody can read.
TEST_F (ScaledEditorTest, ClickKeepsTheOldFileWhenTheFolderIsReadOnly)
{
    if (geteuid() == 0)
    {
        std::string made = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kz-as-nobody-XXXXXX").getFullPathName().toStdString();
        ASSERT_NE (mkdtemp (made.data()), nullptr);
        const juce::File copyFolder (made);
        struct Remove
        {
            juce::File folder;
            ~Remove() { folder.deleteRecursively(); }
        } remove { copyFolder };
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        const auto copy = copyFolder.getChildFile (self.getFileName());
        ASSERT_TRUE (self.copyFileTo (copy));
        ASSERT_EQ (chmod (copyFolder.getFullPathName().toRawUTF8(), 0755), 0);
        ASSERT_EQ (chmod (copy.getFullPathName().toRawUTF8(), 0755), 0);
        const auto output = copyFolder.getChildFile ("output.txt");
        const auto command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + copy.getFullPathName()
                             + "' --gtest_filter=ScaledEditorTest.ClickKeepsTheOldFileWhenTheFolderIsReadOnly > '"
                             + output.getFullPathName() + "' 2>&1";
        const int status = std::system (command.toRawUTF8());
        EXPECT_EQ (status, 0) << "as nobody:\n" << output.loadFileAsString();
        EXPECT_TRUE (output.loadFileAsString().contains ("[  PASSED  ] 1 test")) << output.loadFileAsString();
        return;
    }

    writeScaleFile ("85");
    const auto folder = kz::uiScaleFile().getParentDirectory();
    ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), 0500), 0);

    auto editor = open();
    editor->sizeButton.onClick();
    EXPECT_FLOAT_EQ (editor->scale, 0.75f);
    EXPECT_EQ (savedText(), "85");

    chmod (folder.getFullPathName().toRawUTF8(), 0700);
}

// The outer size is the wrapped size times the scale, plus the 26-pixel header.
TEST_F (ScaledEditorTest, SizeFollowsTheWrappedEditorAtEveryScale)
{
    const std::pair<float, const char*> scales[] { { 1.0f, "100" }, { 0.85f, "85" }, { 0.75f, "75" } };
    const std::pair<int, int> sizes[] { { 752, 558 }, { 400, 300 }, { 333, 217 }, { 1, 1 } };

    for (const auto& [scale, saved] : scales)
    {
        writeScaleFile (saved);
        auto editor = open (752, 558);
        ASSERT_FLOAT_EQ (editor->scale, scale);

        for (const auto& [w, h] : sizes)
        {
            // The wrapped editor resizes itself; the outer one follows.
            editor->inner->setSize (w, h);

            SCOPED_TRACE (juce::String (w) + " x " + juce::String (h) + " at " + saved);
            EXPECT_LE (std::abs ((float) editor->getWidth() - (float) w * scale), 0.5f);
            EXPECT_LE (std::abs ((float) editor->getHeight() - 26.0f - (float) h * scale), 0.5f);

            // It keeps its own size and is drawn scaled under the header, without a transform of
            // its own: JUCE keeps an editor's transform for the host's scale factor.
            EXPECT_EQ (editor->inner->getBounds(), juce::Rectangle<int> (0, 0, w, h));
            EXPECT_TRUE (editor->inner->getTransform().isIdentity());
            const auto shown = editor->getLocalArea (editor->inner.get(), editor->inner->getLocalBounds());
            EXPECT_EQ (shown.getY(), 26);
            EXPECT_LE (std::abs ((float) shown.getRight() - (float) w * scale), 1.0f);
            EXPECT_EQ (editor->sizeButton.getBounds(), juce::Rectangle<int> (editor->getWidth() - 50, 4, 44, 18));
        }
    }
}

TEST_F (ScaledEditorTest, HeaderButtonAndLine)
{
    writeScaleFile ("85");
    auto editor = open (400, 300);

    EXPECT_EQ (editor->sizeButton.getTooltip(), "Window size");
    EXPECT_TRUE (editor->sizeButton.isVisible());
    EXPECT_EQ (editor->getIndexOfChildComponent (&editor->sizeButton), editor->getNumChildComponents() - 1)
        << "the button lies in front of the scaled window";

    // Only the header is the wrapper's own: its background, and the faint line at its bottom.
    juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
    {
        juce::Graphics g (image);
        editor->paint (g);
    }
    EXPECT_EQ (image.getPixelAt (10, 10), kz::kBg);
    const auto line = image.getPixelAt (10, 25);
    EXPECT_NE (line, kz::kBg);
    EXPECT_GT (line.getBrightness(), kz::kBg.getBrightness());
    EXPECT_LT (line.getBrightness(), kz::kBg.getBrightness() + 0.1f);
}
// At every scale the window is exactly the wrapped editor drawn scaled under the header.
TEST_F (ScaledEditorTest, WindowIsTheWrappedEditorScaledUnderTheHeader)
{
    for (const auto* saved : { "100", "85", "75" })
    {
        writeScaleFile (saved);
        auto editor = std::make_unique<kz::ScaledEditor> (processor, new PatternEditor (processor, 400, 300));
        const auto scale = editor->scale;
        editor->sizeButton.setVisible (false); // the header's own button is not part of the picture compared

        juce::Image shown (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        {
            juce::Graphics g (shown);
            editor->paintEntireComponent (g, false);
        }

        juce::Image expected (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        {
            juce::Graphics g (expected);
            editor->paint (g);
            {
                juce::Graphics::ScopedSaveState state (g);
                g.addTransform (juce::AffineTransform (scale, 0.0f, 0.0f, 0.0f, scale, 26.0f));
                g.reduceClipRegion (editor->inner->getLocalBounds());
                editor->inner->paintEntireComponent (g, false);
            }
        }

        const auto differences = kz::test::differingPixels (shown, expected);
        EXPECT_EQ (differences.count, 0) << "at " << saved << " %, " << differences.describe();
    }
}
} // namespace
