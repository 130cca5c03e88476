#include "Processor.h"

// The format wrappers (VST3, LV2, Standalone, AU) obtain the processor here.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new kz::LoudnessProcessor();
}
