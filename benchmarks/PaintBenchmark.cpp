// Cost of drawing the plug-in window: the whole tree at 100 %, the control panel alone, and what
// each of the two timers' repaints costs in the window (the panel's about 30 times a second, the
// graph's 20 times), with the heap allocations one paint makes.
#include "MedianTable.h"
#include "kit/LayerCache.h"
#include "kit/ScaledEditor.h"
#include "plugin/Processor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

using kz::LoudnessProcessor;

#if defined(__GLIBC__)
// Counts every heap allocation of the program, JUCE's own included, by standing in for malloc.
namespace
{
std::atomic<long long> allocationCount { 0 };
}

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);

void* malloc (size_t size)
{
    allocationCount.fetch_add (1, std::memory_order_relaxed);
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    allocationCount.fetch_add (1, std::memory_order_relaxed);
    return __libc_calloc (count, size);
}

void* realloc (void* block, size_t size)
{
    allocationCount.fetch_add (1, std::memory_order_relaxed);
    return __libc_realloc (block, size);
}
}

namespace
{
long long allocationsSoFar() { return allocationCount.load (std::memory_order_relaxed); }
} // namespace
#else
namespace
{
long long allocationsSoFar() { return 0; }
} // namespace
#endif

namespace
{
constexpr int kRepetitions = 5;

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

    // The scaled editor holds the window, whose children are the control panel and the graph.
    juce::Component& window() { return *dynamic_cast<kz::ScaledEditor&> (*editor).inner; }
    juce::Component& panel() { return *window().getChildComponent (0); }
    juce::Component& graph() { return *window().getChildComponent (1); }
};

// Paints component whole, or only the part of it inside area (its own coordinates), the way the
// window is painted when a child repaints that area: into RGB pixels, as the window of an opaque
// editor has on Linux, and through the component's own cached painter where it has one, as its
// parent paints it.
void paintComponent (benchmark::State& state, juce::Component& component, juce::Rectangle<int> area = {})
{
    juce::Image image (juce::Image::RGB, component.getWidth(), component.getHeight(), true);
    long long allocations = 0;
    for (auto _ : state)
    {
        const auto before = allocationsSoFar();
        juce::Graphics g (image);
        if (! area.isEmpty())
            g.reduceClipRegion (area);
        if (auto* cached = component.getCachedComponentImage())
            cached->paint (g);
        else
            component.paintEntireComponent (g, false);
        allocations += allocationsSoFar() - before;
    }
    state.counters["allocations"] = benchmark::Counter ((double) allocations, benchmark::Counter::kAvgIterations);
}

// A child's repaint area, as the top-level editor sees it.
juce::Rectangle<int> areaOf (OpenWindow& w, juce::Component& child)
{
    return w.editor->getLocalArea (&child, child.getLocalBounds());
}

void wholeWindow (benchmark::State& state)
{
    OpenWindow w;
    paintComponent (state, *w.editor);
}

void controlPanel (benchmark::State& state)
{
    OpenWindow w;
    paintComponent (state, w.panel());
}

void panelRepaint (benchmark::State& state)
{
    OpenWindow w;
    paintComponent (state, *w.editor, areaOf (w, w.panel()));
}

void graphRepaint (benchmark::State& state)
{
    OpenWindow w;
    paintComponent (state, *w.editor, areaOf (w, w.graph()));
}

// A control changed: its repaint makes the panel's layer of child widgets stale, so the panel
// timer's repaint renders that layer again.
void panelRepaintAfterAChange (benchmark::State& state)
{
    OpenWindow w;
    auto& control = *w.panel().getChildComponent (0);
    juce::Image image (juce::Image::RGB, w.editor->getWidth(), w.editor->getHeight(), true);
    const auto area = areaOf (w, w.panel());
    long long allocations = 0;
    for (auto _ : state)
    {
        control.repaint();
        const auto before = allocationsSoFar();
        juce::Graphics g (image);
        g.reduceClipRegion (area);
        w.editor->paintEntireComponent (g, false);
        allocations += allocationsSoFar() - before;
    }
    state.counters["allocations"] = benchmark::Counter ((double) allocations, benchmark::Counter::kAvgIterations);
}

// Paints area of the top-level component as its window's peer does on Linux: into an image the
// size of the area, with the device origin at the area's top-left.
void paintAsPeer (juce::Component& top, juce::Rectangle<int> area, juce::Image& image)
{
    juce::LowLevelGraphicsSoftwareRenderer context (image, -area.getPosition(), juce::RectangleList<int> (area.withZeroOrigin()));
    context.addTransform (juce::AffineTransform::scale (1.0f));
    juce::Graphics g (context);
    top.paintEntireComponent (g, true);
}

