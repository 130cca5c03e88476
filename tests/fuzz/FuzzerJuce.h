#pragma once

// What the fuzzers that restore states into the plug-in's processor share: JUCE started for the
// whole run and its assertions turned into crashes.
#include "plugin/Processor.h"

#include <cstdio>
#include <cstdlib>

namespace kz::fuzz
{
// JUCE's XML parser asserts in Debug builds on some malformed names that damaged text holds, and
// goes on parsing; any other JUCE assertion stops the fuzzer.
struct StopOnAssertion : juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        if (message.startsWith ("JUCE Assertion failure") && ! message.contains ("juce_Xml"))
        {
            std::fprintf (stderr, "%s\n", message.toRawUTF8());
            std::abort();
        }
    }
};

// For LLVMFuzzerInitialize. Parameters and their listeners need JUCE's message manager. JUCE is
// shut down at exit before its leak detectors count what is left: the handler is registered after
// a first processor has made JUCE's long-lived objects, whose detectors are destroyed after it runs.
inline void startJuce()
{
    juce::Logger::setCurrentLogger (new StopOnAssertion()); // never deleted: used until the program ends
    static juce::ScopedJuceInitialiser_GUI* juce = new juce::ScopedJuceInitialiser_GUI();
    kz::LoudnessProcessor warmUp;
    std::atexit ([] { delete juce; });
}
} // namespace kz::fuzz
