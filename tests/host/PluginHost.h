#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <memory>

namespace kzhost
{
enum class Format { vst3, lv2 };

inline const char* nameOf (Format f) { return f == Format::vst3 ? "VST3" : "LV2"; }
inline void PrintTo (Format f, std::ostream* os) { *os << nameOf (f); }

inline juce::File vst3Bundle() { return juce::File (KZ_VST3_BUNDLE); }
inline juce::File lv2Bundle() { return juce::File (KZ_LV2_BUNDLE); }
inline juce::String lv2Uri() { return KZ_LV2_URI; }

// The five parameters, by the names a host shows, in the plug-in's order.
constexpr int kNumParameters = 5;
inline const char* const kNames[kNumParameters] = { "Target", "Speed", "Range", "Ceiling", "Limiter" };

// Lets the message loop run: several wrapper notifications (latency among them) travel through it.
inline void pumpMessages (int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds); }

// One plug-in loaded from its built bundle through JUCE's hosting, as a host loads it.
struct Hosted
{
    juce::AudioPluginFormatManager formats; // outlives the instance
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::String error;
    juce::MidiBuffer midi;

    explicit Hosted (Format format, double sampleRate = 48000.0, int blockSize = 512)
    {
        juce::OwnedArray<juce::PluginDescription> types;

        if (format == Format::vst3)
        {
            auto vst3 = std::make_unique<juce::VST3PluginFormat>();
            vst3->findAllTypesForFile (types, vst3Bundle().getFullPathName());
            addFormat (std::move (vst3));
        }
        else
        {
            // LV2 plug-ins are found by URI once their bundle's folder has been searched.
            auto lv2 = std::make_unique<juce::LV2PluginFormat>();
            lv2->searchPathsForPlugins (juce::FileSearchPath (lv2Bundle().getParentDirectory().getFullPathName()), false, false);
            lv2->findAllTypesForFile (types, lv2Uri());
            addFormat (std::move (lv2));
        }

        if (types.isEmpty())
            error = juce::String ("no plug-in found in the ") + nameOf (format) + " bundle";
        else
            plugin = formats.createPluginInstance (*types[0], sampleRate, blockSize, error);
    }

    // JUCE 8.0.11 takes formats as unique_ptr and deprecates the plain-pointer overload, the only
    // one before it.
    void addFormat (std::unique_ptr<juce::AudioPluginFormat> format)
    {
       #if JUCE_VERSION >= 0x08000b
        formats.addFormat (std::move (format));
       #else
        formats.addFormat (format.release());
       #endif
    }

    juce::AudioPluginInstance* operator->() const { return plugin.get(); }

    // Hosts order parameters as their format gives them (JUCE's LV2 hosting sorts them by URI and
    // adds the bypass port), so they are found by name.
    juce::AudioProcessorParameter* parameter (const juce::String& name) const
    {
        for (auto* p : plugin->getParameters())
            if (p->getName (100) == name)
                return p;
        ADD_FAILURE() << "the host sees no parameter " << name;
        return nullptr;
    }

    // Sets a parameter from its text, through the host's parameter interface. Tests set parameters
    // after prepareToPlay: JUCE's LV2 hosting builds the instance afresh there from the values its
    // ports last carried into a block, so that a change made before it would be lost.
    void set (const juce::String& name, const juce::String& text)
    {
        if (auto* p = parameter (name))
            p->setValue (p->getValueForText (text));
    }

    void process (juce::AudioBuffer<float>& buffer) { plugin->processBlock (buffer, midi); }

    void processSilence (int channels, int samples)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        buffer.clear();
        process (buffer);
    }

    // Waits, with the message loop running and a short block of silence processed now and then as
    // a playing host's audio thread processes them, until the host sees the latency or five
    // seconds pass. The plug-in hands a latency change to its message thread; the LV2 wrapper
    // passes it on at the next block.
    int latencyAfterMessages (int expected)
    {
        for (int i = 0; i < 500 && plugin->getLatencySamples() != expected; ++i)
        {
            pumpMessages (10);
            processSilence (plugin->getMainBusNumInputChannels(), 32);
        }
        return plugin->getLatencySamples();
    }

    // Milliseconds until the host sees the expected latency, processing a 1 ms block of silence
    // every millisecond meanwhile as a playing host does; -1 when it does not within five seconds.
    double millisecondsUntilLatency (int expected, double sampleRate)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const int block = std::max (1, (int) (sampleRate / 1000.0));
        while (plugin->getLatencySamples() != expected)
        {
            if (juce::Time::getMillisecondCounterHiRes() - start > 5000.0)
                return -1.0;
            processSilence (plugin->getMainBusNumInputChannels(), block);
            pumpMessages (1);
        }
        return juce::Time::getMillisecondCounterHiRes() - start;
    }
};

struct FormatName
{
    std::string operator() (const testing::TestParamInfo<Format>& info) const { return nameOf (info.param); }
};
} // namespace kzhost