// The two timers' repaints one after the other, as a window paints them: the panel and the
// graph lie at other device pixels in each.
void timersInWindow (benchmark::State& state)
{
    OpenWindow w;
    const auto panel = areaOf (w, w.panel()), graph = areaOf (w, w.graph());
    juce::Image panelPixels (juce::Image::RGB, panel.getWidth(), panel.getHeight(), true);
    juce::Image graphPixels (juce::Image::RGB, graph.getWidth(), graph.getHeight(), true);
    long long allocations = 0;
    for (auto _ : state)
    {
        const auto before = allocationsSoFar();
        paintAsPeer (*w.editor, panel, panelPixels);
        paintAsPeer (*w.editor, graph, graphPixels);
        allocations += allocationsSoFar() - before;
    }
    state.counters["allocations"] = benchmark::Counter ((double) allocations, benchmark::Counter::kAvgIterations);
}

// Each without the cached layers (every part drawn afresh, as before they existed) and with them.
template <void (*paint) (benchmark::State&)>
void withoutLayers (benchmark::State& state)
{
    kz::LayerCache::setEnabled (false);
    paint (state);
    kz::LayerCache::setEnabled (true);
}

// Registers each case without and with the layers. KZ_PAINT_ITERATIONS=n runs each case once for
// n paints, for profiling (valgrind --tool=callgrind counts the same instructions on a busy machine).
void registerPaintBenchmarks()
{
    const int fixedIterations = std::getenv ("KZ_PAINT_ITERATIONS") != nullptr ? std::atoi (std::getenv ("KZ_PAINT_ITERATIONS")) : 0;
    const auto add = [fixedIterations] (const std::string& name, void (*fn) (benchmark::State&))
    {
        auto* b = benchmark::RegisterBenchmark (name.c_str(), fn)->Unit (benchmark::kMicrosecond);
        if (fixedIterations > 0)
            b->Iterations (fixedIterations);
        else
            b->Repetitions (kRepetitions)->ReportAggregatesOnly();
    };
    const std::pair<const char*, void (*) (benchmark::State&)> cases[] {
        { "wholeWindow", wholeWindow }, { "controlPanel", controlPanel }, { "panelRepaint", panelRepaint },
        { "graphRepaint", graphRepaint }, { "panelAfterAChange", panelRepaintAfterAChange }, { "timersInWindow", timersInWindow }
    };
    const std::pair<const char*, void (*) (benchmark::State&)> direct[] {
        { "wholeWindow", withoutLayers<wholeWindow> }, { "controlPanel", withoutLayers<controlPanel> },
        { "panelRepaint", withoutLayers<panelRepaint> }, { "graphRepaint", withoutLayers<graphRepaint> },
        { "panelAfterAChange", withoutLayers<panelRepaintAfterAChange> }, { "timersInWindow", withoutLayers<timersInWindow> }
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        add (std::string (direct[i].first) + "/direct", direct[i].second);
        add (std::string (cases[i].first) + "/layers", cases[i].second);
    }
}

void printTable (const kz::bench::MedianCollector& results)
{
    std::printf ("\nMedian CPU time per paint (ms) of %d runs, window at 100 %%, without and with the cached layers:\n", kRepetitions);
    const auto line = [&] (const char* what, const std::string& name)
    {
        const double direct = results.median (name + "/direct/") / 1000.0, layers = results.median (name + "/layers/") / 1000.0;
        std::printf ("  %-36s %6.3f  %6.3f  (%.2f x)\n", what, direct, layers, layers / direct);
    };
    line ("whole window", "wholeWindow");
    line ("control panel alone", "controlPanel");
    line ("the panel timer's repaint (33 ms)", "panelRepaint");
    line ("the graph timer's repaint (50 ms)", "graphRepaint");
    line ("the panel's repaint after a control's", "panelAfterAChange");
    line ("both repaints as a window paints them", "timersInWindow");
    for (const char* kind : { "direct", "layers" })
    {
        const double panel = results.median (std::string ("panelRepaint/") + kind + "/"), graph = results.median (std::string ("graphRepaint/") + kind + "/");
        std::printf ("  both timers' painting per second, %s: %.1f ms\n", kind, (panel * 1000.0 / 33.0 + graph * 1000.0 / 50.0) / 1000.0);
    }
}
} // namespace

int main (int argc, char** argv)
{
    // A scratch home, so the window opens at 100 % whatever size the user last chose.
    char home[] = "/tmp/kz-bench-XXXXXX";
    if (mkdtemp (home) != nullptr)
        setenv ("HOME", home, 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        registerPaintBenchmarks();
        result = kz::bench::runAndTabulate (argc, argv, printTable);
    }
    juce::File (home).deleteRecursively();
    return result;
}
