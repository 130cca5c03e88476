#pragma once

#include "engine/Engine.h"
#include "lv2/Lv2Ports.h"
#include "lv2/SavedState.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <array>
#include <atomic>
#include <memory>

namespace kz::lv2
{
// One instance of the LV2 plug-in: the engine behind LV2 ports.
//
// It asks nothing of a host: the URID map is used when the host gives one (for saved state), any
// block length is processed (in chunks of kChunkFrames), and a port left unconnected is read as
// its default (a control), as silence (an audio input) or not written (an output). The five
// parameters are control ports; a host's NaN or out-of-range value is cleaned as the plug-in
// shells clean theirs. run() allocates nothing, takes no lock and flushes denormals.
class Plugin
{
public:
    static constexpr int kChunkFrames = 4096;

    // Sample rates the plug-in runs at; instantiation fails outside them.
    static constexpr double kLowestRate = 8000.0, kHighestRate = 768000.0;

    // A new instance, or nullptr for a rate outside the range or when memory runs out.
    static std::unique_ptr<Plugin> create (const Variant& variant, double sampleRate, const LV2_Feature* const* features) noexcept;

    void connect (std::uint32_t port, void* data) noexcept;
    void activate() noexcept;
    void run (std::uint32_t frames) noexcept;

    // Saved state. The parameters are control ports, which hosts save and restore themselves; the
    // plug-in's own state carries only settings that came from a state saved by KZ Loudness 1.0
    // (whose LV2 had no parameter ports) and that the host's ports have not overridden since.
    LV2_State_Status save (LV2_State_Store_Function store, LV2_State_Handle handle) const noexcept;
    LV2_State_Status restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) noexcept;

    // The setting a restored state carries for a parameter, NaN when none: it holds until the
    // host's port takes a value other than the one it had at the first block after the restore.
    float carriedValue (ParameterIndex index) const noexcept { return carried[index].load (std::memory_order_relaxed); }

    const Engine& engine() const noexcept { return dsp; }

private:
    Plugin (const Variant& variant, double sampleRate, const LV2_Feature* const* features);

    float parameterValue (ParameterIndex index) noexcept;
    EngineSettings readSettings() noexcept;
    void writeReports() noexcept;

    const int channels;
    const double rate;
    const EngineChannels layout;

    // Ports, nullptr while unconnected.
    std::array<const float*, 2> inputs {};
    std::array<float*, 2> outputs {};
    std::array<float*, kNumControls> controls {};

    Engine dsp;
    SettingsReader settingsReader;
    std::array<float, 2 * kChunkFrames> scratch {};

    // Saved state: the keys, mapped at instantiation when the host gives a map.
    struct Keys
    {
        LV2_URID atomFloat = 0, atomString = 0, oldStateString = 0;
        std::array<LV2_URID, kParameters.size()> parameters {};
    };
    Keys keys;
    bool canKeepState = false;

    // save() may run while run() does, so the carried values are atomics.
    std::array<std::atomic<float>, kParameters.size()> carried;
    std::array<float, kParameters.size()> portAtRestore {};
    std::array<bool, kParameters.size()> portSeen {};
};

// The descriptor of one of the bundle's plug-ins, nullptr past the last.
const LV2_Descriptor* descriptor (std::uint32_t index) noexcept;
} // namespace kz::lv2
