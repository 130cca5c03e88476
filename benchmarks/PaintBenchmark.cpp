// Cost of drawing the plug-in window: the whole tree at 100 %, and the control panel alone, which
// repaints about 30 times a second while the window is open.
#include "kit/ScaledEditor.h"
#include "plugin/Processor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{
struct OpenWindow
{
    LoudnessProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    OpenWindow()
    {
        processor.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        juce::Random random (3);
        // 30 s of noise bursts, so that every curve of the history is drawn.
        for (int block = 0; block < 48000 * 30 / 512; ++block)
        {
            const float level = (block / 200) % 2 == 0 ? 0.5f : 0.02f;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, (random.nextFloat() * 2.0f - 1.0f) * level);
            processor.processBlock (buffer, midi);
        }
        editor.reset (processor.createEditor());
    }
};

void paintComponent (benchmark::State& state, juce::Component& component)
{
    juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        component.paintEntireComponent (g, false);
    }
}

void wholeWindow (benchmark::State& state)
{
    OpenWindow window;
    paintComponent (state, *window.editor);
}

void controlPanel (benchmark::State& state)
{
    OpenWindow window;
    // The scaled editor holds the window, whose first child is the control panel.
    auto* panel = dynamic_cast<kz::ScaledEditor&> (*window.editor).inner->getChildComponent (0);
    paintComponent (state, *panel);
}

BENCHMARK (wholeWindow)->Unit (benchmark::kMicrosecond);
BENCHMARK (controlPanel)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    // A scratch home, so the window opens at 100 % whatever size the user last chose.
    char home[] = "/tmp/kz-bench-XXXXXX";
    if (mkdtemp (home) != nullptr)
        setenv ("HOME", home, 1);

    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::File (home).deleteRecursively();
    return 0;
}
