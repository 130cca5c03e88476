#pragma once

// A small CLAP host written against the CLAP headers alone: it loads a .clap file, makes plug-in
// instances, runs their main-thread services (callbacks and timers) on the calling thread, and
// processes audio on a thread of its own. It records every rule the plug-in breaks towards it:
// a main-thread function called from another thread, latency changed outside activation, timers
// left registered after destruction, memory allocated on the audio thread.

#include "common/AudioThreadCalls.h"

#include <clap/clap.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kzclap
{
// The .clap file, loaded once and kept for the whole program: a JUCE plug-in's library is not
// meant to be unloaded and loaded again in one process.
struct Library
{
    void* handle = nullptr;
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin_factory* factory = nullptr;
    std::string error;

    explicit Library (const char* path)
    {
        handle = dlopen (path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            error = std::string ("dlopen: ") + dlerror();
            return;
        }
        entry = static_cast<const clap_plugin_entry*> (dlsym (handle, "clap_entry"));
        if (entry == nullptr)
            error = "no clap_entry symbol";
        else if (! clap_version_is_compatible (entry->clap_version))
            error = "incompatible CLAP version";
        else if (! entry->init (path))
            error = "clap_entry.init failed";
        else if ((factory = static_cast<const clap_plugin_factory*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID))) == nullptr)
            error = "no plug-in factory";
    }

    static Library& get()
    {
        static Library library (KZ_CLAP_FILE);
        return library;
    }
};

// Byte streams for the state extension; the input hands out at most chunk bytes per read, as a
// host reading from a file in pieces does.
struct OutStream
{
    std::vector<uint8_t> bytes;
    clap_ostream stream { this, [] (const clap_ostream* s, const void* data, uint64_t size) -> int64_t {
                             auto& self = *static_cast<OutStream*> (s->ctx);
                             const auto* p = static_cast<const uint8_t*> (data);
                             self.bytes.insert (self.bytes.end(), p, p + size);
                             return (int64_t) size;
                         } };
};

struct InStream
{
    std::vector<uint8_t> bytes;
    size_t position = 0;
    size_t chunk = 1000;
    clap_istream stream { this, [] (const clap_istream* s, void* data, uint64_t size) -> int64_t {
                             auto& self = *static_cast<InStream*> (s->ctx);
                             const auto n = std::min ({ (size_t) size, self.chunk, self.bytes.size() - self.position });
                             std::memcpy (data, self.bytes.data() + self.position, n);
                             self.position += n;
                             return (int64_t) n;
                         } };

    explicit InStream (std::vector<uint8_t> b) : bytes (std::move (b)) {}
};

// Parameter value events, made before they are handed to the plug-in.
struct InEvents
{
    std::vector<clap_event_param_value> events;
    clap_input_events list { this,
                             [] (const clap_input_events* l) { return (uint32_t) static_cast<InEvents*> (l->ctx)->events.size(); },
                             [] (const clap_input_events* l, uint32_t i) -> const clap_event_header* {
                                 return &static_cast<InEvents*> (l->ctx)->events[i].header;
                             } };

