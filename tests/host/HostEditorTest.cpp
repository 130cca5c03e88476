#include "PluginHost.h"

using kzhost::Format;
using kzhost::Hosted;

// The host opens the plug-in window through the VST3 wrapper: the finished editor at 100 %
// (no saved window size in this test's home) is the 752 x 558 loudness window under a 26-pixel
// header. Closing deletes it, and a second opening builds it again.
TEST (HostEditor, Vst3EditorOpensAt100PercentAndClosesCleanly)
{
    Hosted host (Format::vst3);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    host->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (host->hasEditor());

    for (int opening = 0; opening < 2; ++opening)
    {
        SCOPED_TRACE (opening);
        std::unique_ptr<juce::AudioProcessorEditor> editor (host->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        host.processSilence (2, 512);
        kzhost::pumpMessages (100);
        EXPECT_EQ (editor->getWidth(), 752);
        EXPECT_EQ (editor->getHeight(), 584);

        editor.reset();
        kzhost::pumpMessages (50);
        EXPECT_EQ (host->getActiveEditor(), nullptr);
    }
}
