#pragma once

#include "cli/Album.h"
#include "cli/Presets.h"
#include "cli/Render.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kz::cli
{
// The report as a small aligned table: input (and output, when rendered), the rider's gain range
// used and the limiter's active time.
std::string reportTable (const RenderResult& result, bool rendered, const Preset* checked = nullptr);

// The same as JSON: input, output, settings, rider, limiter (and exact) objects when rendered,
// else the input's object alone. Loudness of silence (minus infinity) is null.
nlohmann::json reportJson (const RenderResult& result, bool rendered, const Preset* checked = nullptr);

// One line per file of a batch: input and output loudness, output true peak, gain range, limiter.
std::string batchTable (const std::vector<RenderResult>& results, const Preset* checked = nullptr);

// The album's lines under the batch table: the set's loudness before and after, its gain.
std::string albumTable (const AlbumOutcome& album);

// The report of an album: its own object and the tracks' reports.
nlohmann::json albumJson (const AlbumOutcome& album, const nlohmann::json& tracks);

// Whether the file (OUT when rendered, else IN) complies with the preset.
Verdict checkOf (const RenderResult& result, bool rendered, const Preset& preset);

} // namespace kz::cli