    void add (clap_id id, void* cookie, double value, uint32_t time = 0)
    {
        clap_event_param_value e {};
        e.header = { sizeof (e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
        e.param_id = id;
        e.cookie = cookie;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        events.push_back (e);
    }
};

inline clap_output_events discardingOutEvents()
{
    return { nullptr, [] (const clap_output_events*, const clap_event_header*) { return true; } };
}

// Two channels of audio, one vector each.
struct Stereo
{
    std::vector<float> channel[2];

    explicit Stereo (size_t frames = 0) : channel { std::vector<float> (frames), std::vector<float> (frames) } {}
    size_t frames() const { return channel[0].size(); }
};

class Host
{
public:
    Host()
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "KZ Loudness test host";
        host.vendor = "Kestrel Zone Audio";
        host.url = "";
        host.version = "1";
        host.get_extension = [] (const clap_host* h, const char* id) { return self (h).extension (id); };
        host.request_restart = [] (const clap_host* h) { self (h).restartRequested = true; };
        host.request_process = [] (const clap_host*) {};
        host.request_callback = [] (const clap_host* h) { self (h).callbackRequested = true; };

        threadCheck.is_main_thread = [] (const clap_host* h) { return self (h).onMainThread(); };
        threadCheck.is_audio_thread = [] (const clap_host* h) { return std::this_thread::get_id() == self (h).audioThread.load(); };

        timerSupport.register_timer = [] (const clap_host* h, uint32_t period, clap_id* id) {
            auto& s = self (h);
            s.mainThreadOnly ("timer_support.register_timer");
            *id = s.nextTimerId++;
            s.timers[*id] = { std::max<uint32_t> (period, 1), std::chrono::steady_clock::now() };
            return true;
        };
        timerSupport.unregister_timer = [] (const clap_host* h, clap_id id) {
            auto& s = self (h);
            s.mainThreadOnly ("timer_support.unregister_timer");
            return s.timers.erase (id) == 1;
        };

        latency.changed = [] (const clap_host* h) {
            auto& s = self (h);
            s.mainThreadOnly ("latency.changed");
            if (! s.activating)
                s.latencyChangedOutsideActivation = true;
            ++s.latencyChanges;
        };

        params.rescan = [] (const clap_host* h, clap_param_rescan_flags) { self (h).mainThreadOnly ("params.rescan"); };
        params.clear = [] (const clap_host* h, clap_id, clap_param_clear_flags) { self (h).mainThreadOnly ("params.clear"); };
        params.request_flush = [] (const clap_host*) {};

        state.mark_dirty = [] (const clap_host* h) { self (h).mainThreadOnly ("state.mark_dirty"); };

        audioPorts.is_rescan_flag_supported = [] (const clap_host* h, uint32_t) {
            self (h).mainThreadOnly ("audio_ports.is_rescan_flag_supported");
            return false;
        };
        audioPorts.rescan = [] (const clap_host* h, uint32_t) { self (h).mainThreadOnly ("audio_ports.rescan"); };

        log.log = [] (const clap_host*, clap_log_severity, const char*) {};
    }

    ~Host() { destroy(); }

    Host (const Host&) = delete;
    Host& operator= (const Host&) = delete;

    // Makes and initialises the plug-in; false (with error set) when that fails.
    bool create (const char* id = "audio.kestrelzone.kzloudness")
    {
        auto& library = Library::get();
        if (! library.error.empty())
        {
            error = library.error;
            return false;
        }
        plugin = library.factory->create_plugin (library.factory, &host, id);
        if (plugin == nullptr)
        {
            error = std::string ("create_plugin refused ") + id;
            return false;
        }
        if (! plugin->init (plugin))
        {
            error = "init failed";
            return false;
        }
        paramsExt = static_cast<const clap_plugin_params*> (plugin->get_extension (plugin, CLAP_EXT_PARAMS));
        stateExt = static_cast<const clap_plugin_state*> (plugin->get_extension (plugin, CLAP_EXT_STATE));
        latencyExt = static_cast<const clap_plugin_latency*> (plugin->get_extension (plugin, CLAP_EXT_LATENCY));
        portsExt = static_cast<const clap_plugin_audio_ports*> (plugin->get_extension (plugin, CLAP_EXT_AUDIO_PORTS));
        timerExt = static_cast<const clap_plugin_timer_support*> (plugin->get_extension (plugin, CLAP_EXT_TIMER_SUPPORT));
        return true;
    }

    void destroy()
    {
        if (plugin == nullptr)
            return;
        if (active)
            deactivate();
        plugin->destroy (plugin);
        plugin = nullptr;
    }

    bool activate (double sampleRate, uint32_t maxFrames)
    {
        activating = true;
        active = plugin->activate (plugin, sampleRate, 1, maxFrames);
        activating = false;
        return active;
    }

    void deactivate()
    {
        plugin->deactivate (plugin);
        active = false;
    }

    // Deactivates and activates again, as a host answers request_restart.
    bool restart (double sampleRate, uint32_t maxFrames)
    {
        restartRequested = false;
        deactivate();
        return activate (sampleRate, maxFrames);
    }

    uint32_t latencySamples() const { return latencyExt->get (plugin); }

    // Main-thread services for the given time: requested callbacks and due timers.
    void pump (std::chrono::milliseconds duration)
    {
        pumpUntil ([] { return false; }, duration);
    }

    // Services the main thread until done() holds or the time is up; returns done().
    bool pumpUntil (const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (! done() && std::chrono::steady_clock::now() < end)
        {
            if (callbackRequested.exchange (false))
                plugin->on_main_thread (plugin);
            const auto now = std::chrono::steady_clock::now();
            std::vector<clap_id> due;
            for (auto& [id, t] : timers)
                if (now - t.last >= std::chrono::milliseconds (t.period))
                    due.push_back (id);
            for (auto id : due)
            {
                auto t = timers.find (id);
                if (t == timers.end())
                    continue;
                t->second.last = now;
                if (timerExt != nullptr)
                    timerExt->on_timer (plugin, id);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return done();
    }

    // Processes in (two channels) in blocks of blockSize frames on an audio thread of the host's
    // own, between start_processing and stop_processing; events go with the first block. Returns
    // the output. Memory the plug-in allocates on that thread is added to audioThreadAllocations.
    Stereo process (const Stereo& in, uint32_t blockSize, InEvents* events = nullptr)
    {
        Stereo out (in.frames());
        InEvents none;
        auto outEvents = discardingOutEvents();
        std::thread audio ([&] {
            audioThread = std::this_thread::get_id();
            const auto calls = kz::test::countAudioThreadCalls ([&] {
                if (! plugin->start_processing (plugin))
                    return;
                float* inPtr[2];
                float* outPtr[2];
                for (size_t done = 0, block = 0; done < in.frames(); done += blockSize, ++block)
                {
                    const auto n = (uint32_t) std::min<size_t> (blockSize, in.frames() - done);
                    for (int c = 0; c < 2; ++c)
                    {
                        inPtr[c] = const_cast<float*> (in.channel[c].data()) + done;
                        outPtr[c] = out.channel[c].data() + done;
                    }
                    clap_audio_buffer inBuffer { inPtr, nullptr, 2, 0, 0 };
                    clap_audio_buffer outBuffer { outPtr, nullptr, 2, 0, 0 };
                    clap_process p {};
                    p.steady_time = (int64_t) steadyTime;
                    p.frames_count = n;
                    p.audio_inputs = &inBuffer;
                    p.audio_outputs = &outBuffer;
                    p.audio_inputs_count = 1;
                    p.audio_outputs_count = 1;
                    p.in_events = block == 0 && events != nullptr ? &events->list : &none.list;
                    p.out_events = &outEvents;
                    if (plugin->process (plugin, &p) == CLAP_PROCESS_ERROR)
                        ++processErrors;
                    steadyTime += n;
                }
                plugin->stop_processing (plugin);
            });
            audioThreadAllocations += calls.allocations;
            audioThread = std::thread::id();
        });
        audio.join();
        return out;
    }

    // Parameters by index: their info, and values set from the main thread while inactive.
    clap_param_info parameterInfo (uint32_t index) const
    {
        clap_param_info info {};
        paramsExt->get_info (plugin, index, &info);
        return info;
    }

    double parameterValue (clap_id id) const
    {
        double v = -1.0;
        paramsExt->get_value (plugin, id, &v);
        return v;
    }

    std::string parameterText (clap_id id, double value) const
    {
        char text[256] = {};
        if (! paramsExt->value_to_text (plugin, id, value, text, sizeof (text)))
            return "<no text>";
        return text;
    }

    double parameterValueForText (clap_id id, const char* text) const
    {
        double v = -1.0;
        paramsExt->text_to_value (plugin, id, text, &v);
        return v;
    }

    bool findParameter (const char* name, clap_param_info& found) const
    {
        for (uint32_t i = 0; i < paramsExt->count (plugin); ++i)
            if (auto info = parameterInfo (i); std::strcmp (info.name, name) == 0)
            {
                found = info;
                return true;
            }
        return false;
    }

    // Sets a parameter by its text through params.flush (main thread, not processing).
    void setParameter (const char* name, const char* text)
    {
        clap_param_info info {};
        if (! findParameter (name, info))
            return;
        InEvents events;
        events.add (info.id, info.cookie, parameterValueForText (info.id, text));
        auto out = discardingOutEvents();
        paramsExt->flush (plugin, &events.list, &out);
    }

    std::vector<uint8_t> saveState() const
    {
        OutStream out;
        if (! stateExt->save (plugin, &out.stream))
            return {};
        return out.bytes;
    }

    bool loadState (std::vector<uint8_t> bytes) const
    {
        InStream in (std::move (bytes));
        return stateExt->load (plugin, &in.stream);
    }

    // What the plug-in did towards the host.
    const clap_plugin* plugin = nullptr;
    std::string error;
    std::atomic<bool> restartRequested { false };
    int latencyChanges = 0;
    bool latencyChangedOutsideActivation = false;
    std::atomic<int> offMainThreadCalls { 0 };
    std::atomic<const char*> firstOffMainThreadCall { nullptr };
    std::atomic<int> audioThreadAllocations { 0 };
    std::atomic<int> processErrors { 0 };
    size_t registeredTimers() const { return timers.size(); }

    const clap_plugin_params* paramsExt = nullptr;
    const clap_plugin_state* stateExt = nullptr;
    const clap_plugin_latency* latencyExt = nullptr;
    const clap_plugin_audio_ports* portsExt = nullptr;

private:
    static Host& self (const clap_host* h) { return *static_cast<Host*> (h->host_data); }

    bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

    // No allocation here: this may run on the audio thread, where allocations are counted.
    void mainThreadOnly (const char* what)
    {
        if (onMainThread())
            return;
        ++offMainThreadCalls;
        const char* none = nullptr;
        firstOffMainThreadCall.compare_exchange_strong (none, what);
    }

    const void* extension (const char* id) const
    {
        const std::pair<const char*, const void*> offered[] = {
            { CLAP_EXT_THREAD_CHECK, &threadCheck }, { CLAP_EXT_TIMER_SUPPORT, &timerSupport },
            { CLAP_EXT_LATENCY, &latency },          { CLAP_EXT_PARAMS, &params },
            { CLAP_EXT_STATE, &state },              { CLAP_EXT_AUDIO_PORTS, &audioPorts },
            { CLAP_EXT_LOG, &log },
        };
        for (const auto& [name, ext] : offered)
            if (std::strcmp (id, name) == 0)
                return ext;
        return nullptr;
    }

    struct Timer
    {
        uint32_t period;
        std::chrono::steady_clock::time_point last;
    };

    clap_host host {};
    clap_host_thread_check threadCheck {};
    clap_host_timer_support timerSupport {};
    clap_host_latency latency {};
    clap_host_params params {};
    clap_host_state state {};
    clap_host_audio_ports audioPorts {};
    clap_host_log log {};

    const clap_plugin_timer_support* timerExt = nullptr;
    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<std::thread::id> audioThread {};
    std::atomic<bool> callbackRequested { false };
    std::map<clap_id, Timer> timers;
    clap_id nextTimerId = 1;
    bool active = false;
    bool activating = false;
    uint64_t steadyTime = 0;
};
} // namespace kzclap
