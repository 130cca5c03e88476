// The latency a CLAP host reads right after it has made and activated the built KZLoudness.clap,
// before any audio, at each common rate: the host sets its delay compensation from it then.
#include "ClapHost.h"

#include <gtest/gtest.h>

namespace
{
TEST (ClapLatencyAtLoad, TheLookAheadAtEachRateAsSoonAsActive)
{
    const struct
    {
        double rate;
        uint32_t latency; // 5 ms, at least 8 samples
    } cases[] { { 44100.0, 220 }, { 48000.0, 240 }, { 96000.0, 480 }, { 192000.0, 960 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        kzclap::Host host;
        ASSERT_TRUE (host.create()) << host.error;
        ASSERT_TRUE (host.activate (c.rate, 512));
        EXPECT_EQ (host.latencySamples(), c.latency);
    }
}
} // namespace
