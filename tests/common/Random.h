#pragma once

#include "cli/Random.h"

namespace kz::test
{
// The tests' generator for test signals and block sizes: kz-loudness's own, drand48's 48-bit
// linear congruential generator, the one juce::Random also uses, so that the tests draw the values
// they drew from JUCE's, on every run and every platform.
using Random = cli::Random;
} // namespace kz::test
