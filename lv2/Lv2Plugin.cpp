/*
 * Puts the engine behind LV2's C interface: a host picks a descriptor by index, and its plain
 * functions cast the handle back to a Plugin and forward the call. Each run turns the control
 * ports into engine settings, moves the audio through a scratch buffer in chunks and then fills
 * the report ports. Settings from a restored state stand in for the control ports until a port
 * moves. Restore, save and run share them through the carried atomics, where NaN means that
 * nothing is carried.
 */
#include "lv2/Lv2Plugin.h"

#include "engine/DenormalGuard.h"

#include <lv2/atom/atom.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace kz::lv2
{
namespace
{
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

const LV2_URID_Map* findMap (const LV2_Feature* const* features) noexcept
{
    // The host's feature list ends with a null pointer, and a null list counts as an empty one.
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if ((*f)->URI != nullptr && std::strcmp ((*f)->URI, LV2_URID__map) == 0)
            return static_cast<const LV2_URID_Map*> ((*f)->data);
    return nullptr;
}

// The state keys are the parameters' URIs of KZ Loudness 1.0 ("<plug-in URI>:target"), under the
// stereo plug-in's URI for both plug-ins.
std::string keyUri (std::string_view name) { return std::string (kStereoUri) + ":" + std::string (name); }
} // namespace

std::unique_ptr<Plugin> Plugin::create (const Variant& variant, double sampleRate, const LV2_Feature* const* features) noexcept
{
    // Written as a negated range test so that a NaN rate, for which both comparisons are false, is
    // refused too.
    if (! (sampleRate >= kLowestRate && sampleRate <= kHighestRate))
        return nullptr;
    // The constructor builds strings and prepares the engine, either of which may throw; an
    // exception leaving this noexcept function would end the host's process.
    try
    {
        // std::make_unique cannot reach the private constructor.
        return std::unique_ptr<Plugin> (new Plugin (variant, sampleRate, features));
    }
    catch (...)
    {
        return nullptr;
    }
}

Plugin::Plugin (const Variant& variant, double sampleRate, const LV2_Feature* const* features)
    : channels (variant.channels),
      rate (sampleRate),
      layout (EngineChannels::withWeights (channels == 1 ? std::initializer_list<float> { 1.0f }
                                                         : std::initializer_list<float> { 1.0f, 1.0f }))
{
    // Zero would count as a carried setting of 0, so every slot has to start as NaN.
    for (auto& c : carried)
        c.store (kNoValue, std::memory_order_relaxed);

    if (const auto* map = findMap (features); map != nullptr && map->map != nullptr)
    {
        const auto uri = [map] (const std::string& s) { return map->map (map->handle, s.c_str()); };
        keys.atomFloat = uri (LV2_ATOM__Float);
        keys.atomString = uri (LV2_ATOM__String);
        keys.oldStateString = uri (keyUri ("StateString"));
        for (std::size_t p = 0; p < kParameters.size(); ++p)
            keys.parameters[p] = uri (keyUri (kParameters[p].id));
        // A URID of 0 is the map's answer for failure. Without both atom types a stored value
        // could not be labelled or recognised, so state is then turned off as a whole.
        canKeepState = keys.atomFloat != 0 && keys.atomString != 0;
    }

    dsp.prepare (rate, EngineSettings {}, layout);
}

void Plugin::connect (std::uint32_t port, void* data) noexcept
{
    // For stereo the controls start at port 4: 0 and 1 are inputs, 2 and 3 outputs, 4 the target
    // and 12 the loudness report. Port 13 gives 13 - 4 = 9, which is not below kNumControls, and
    // is ignored. For mono the target is port 2. The earlier branches keep the unsigned
    // subtraction from wrapping.
    const auto audioPorts = firstControlPort (channels);
    if (port < (std::uint32_t) channels)
        inputs[port] = static_cast<const float*> (data);
    else if (port < audioPorts)
        outputs[port - (std::uint32_t) channels] = static_cast<float*> (data);
    else if (port - audioPorts < kNumControls)
        controls[port - audioPorts] = static_cast<float*> (data);
}

// Carried settings are left alone here, so a state restored before activation still applies.
void Plugin::activate() noexcept
{
    // The lines keep their sizes, so this allocates nothing; the mode follows at the first block.
    try
    {
        dsp.prepare (rate, EngineSettings {}, layout);
    }
    catch (...)
    {
    }
}

float Plugin::parameterValue (ParameterIndex index) noexcept
{
    const float* port = controls[index];
    const float portValue = port != nullptr ? *port : kParameters[index].defaultValue;

    // A carried setting holds while the port stays where it was at the first block after the restore.
    const float kept = carried[index].load (std::memory_order_relaxed);
    // Say a state carries -20 and the port reads -23 at the first block: -23 is recorded and -20
    // returned, for as long as the port stays at -23. Once it reads -18, the carried value is
    // dropped for good, and a later return to -23 gives -23.
    if (! std::isnan (kept))
    {
        if (! portSeen[index])
        {
            portAtRestore[index] = portValue;
            portSeen[index] = true;
        }
        // NaN never equals itself, so without the second test a port resting at NaN would seem to
        // move at every block and drop the carried value.
        const bool moved = ! (portValue == portAtRestore[index] || (std::isnan (portValue) && std::isnan (portAtRestore[index])));
        if (! moved)
            return kept;
        carried[index].store (kNoValue, std::memory_order_relaxed);
    }
    return portValue;
}

EngineSettings Plugin::readSettings() noexcept
{
    // The values on the parameters' steps, as the other formats' parameters hold them; what is
    // not a number is left to the settings reader, which keeps the last good value.
    std::array<float, kParameters.size()> held {};
    for (std::size_t p = 0; p < held.size(); ++p)
    {
        const float v = parameterValue ((ParameterIndex) p);
        held[p] = std::isfinite (v) ? kParameters[p].heldValue (v) : v;
    }
    return settingsReader.read (held[kTarget], held[kSpeed], held[kRange], held[kCeiling], held[kLimiter]);
}

void Plugin::writeReports() noexcept
{
    if (float* p = controls[kLatencyPort])
        *p = (float) dsp.latencySamples();
    if (float* p = controls[kGainPort])
        *p = dsp.readouts().gainDb.load (std::memory_order_relaxed);
    if (float* p = controls[kLoudnessPort])
        *p = dsp.readouts().outLufs.load (std::memory_order_relaxed);
}

void Plugin::run (std::uint32_t frames) noexcept
{
    const DenormalGuard flushDenormals;

    // Read once per call, so all chunks of a block run with the same settings.
    const auto settings = readSettings();
    const float enabled = controls[kEnabledPort] != nullptr ? *controls[kEnabledPort] : 1.0f;
    const bool bypassed = enabled < 0.5f; // NaN processes

    // Each chunk is copied in before any of it is written out, so inputs and outputs may share
    // buffers in any way a host likes.
    float* chunk[2] = { scratch.data(), scratch.data() + kChunkFrames };
    for (std::uint32_t done = 0; done < frames;)
    {
        // 10000 frames are processed as 4096, 4096 and 1808.
        const auto n = std::min<std::uint32_t> ((std::uint32_t) kChunkFrames, frames - done);
        for (int c = 0; c < channels; ++c)
        {
            if (inputs[(size_t) c] != nullptr)
                std::memmove (chunk[c], inputs[(size_t) c] + done, n * sizeof (float));
            else
                std::fill (chunk[c], chunk[c] + n, 0.0f);
        }

        dsp.process (chunk, channels, (int) n, settings, bypassed);

        for (int c = 0; c < channels; ++c)
            if (outputs[(size_t) c] != nullptr)
                std::memmove (outputs[(size_t) c] + done, chunk[c], n * sizeof (float));
        done += n;
    }

    // Comes after the loop so that the reports describe the block just processed; a call with zero
    // frames still updates them.
    writeReports();
}

LV2_State_Status Plugin::save (LV2_State_Store_Function store, LV2_State_Handle handle) const noexcept
{
    if (store == nullptr)
        return LV2_STATE_ERR_UNKNOWN;
    if (! canKeepState)
        return LV2_STATE_SUCCESS; // nothing is carried without a map

    for (std::size_t p = 0; p < kParameters.size(); ++p)
    {
        // Loaded once into a local, so the NaN test and the stored value agree even if run()
        // clears the slot in between.
        const float value = carried[p].load (std::memory_order_relaxed);
        if (! std::isnan (value))
            store (handle, keys.parameters[p], &value, sizeof (value), keys.atomFloat, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    }
    return LV2_STATE_SUCCESS;
}

LV2_State_Status Plugin::restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) noexcept
{
    if (retrieve == nullptr)
        return LV2_STATE_ERR_UNKNOWN;
    if (! canKeepState)
        return LV2_STATE_ERR_NO_FEATURE;

    // The settings this plug-in carried when it saved.
    auto values = noSavedValues();
    bool found = false;
    for (std::size_t p = 0; p < kParameters.size(); ++p)
    {
        std::size_t size = 0;
        std::uint32_t type = 0, flags = 0;
        const void* data = retrieve (handle, keys.parameters[p], &size, &type, &flags);
        // Type and size are checked before the bytes are read, and memcpy makes no demand on the
        // alignment of the host's pointer.
        if (data != nullptr && type == keys.atomFloat && size == sizeof (float))
        {
            float v;
            std::memcpy (&v, data, sizeof (v));
            values[p] = usableSavedValue ((ParameterIndex) p, v);
            found = true;
        }
    }

    // Else, a state of KZ Loudness 1.0.
    if (! found)
    {
        std::size_t size = 0;
        std::uint32_t type = 0, flags = 0;
        const void* data = retrieve (handle, keys.oldStateString, &size, &type, &flags);
        if (data != nullptr && type == keys.atomString)
        {
            std::string_view text (static_cast<const char*> (data), size);
            // An atom string's size includes its terminating zero, which is cut off here with
            // anything after it.
            if (const auto end = text.find ('\0'); end != std::string_view::npos)
                text = text.substr (0, end);
            try
            {
                if (const auto old = readJuceStateString (text))
                    values = *old;
            }
            catch (...)
            {
                // Out of memory for a damaged state: it is ignored like any other damage.
            }
        }
    }

    // NaN is stored as well, so a state that gives no setting clears what an earlier restore left.
    // Resetting portSeen makes the next run() record the port afresh. These flags are plain bools
    // that run() also writes, so restore must not overlap it, as LV2 requires of hosts by default.
    for (std::size_t p = 0; p < kParameters.size(); ++p)
    {
        carried[p].store (values[p], std::memory_order_relaxed);
        portSeen[p] = false;
    }
    return LV2_STATE_SUCCESS;
}

//==============================================================================
namespace
{
Plugin* self (LV2_Handle h) noexcept { return static_cast<Plugin*> (h); }

template <std::size_t V>
LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features)
{
    // Ownership passes to the host here and ends in cleanup(); a null handle tells the host that
    // instantiation failed.
    return Plugin::create (kVariants[V], rate, features).release();
}

void connectPort (LV2_Handle h, uint32_t port, void* data) { self (h)->connect (port, data); }
void activate (LV2_Handle h) { self (h)->activate(); }
void run (LV2_Handle h, uint32_t frames) { self (h)->run (frames); }
void deactivate (LV2_Handle) {}
void cleanup (LV2_Handle h) { delete self (h); }

LV2_State_Status save (LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t, const LV2_Feature* const*)
{
    return self (h)->save (store, handle);
}

LV2_State_Status restore (LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                          const LV2_Feature* const*)
{
    return self (h)->restore (retrieve, handle);
}

const LV2_State_Interface stateInterface { save, restore };

const void* extensionData (const char* uri)
{
    return uri != nullptr && std::strcmp (uri, LV2_STATE__interface) == 0 ? &stateInterface : nullptr;
}

// The order must follow kVariants: the template index picks the channel count, which has to belong
// to the URI beside it.
const std::array<LV2_Descriptor, kVariants.size()> descriptors { {
    { kStereoUri.data(), instantiate<0>, connectPort, activate, run, deactivate, cleanup, extensionData },
    { kMonoUri.data(), instantiate<1>, connectPort, activate, run, deactivate, cleanup, extensionData },
} };
} // namespace

const LV2_Descriptor* descriptor (std::uint32_t index) noexcept
{
    // Hosts count up from 0 until they get nullptr, which ends the list.
    return index < descriptors.size() ? &descriptors[index] : nullptr;
}
} // namespace kz::lv2
