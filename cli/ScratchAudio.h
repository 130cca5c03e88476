#pragma once

#include "cli/AudioBuffer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kz::cli
{
// One pass's output as raw 32-bit float frames in a file of its own that has no name (removed as soon
// as it is made, so that nothing is left behind however the process ends). A later pass overwrites
// it in place: reusing its pages costs a fraction of writing a new file.
class ScratchAudio
{
public:
    // In folder; problems are reported as OUT's (shownAs). Throws Failure.
    ScratchAudio (const std::filesystem::path& folder, const std::filesystem::path& shownAs, int channels);
    ~ScratchAudio();

    ScratchAudio (const ScratchAudio&) = delete;
    ScratchAudio& operator= (const ScratchAudio&) = delete;

    // Starts a new pass's audio, written over the last one's.
    void restart();
    void write (const AudioBuffer& buffer, int start, int n);

    // Reads the pass's audio back from its start, as InputAudio reads a file: up to n frames
    // interleaved into `into` (resized to hold n), fewer at the end.
    void rewind();
    int readInterleaved (std::vector<float>& into, int n);

private:
    [[noreturn]] void fail (const std::string& problem) const;

    std::string shown;
    int fd = -1;
    int numChannels;
    std::int64_t position = 0, length = 0; // bytes
    std::vector<float> interleaved;
};
} // namespace kz::cli
