#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

namespace kz::test
{
// A new, empty folder under the temporary folder, with a name that no other process can have been
// given (mkdtemp), so test programs running side by side never share one. Deleted with everything
// in it when this goes out of scope. `folder` is invalid (File()) if it could not be made.
class ScratchFolder
{
public:
    explicit ScratchFolder (const juce::String& prefix) : folder (make (prefix)) {}
    ~ScratchFolder()
    {
        if (isValid())
            folder.deleteRecursively();
    }

    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

    bool isValid() const { return folder != juce::File(); }

    const juce::File folder;

private:
    static juce::File make (const juce::String& prefix)
    {
        auto path = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (prefix + "-XXXXXX")
                        .getFullPathName().toStdString();
        return mkdtemp (path.data()) != nullptr ? juce::File (path) : juce::File();
    }
};

// Points HOME at a fresh scratch folder while it lives, then puts the old HOME back. JUCE looks
// HOME up on every call, so the user's own files are never read or written.
//
// It also selects GLib's in-memory settings: JUCE asks the gsettings tool for the desktop theme and
// stops waiting after 200 ms, and on a busy machine the tool, left running, would write its dconf
// cache under HOME after the folder was deleted, leaving it behind.
class ScopedScratchHome
{
public:
    explicit ScopedScratchHome (const juce::String& prefix)
        : scratch (prefix), savedHome ("HOME"), savedSettingsBackend ("GSETTINGS_BACKEND")
    {
        if (isValid())
            setenv ("HOME", home().getFullPathName().toRawUTF8(), 1);
        setenv ("GSETTINGS_BACKEND", "memory", 1);
    }

    bool isValid() const { return scratch.isValid(); }
    const juce::File& home() const { return scratch.folder; }

private:
    // An environment variable's value, put back (or removed again) on destruction.
    struct SavedVariable
    {
        explicit SavedVariable (const char* nameToSave)
            : name (nameToSave), wasSet (std::getenv (nameToSave) != nullptr)
        {
            if (wasSet)
                value = std::getenv (name);
        }

        ~SavedVariable()
        {
            if (wasSet)
                setenv (name, value.c_str(), 1);
            else
                unsetenv (name);
        }

        const char* name;
        bool wasSet;
        std::string value;
    };

    ScratchFolder scratch; // deleted last, after HOME points away from it
    SavedVariable savedHome, savedSettingsBackend;
};
} // namespace kz::test
