#pragma once

#include "cli/Album.h"
#include "cli/Outcome.h"
#include "cli/Presets.h"
#include "cli/Render.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kz::cli
{
// measure's report of a file as a small aligned table: its loudness and peaks, layout, dialogue.
std::string reportTable (const Measurement& measured, const Preset* checked = nullptr);

// A render's report: IN and OUT side by side, the mode, the rider's gain range used or the static
// gain, the limiter's active time, the search.
std::string reportTable (const RenderResult& result, const Preset* checked = nullptr);

// The same as JSON: measure's the file's object alone; a render's input, output, settings, rider
// or linear, limiter (and exact) objects. Loudness of silence (minus infinity) is null.
nlohmann::json reportJson (const Measurement& measured, const Preset* checked = nullptr);
nlohmann::json reportJson (const RenderResult& result, const Preset* checked = nullptr);

// One line per file of a batch: input and output loudness, output true peak, gain range, limiter;
// a file not rendered with its status and reason. Then the count: "3 rendered, 1 failed" (and with
// checked, how many comply).
std::string batchTable (const Outcomes& files, const Preset* checked = nullptr);

// measure's last line over several files: "4 measured, 1 failed" (and with checked, how many of the
// measured comply).
std::string measureCountLine (const Outcomes& files, const Preset* checked);

// The reports of a batch, or of measure, as a JSON array, every file in order with its "status"
// ("rendered", "measured", "failed", "skipped"); a file not done has its file names and a "reason".
nlohmann::json outcomesJson (const Outcomes& files, const Preset* checked = nullptr);

// The album's lines under the batch table: the set's loudness before and after, its gain.
std::string albumTable (const AlbumOutcome& album);

// Why a render missed its target, for the user: --exact's closest pass or linear mode's gain
// stopped at --max-limiting, naming IN.
std::string exactMiss (const RenderResult& result);

// The same for an album as a whole.
std::string albumMiss (const AlbumOutcome& album, const Settings& settings);

// The report of an album: its own object and the tracks' reports.
nlohmann::json albumJson (const AlbumOutcome& album, const nlohmann::json& tracks);

} // namespace kz::cli
