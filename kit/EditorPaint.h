#pragma once

#include <JuceHeader.h>

namespace kz
{
// The header's latency readout: "ZERO LATENCY" for no latency, otherwise the latency in
// milliseconds, with one decimal below 10 ms and rounded to whole milliseconds above.
juce::String latencyText (int samples, double sampleRate);
} // namespace kz
