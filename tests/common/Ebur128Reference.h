#pragma once

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kz::test
{
// libebur128, the independent BS.1770 meter the tests compare with. Takes planar blocks (what the
// engine processes) or interleaved frames; a call libebur128 refuses fails the running test, and a
// reading it refuses is NaN.
class Ebur128Reference
{
public:
    // mode: EBUR128_MODE_M, EBUR128_MODE_TRUE_PEAK, ... combined with |.
    Ebur128Reference (int numChannels, double sampleRate, int mode)
        : state (ebur128_init ((unsigned) numChannels, (unsigned long) sampleRate, mode)), channels (numChannels)
    {
        if (state == nullptr)
            ADD_FAILURE() << "libebur128 refuses " << numChannels << " channels at " << sampleRate << " Hz";
    }

    ~Ebur128Reference()
    {
        if (state != nullptr)
            ebur128_destroy (&state);
    }

    Ebur128Reference (const Ebur128Reference&) = delete;
    Ebur128Reference& operator= (const Ebur128Reference&) = delete;

    bool isValid() const noexcept { return state != nullptr; }

    // Each channel's role in the loudness (EBUR128_LEFT, EBUR128_LEFT_SURROUND, EBUR128_UNUSED for
    // an LFE, EBUR128_DUAL_MONO, ...), in channel order, instead of libebur128's default order.
    void setChannelRoles (const std::vector<int>& roles)
    {
        EXPECT_EQ ((int) roles.size(), channels) << "one role per channel";
        for (size_t c = 0; c < roles.size() && isValid(); ++c)
            expectSuccess (ebur128_set_channel (state, (unsigned) c, roles[c]), "set_channel");
    }

    // numFrames frames of the meter's channels, channel c at channels[c][0 ... numFrames - 1].
    void addPlanar (const float* const* planar, size_t numFrames)
    {
        interleaved.resize (numFrames * (size_t) channels);
        for (size_t i = 0; i < numFrames; ++i)
            for (int c = 0; c < channels; ++c)
                interleaved[i * (size_t) channels + (size_t) c] = planar[c][i];
        addInterleaved (interleaved.data(), numFrames);
    }

    void addInterleaved (const float* frames, size_t numFrames)
    {
        if (isValid())
            expectSuccess (ebur128_add_frames_float (state, frames, numFrames), "add_frames_float");
    }

    double momentaryLufs() { return reading (ebur128_loudness_momentary, "loudness_momentary"); }
    double integratedLufs() { return reading (ebur128_loudness_global, "loudness_global"); } // needs EBUR128_MODE_I

    // The integrated loudness of several meters' audio together (an album's), from all their
    // gating blocks.
    static double integratedLufsOf (const std::vector<Ebur128Reference*>& meters)
    {
        std::vector<ebur128_state*> states;
        for (auto* m : meters)
            states.push_back (m->state);
        double value = std::numeric_limits<double>::quiet_NaN();
        expectSuccess (ebur128_loudness_global_multiple (states.data(), states.size(), &value), "loudness_global_multiple");
        return value;
    }
    double shortTermLufs() { return reading (ebur128_loudness_shortterm, "loudness_shortterm"); }
    double rangeLu() { return reading (ebur128_loudness_range, "loudness_range"); } // needs EBUR128_MODE_LRA

    // Largest over the channels, as gain factors.
    double truePeak() { return largestOverChannels (ebur128_true_peak, "true_peak"); }
    double samplePeak() { return largestOverChannels (ebur128_sample_peak, "sample_peak"); }

private:
    static bool expectSuccess (int error, const char* call)
    {
        EXPECT_EQ (error, EBUR128_SUCCESS) << "ebur128_" << call;
        return error == EBUR128_SUCCESS;
    }

    double reading (int (*read) (ebur128_state*, double*), const char* call)
    {
        double value = 0.0;
        if (isValid() && expectSuccess (read (state, &value), call))
            return value;
        return std::numeric_limits<double>::quiet_NaN();
    }

    double largestOverChannels (int (*read) (ebur128_state*, unsigned int, double*), const char* call)
    {
        double largest = 0.0;
        for (int c = 0; c < channels; ++c)
        {
            double value = 0.0;
            if (! isValid() || ! expectSuccess (read (state, (unsigned) c, &value), call))
                return std::numeric_limits<double>::quiet_NaN();
            largest = std::max (largest, value);
        }
        return largest;
    }

    ebur128_state* state;
    const int channels;
    std::vector<float> interleaved;
};
} // namespace kz::test
