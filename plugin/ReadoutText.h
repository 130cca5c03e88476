#pragma once

#include <JuceHeader.h>

namespace kz
{
// The window's readout texts: "+3.5 dB", "-2.0 dB", "+0.0 dB" and "-16.3 LUFS".
juce::String gainText (float dB);
juce::String loudnessText (float lufs);
} // namespace kz
