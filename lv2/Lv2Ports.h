#pragma once

#include "engine/Parameters.h"

#include <array>
#include <cstdint>
#include <string_view>

// The ports of the LV2 plug-ins, shared by the plug-in and the program that writes their Turtle
// description, so the two cannot disagree. Hosts keep port symbols in their sessions and presets:
// the symbols below are final.
namespace kz::lv2
{
// The two plug-ins of the bundle: the stereo one under the URI hosts have known from the start,
// and a mono one.
struct Variant
{
    std::string_view uri;
    std::string_view name;
    int channels;
};

// Both are string literals, so data() is a C string too.
inline constexpr std::string_view kStereoUri = KZ_LV2_URI;
inline constexpr std::string_view kMonoUri = KZ_LV2_URI "-mono";

inline constexpr std::array<Variant, 2> kVariants { {
    { kStereoUri, "KZ Loudness", 2 },
    { kMonoUri, "KZ Loudness Mono", 1 },
} };

// The control ports, after the audio ports (inputs, then outputs) in index order: the five
// parameters as kParameters lists them, the host's bypass, and what the plug-in reports.
enum Control : std::uint32_t
{
    kTargetPort,
    kSpeedPort,
    kRangePort,
    kCeilingPort,
    kLimiterPort,
    kEnabledPort,  // lv2:enabled: below 0.5 the audio passes unprocessed, still delayed by the latency
    kLatencyPort,  // lv2:latency: the delay of the current mode, in frames
    kGainPort,     // the rider's gain in dB
    kLoudnessPort, // the output's short-term loudness in LUFS
    kNumControls
};

static_assert ((std::size_t) kTargetPort == kTarget && (std::size_t) kLimiterPort == kLimiter,
               "the parameter ports follow the parameter table");

inline constexpr std::uint32_t firstControlPort (int channels) noexcept { return 2u * (std::uint32_t) channels; }
inline constexpr std::uint32_t numPorts (int channels) noexcept { return firstControlPort (channels) + kNumControls; }

// What a host shows of the ports that are not parameters.
struct ReportPort
{
    std::string_view symbol, name;
    float lowest, highest, defaultValue;
};

inline constexpr ReportPort kEnabled { "enabled", "Enabled", 0.0f, 1.0f, 1.0f };
inline constexpr ReportPort kLatency { "latency", "Latency", 0.0f, 8192.0f, 0.0f };
inline constexpr ReportPort kGain { "gain", "Gain", -24.0f, 24.0f, 0.0f };
inline constexpr ReportPort kLoudness { "loudness", "Output Loudness", -70.0f, 0.0f, -70.0f };
} // namespace kz::lv2
