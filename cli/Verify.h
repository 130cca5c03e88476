#pragma once

#include "cli/LoudnessTags.h"
#include "cli/Measure.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kz::cli
{
// What a file says about its own loudness: a WAV's broadcast extension (bext version 2: loudness,
// range, true peak, momentary and short-term maxima, in hundredths) and its ReplayGain and R128
// tags of every flavour, track and album.
struct Claim
{
    std::string where; // "bext", "Vorbis comment", "ID3v2", "APEv2", "MP4"
    std::string name;  // "LoudnessValue", "REPLAYGAIN_TRACK_GAIN", ...
    std::string text;  // as the file holds it ("-3.41 dB", "-2304", "-23.00 LUFS" for bext)
    bool album = false;
};

// The claims a file makes (none for what cannot be read).
std::vector<Claim> readClaims (const std::filesystem::path& file);

// An album's figures, which its tracks' album tags claim.
struct AlbumFigures
{
    double integratedLufs = 0.0, truePeakDbtp = 0.0, samplePeakDbfs = 0.0;
};

// A claim against the audio: what it claims and what is measured, in the claim's unit, and whether
// they agree within one step of the claim's own precision (bext's 0.01, ReplayGain's 0.01 dB, R128's
// 1/256 dB). A peak agrees within 0.01 dB of the true peak, or of the sample peak (as ReplayGain 1
// took it). An album claim without the album's figures is not checked.
struct Judgement
{
    Claim claim;
    std::optional<double> claimed, measured; // nothing: unreadable, or silence (no gain)
    std::string unit;                        // "LUFS", "LU", "dBTP", "dB", "Q7.8", ""
    double precision = 0.01;
    bool checked = true, agrees = false;
};

std::vector<Judgement> judgeClaims (const std::vector<Claim>& claims, const Measurement& measured, const AlbumFigures* album);

// The table's lines ("claim   REPLAYGAIN_TRACK_GAIN (ID3v2) -3.41 dB: agrees, -3.41 dB measured") and
// the JSON array of claims.
std::string claimLines (const std::vector<Judgement>& judgements);
nlohmann::json claimsJson (const std::vector<Judgement>& judgements);
} // namespace kz::cli
