#pragma once

#include "engine/Parameters.h"

#include <JuceHeader.h>

#include <memory>
#include <vector>

namespace kz
{
// The five host parameters as JUCE parameters, in host order, made from the parameter table
// (engine/Parameters.h).
std::vector<std::unique_ptr<juce::RangedAudioParameter>> makeParameters();

// The host's ID of a parameter of the table.
juce::String parameterId (ParameterIndex index);
} // namespace kz
