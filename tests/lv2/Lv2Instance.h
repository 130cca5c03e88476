#pragma once

#include "common/Random.h"
#include "lv2/Lv2Plugin.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kz::test
{
// A host's URID map.
struct UridMap
{
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map feature { this, &UridMap::map };
    LV2_Feature mapFeature { LV2_URID__map, &feature };

    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& ids = static_cast<UridMap*> (handle)->ids;
        return ids.emplace (uri, (LV2_URID) ids.size() + 1).first->second;
    }
    LV2_URID operator() (const std::string& uri) { return map (this, uri.c_str()); }
};

// One instance of a plug-in of the bundle, reached through its descriptor as a host reaches it:
// the ports a test connects are the only ones connected.
class Lv2Instance
{
public:
    // variant 0 is the stereo plug-in, 1 the mono one.
    Lv2Instance (std::uint32_t variant, double rate, bool giveMap = true)
        : descriptor (kz::lv2::descriptor (variant)), channels (kz::lv2::kVariants[variant].channels)
    {
        std::vector<const LV2_Feature*> features;
        if (giveMap)
            features.push_back (&map.mapFeature);
        features.push_back (nullptr);
        handle = descriptor->instantiate (descriptor, rate, "/nonexistent/KZLoudness.lv2/", features.data());
        EXPECT_NE (handle, nullptr);
    }

    ~Lv2Instance()
    {
        if (handle != nullptr)
        {
            descriptor->deactivate (handle);
            descriptor->cleanup (handle);
        }
    }

    Lv2Instance (const Lv2Instance&) = delete;
    Lv2Instance& operator= (const Lv2Instance&) = delete;

    bool ok() const { return handle != nullptr; }
    kz::lv2::Plugin& plugin() { return *static_cast<kz::lv2::Plugin*> (handle); }

    std::uint32_t controlPort (kz::lv2::Control c) const { return kz::lv2::firstControlPort (channels) + c; }

    void connect (std::uint32_t port, void* data) { descriptor->connect_port (handle, port, data); }
    void connectInput (int channel, const float* data) { connect ((std::uint32_t) channel, const_cast<float*> (data)); }
    void connectOutput (int channel, float* data) { connect ((std::uint32_t) (channels + channel), data); }
    void connectControl (kz::lv2::Control c, float* value) { connect (controlPort (c), value); }

    // The five parameters, the bypass and the three reports on values of this object.
    void connectAllControls()
    {
        for (std::uint32_t c = 0; c < kz::lv2::kNumControls; ++c)
            connectControl ((kz::lv2::Control) c, &controls[c]);
    }
    float& control (kz::lv2::Control c) { return controls[c]; }

    void activate() { descriptor->activate (handle); }
    void run (std::uint32_t frames) { descriptor->run (handle, frames); }

    const LV2_State_Interface* state() const
    {
        return static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface));
    }

    // Runs planar audio through in blocks of the sizes given in turn, each block in buffers of its
    // own the size of the block (so a plug-in that read or wrote past a block's end would be caught
    // by the sanitizers); returns the output, planar.
    std::vector<std::vector<float>> process (const std::vector<std::vector<float>>& input, const std::vector<int>& blocks)
    {
        const auto total = input[0].size();
        std::vector<std::vector<float>> output ((size_t) channels, std::vector<float> (total));
        for (size_t done = 0, b = 0; done < total; ++b)
        {
            const auto n = std::min (total - done, (size_t) blocks[b % blocks.size()]);
            std::vector<std::vector<float>> in ((size_t) channels), out ((size_t) channels, std::vector<float> (n));
            for (int c = 0; c < channels; ++c)
            {
                in[(size_t) c].assign (input[(size_t) c].begin() + (long) done, input[(size_t) c].begin() + (long) (done + n));
                connectInput (c, in[(size_t) c].data());
                connectOutput (c, out[(size_t) c].data());
            }
            run ((std::uint32_t) n);
            for (int c = 0; c < channels; ++c)
                std::copy (out[(size_t) c].begin(), out[(size_t) c].end(), output[(size_t) c].begin() + (long) done);
            done += n;
        }
        return output;
    }

    UridMap map;

private:
    const LV2_Descriptor* descriptor;
    const int channels;
    LV2_Handle handle = nullptr;
    std::array<float, kz::lv2::kNumControls> controls { -16.0f, 10.0f, 12.0f, -1.0f, 0.0f, 1.0f, -1.0f, -1.0f, -1.0f };
};

// Pink noise (Paul Kellet's filter over white noise), different on each channel, scaled to peaks
// of about the amplitude given.
inline std::vector<std::vector<float>> pinkNoise (int channels, size_t frames, float scale, long long seed = 26)
{
    std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> (frames));
    Random random (seed);
    for (auto& channel : out)
    {
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (auto& x : channel)
        {
            const double white = 2.0 * random.nextFloat() - 1.0;
            b0 = 0.99886 * b0 + white * 0.0555179;
            b1 = 0.99332 * b1 + white * 0.0750759;
            b2 = 0.96900 * b2 + white * 0.1538520;
            b3 = 0.86650 * b3 + white * 0.3104856;
            b4 = 0.55000 * b4 + white * 0.5329522;
            b5 = -0.7616 * b5 - white * 0.0168980;
            x = (float) (scale * 0.11 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362));
            b6 = white * 0.115926;
        }
    }
    return out;
}

// The saved state string of KZ Loudness 1.0's LV2, from the Turtle its host wrote.
inline std::string stateStringOfVersion1 (const std::string& turtlePath)
{
    std::ifstream in (turtlePath);
    std::stringstream text;
    text << in.rdbuf();
    const auto all = text.str();
    const auto key = all.find ("StateString>");
    const auto open = key == std::string::npos ? key : all.find ('"', key);
    const auto close = open == std::string::npos ? open : all.find ('"', open + 1);
    EXPECT_NE (close, std::string::npos) << "no state string in " << turtlePath;
    return close == std::string::npos ? std::string() : all.substr (open + 1, close - open - 1);
}

// A host's store for one saved state: properties by key.
struct StateStore
{
    struct Property
    {
        std::vector<char> data;
        std::uint32_t type = 0;
    };
    std::map<LV2_URID, Property> properties;

    static LV2_State_Status store (LV2_State_Handle h, std::uint32_t key, const void* value, size_t size, std::uint32_t type,
                                   std::uint32_t)
    {
        auto& p = static_cast<StateStore*> (h)->properties[key];
        p.data.assign (static_cast<const char*> (value), static_cast<const char*> (value) + size);
        p.type = type;
        return LV2_STATE_SUCCESS;
    }

    static const void* retrieve (LV2_State_Handle h, std::uint32_t key, size_t* size, std::uint32_t* type, std::uint32_t* flags)
    {
        auto& all = static_cast<StateStore*> (h)->properties;
        const auto at = all.find (key);
        if (at == all.end())
            return nullptr;
        *size = at->second.data.size();
        *type = at->second.type;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return at->second.data.data();
    }

    void putString (LV2_URID key, LV2_URID stringType, const std::string& text)
    {
        auto& p = properties[key];
        p.data.assign (text.begin(), text.end());
        p.data.push_back ('\0');
        p.type = stringType;
    }
};
} // namespace kz::test
