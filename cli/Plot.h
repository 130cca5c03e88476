#pragma once

#include "cli/Render.h"
#include "cli/SafeOutput.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kz::cli
{
// The history reduced to at most maxEntries entries, each standing for an equal stretch of time:
// loudness averaged as power, gain averaged, limiter reduction at its deepest.
History reduceHistory (const History& history, int maxEntries);

// The whole file's history in the look of the plug-in's graph, under a caption line, with a time
// axis that spans the file, as PNG bytes (none when the encoder fails).
std::string drawPlot (const RenderResult& result, int width = 1200, int height = 340);

// Writes the plot under a temporary name, to be committed with the audio.
std::unique_ptr<TempFile> writePlot (const RenderResult& result, const std::filesystem::path& file);
} // namespace kz::cli
