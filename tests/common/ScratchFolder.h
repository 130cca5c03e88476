#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kz::test
{
// A new, empty folder under the temporary folder, with a name that no other process can have been
// given (mkdtemp), so test programs running side by side never share one. Deleted with everything
// in it when this goes out of scope. `folder` is empty if it could not be made. The tests' one
// scratch folder, without JUCE, for the programs that link it and the ones that do not.
class ScratchFolder
{
public:
    explicit ScratchFolder (const std::string& prefix) : folder (make (prefix)) {}
    ~ScratchFolder()
    {
        std::error_code error;
        if (isValid())
            std::filesystem::remove_all (folder, error);
    }

    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

    bool isValid() const { return ! folder.empty(); }

    const std::filesystem::path folder;

private:
    static std::filesystem::path make (const std::string& prefix)
    {
        std::error_code error;
        auto pattern = (std::filesystem::temp_directory_path (error) / (prefix + "-XXXXXX")).string();
        return mkdtemp (pattern.data()) != nullptr ? std::filesystem::path (pattern) : std::filesystem::path();
    }
};

// Points HOME at a fresh scratch folder while it lives, then puts the old HOME back. JUCE looks
// HOME up on every call, so the user's own files are never read or written, nor by a program a
// test starts.
//
// It also selects GLib's in-memory settings: JUCE asks the gsettings tool for the desktop theme and
// stops waiting after 200 ms, and on a busy machine the tool, left running, would write its dconf
// cache under HOME after the folder was deleted, leaving it behind.
class ScopedScratchHome
{
public:
    explicit ScopedScratchHome (const std::string& prefix)
        : scratch (prefix), savedHome ("HOME"), savedSettingsBackend ("GSETTINGS_BACKEND")
    {
        if (isValid())
            setenv ("HOME", home().c_str(), 1);
        setenv ("GSETTINGS_BACKEND", "memory", 1);
    }

    bool isValid() const { return scratch.isValid(); }
    const std::filesystem::path& home() const { return scratch.folder; }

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
