// Renders the plug-in window to PNG files after running a generated 40-second programme through
// the processor, so the pictures show real meters and a full history graph.
//
//   kz_screenshot <folder>
//
// writes window-100.png, window-85.png and window-75.png (the three window sizes) and
// window-neon.png (100 % with the neon backdrop). Runs without a display. The window-size file is
// written under a temporary HOME, so the user's own choice is never touched.

#include "kit/Editor.h"
#include "kit/ScaledEditor.h"
#include "plugin/Processor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

using kz::LoudnessProcessor;

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;
constexpr double kTwoPi = 6.283185307179586;

float fromDecibels (double dB) { return (float) std::pow (10.0, dB / 20.0); }

// A programme of quiet and loud passages: level in dBFS and content for each stretch of time.
struct Passage
{
    double seconds;
    double levelDb;
    bool bursts; // noise bursts (drums-like) instead of a steady chord
};

const Passage kProgramme[] { { 6.0, -38.0, false }, { 6.0, -12.0, true },  { 2.0, -90.0, false }, { 8.0, -24.0, false },
                             { 6.0, -6.0, true },   { 6.0, -32.0, true },  { 6.0, -18.0, false } };

void runProgramme (LoudnessProcessor& processor)
{
    juce::AudioBuffer<float> buffer (2, kBlockSize);
    juce::MidiBuffer midi;
    juce::Random random (1234);
    long long n = 0;

    for (const auto& passage : kProgramme)
    {
        const auto total = (long long) (passage.seconds * kSampleRate);
        const float gain = passage.levelDb > -89.0 ? fromDecibels (passage.levelDb) : 0.0f;

        for (long long done = 0; done < total; done += kBlockSize)
        {
            const int count = (int) std::min<long long> (kBlockSize, total - done);
            buffer.setSize (2, count, false, false, true);

            for (int i = 0; i < count; ++i, ++n)
            {
                const double t = (double) n / kSampleRate;
                float left, right;

                if (passage.bursts)
                {
                    // A hit every quarter second that decays quickly, over a low hum.
                    const double sinceHit = std::fmod (t, 0.25);
                    const float envelope = (float) std::exp (-sinceHit * 18.0);
                    const float hum = 0.2f * (float) std::sin (kTwoPi * 80.0 * t);
                    left = envelope * (random.nextFloat() * 2.0f - 1.0f) + hum;
                    right = envelope * (random.nextFloat() * 2.0f - 1.0f) + hum;
                }
                else
                {
                    // A slowly swelling three-note chord.
                    const float swell = 0.7f + 0.3f * (float) std::sin (kTwoPi * 0.2 * t);
                    const float chord = (float) (std::sin (kTwoPi * 220.0 * t) + 0.7 * std::sin (kTwoPi * 277.2 * t)
                                                 + 0.5 * std::sin (kTwoPi * 329.6 * t)) / 2.2f;
                    left = swell * chord;
                    right = swell * (float) std::sin (kTwoPi * 220.0 * t + 0.3);
                }

                buffer.setSample (0, i, gain * left);
                buffer.setSample (1, i, gain * right);
            }

            processor.processBlock (buffer, midi);
        }
    }
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile(); // an output stream would append to an old file
    juce::FileOutputStream stream (file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

// One picture of the editor as a host gets it from createEditor().
bool shoot (LoudnessProcessor& processor, const juce::String& savedScale, bool neon, const juce::File& file)
{
    kz::uiScaleFile().getParentDirectory().createDirectory();
    kz::uiScaleFile().replaceWithText (savedScale, false, false, nullptr);

    if (neon)
        setenv ("KZ_NEON", "1", 1);
    else
        unsetenv ("KZ_NEON");

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    unsetenv ("KZ_NEON");

    // Let the panel's meters settle as if the window had been open for two seconds.
    if (auto* scaled = dynamic_cast<kz::ScaledEditor*> (editor.get()))
        if (auto* panel = dynamic_cast<kz::Editor*> (scaled->inner->getChildComponent (0)))
            for (int tick = 0; tick < 60; ++tick)
                panel->timerCallback();

    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    const bool ok = writePng (image, file);
    std::printf ("%s %s (%d x %d)\n", ok ? "wrote" : "FAILED to write", file.getFullPathName().toRawUTF8(),
                 image.getWidth(), image.getHeight());
    return ok;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <output-folder>\n", argv[0]);
        return 2;
    }

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    if (! folder.createDirectory())
    {
        std::fprintf (stderr, "cannot create %s\n", folder.getFullPathName().toRawUTF8());
        return 1;
    }

    // A scratch HOME keeps the window-size file away from the user's own.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kz-screenshot-home", "", false);
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    bool ok = true;
    {
        juce::ScopedJuceInitialiser_GUI gui;

        LoudnessProcessor processor;
        processor.setPlayConfigDetails (2, 2, kSampleRate, kBlockSize);
        processor.prepareToPlay (kSampleRate, kBlockSize);
        runProgramme (processor);

        ok &= shoot (processor, "100", false, folder.getChildFile ("window-100.png"));
        ok &= shoot (processor, "85", false, folder.getChildFile ("window-85.png"));
        ok &= shoot (processor, "75", false, folder.getChildFile ("window-75.png"));
        ok &= shoot (processor, "100", true, folder.getChildFile ("window-neon.png"));

        juce::DeletedAtShutdown::deleteAll();
    }

    home.deleteRecursively();
    return ok ? 0 : 1;
}
