#include "plugin/ReadoutText.h"

#include <cmath>

namespace kz
{
juce::String gainText (float dB)
{
    // A cut that decays to nothing can end as -0.0, which reads as no gain all the same.
    if (std::fpclassify (dB) == FP_ZERO)
        dB = 0.0f;
    return (dB >= 0.0f ? "+" : "") + juce::String ((double) dB, 1) + " dB";
}

juce::String loudnessText (float lufs) { return juce::String ((double) lufs, 1) + " LUFS"; }
} // namespace kz
