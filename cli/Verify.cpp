// What a file claims about its loudness, against what it measures.
#include "cli/Verify.h"

#include <sndfile.hh>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
std::string upperCase (std::string s)
{
    for (auto& c : s)
        c = (char) std::toupper ((unsigned char) c);
    return s;
}

bool isWave (int format)
{
    const int type = format & SF_FORMAT_TYPEMASK;
    return type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64;
}

// The extension as libsndfile gives it, with room for a long coding history.
typedef SF_BROADCAST_INFO_VAR (16384) BroadcastInfo;

// bext version 2's loudness fields, in the order EBU Tech 3285 lists them.
struct BroadcastField
{
    const char* name;
    short BroadcastInfo::*field;
    double LoudnessStats::*measured;
    const char* unit;
};
const BroadcastField kBroadcastFields[] {
    { "LoudnessValue", &BroadcastInfo::loudness_value, &LoudnessStats::integratedLufs, "LUFS" },
    { "LoudnessRange", &BroadcastInfo::loudness_range, &LoudnessStats::rangeLu, "LU" },
    { "MaxTruePeakLevel", &BroadcastInfo::max_true_peak_level, &LoudnessStats::truePeakDbtp, "dBTP" },
    { "MaxMomentaryLoudness", &BroadcastInfo::max_momentary_loudness, &LoudnessStats::maxMomentaryLufs, "LUFS" },
    { "MaxShortTermLoudness", &BroadcastInfo::max_shortterm_loudness, &LoudnessStats::maxShortTermLufs, "LUFS" },
};

// The tags checked: the gains and peaks of ReplayGain 2.0 and the R128 gains.
const char* const kGainTags[] { "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK",
                                "R128_TRACK_GAIN", "R128_ALBUM_GAIN" };

// A number at the start of text ("-3.41 dB", "+1.64", "0.988553"), nothing after it but a unit.
std::optional<double> numberIn (const std::string& text, bool integer = false)
{
    const char* start = text.c_str();
    while (std::isspace ((unsigned char) *start))
        ++start;
    char* end = nullptr;
    const double v = integer ? (double) std::strtol (start, &end, 10) : std::strtod (start, &end);
    if (end == start || ! std::isfinite (v))
        return std::nullopt;
    while (*end == ' ')
        ++end;
    const std::string rest = upperCase (end);
    if (! rest.empty() && rest != "DB" && rest != "LU" && rest != "LUFS")
        return std::nullopt;
    return v;
}

// The step of a number's last decimal ("-3.4 dB": 0.1), no finer than 0.01.
double precisionOf (const std::string& text)
{
    const auto dot = text.find ('.');
    if (dot == std::string::npos)
        return 1.0;
    size_t decimals = 0;
    while (dot + 1 + decimals < text.size() && std::isdigit ((unsigned char) text[dot + 1 + decimals]))
        ++decimals;
    return std::max (0.01, std::pow (10.0, -(double) decimals));
}

std::optional<double> finiteOr (double v) { return std::isfinite (v) ? std::optional<double> (v) : std::nullopt; }

std::string figure (double v, const std::string& unit)
{
    char text[64];
    if (unit == "Q7.8")
        std::snprintf (text, sizeof (text), "%.0f (%+.2f dB)", v, v / 256.0);
    else
        std::snprintf (text, sizeof (text), "%.2f %s", v, unit.c_str());
    return text;
}
} // namespace

std::vector<Claim> readClaims (const fs::path& file)
{
    std::vector<Claim> claims;
    SndfileHandle handle (file.c_str());
    const int format = handle.rawHandle() != nullptr ? handle.format() : 0;
    if (isWave (format))
    {
        static thread_local BroadcastInfo info;
        info = {};
        if (handle.command (SFC_GET_BROADCAST_INFO, &info, sizeof (info)) == SF_TRUE && info.version >= 2)
            for (const auto& f : kBroadcastFields)
                if (const short v = info.*(f.field); v != 0x7FFF)
                {
                    char text[32];
                    std::snprintf (text, sizeof (text), "%.2f %s", v / 100.0, f.unit);
                    claims.push_back ({ "bext", f.name, text, false });
                }
    }
    for (const auto& tag : readLoudnessTags (file, tagFormatOf (file, format)))
    {
        const auto name = upperCase (tag.name);
        for (const char* known : kGainTags)
            if (name == known)
                claims.push_back ({ tag.where, name, tag.value, isAlbumLoudnessTagName (name) });
    }
    return claims;
}

std::vector<Judgement> judgeClaims (const std::vector<Claim>& claims, const Measurement& m, const AlbumFigures* album)
{
    std::vector<Judgement> judged;
    for (const auto& claim : claims)
    {
        Judgement j { claim, std::nullopt, std::nullopt, "dB", 0.01, true, false };
        const double lufs = claim.album ? (album != nullptr ? album->integratedLufs : 0.0) : m.loudness.integratedLufs;
        const double truePeak = claim.album ? (album != nullptr ? album->truePeakDbtp : 0.0) : m.loudness.truePeakDbtp;
        const double samplePeak = claim.album ? (album != nullptr ? album->samplePeakDbfs : 0.0) : m.loudness.samplePeakDbfs;
        std::optional<double> alternative; // a peak's: the sample peak
        if (claim.album && album == nullptr)
            j.checked = false;
        if (claim.where == "bext")
        {
            for (const auto& f : kBroadcastFields)
                if (claim.name == f.name)
                {
                    j.unit = f.unit;
                    j.measured = finiteOr (m.loudness.*(f.measured));
                }
            j.claimed = numberIn (claim.text.substr (0, claim.text.find (' ')));
        }
        else if (claim.name.rfind ("R128_", 0) == 0)
        {
            j.unit = "Q7.8";
            j.precision = 1.0;
            j.claimed = numberIn (claim.text, true);
            j.measured = finiteOr ((-23.0 - lufs) * 256.0);
        }
        else if (claim.name.size() > 5 && claim.name.compare (claim.name.size() - 5, 5, "_PEAK") == 0)
        {
            j.unit = "dBTP";
            if (const auto linear = numberIn (claim.text); linear && *linear > 0.0)
                j.claimed = 20.0 * std::log10 (*linear);
            j.measured = finiteOr (truePeak);
            alternative = finiteOr (samplePeak);
        }
        else
        {
            j.precision = precisionOf (claim.text);
            j.claimed = numberIn (claim.text);
            j.measured = finiteOr (-18.0 - lufs);
        }
        const auto within = [&] (const std::optional<double>& v) { return j.claimed && v && std::abs (*j.claimed - *v) <= j.precision + 1e-9; };
        j.agrees = j.checked && (within (j.measured) || within (alternative));
        judged.push_back (std::move (j));
    }
    return judged;
}

std::string claimLines (const std::vector<Judgement>& judgements)
{
    constexpr size_t kLabel = 16;
    std::ostringstream text;
    if (judgements.empty())
        return "claims          none\n";
    bool first = true;
    for (const auto& j : judgements)
    {
        text << (std::exchange (first, false) ? std::string ("claims") + std::string (kLabel - 6, ' ') : std::string (kLabel, ' '));
        text << j.claim.name << " (" << j.claim.where << ") " << j.claim.text << ": ";
        if (! j.checked)
            text << "not checked (the album's loudness needs every track)";
        else if (! j.claimed)
            text << "cannot be read";
        else
            text << (j.agrees ? "agrees" : "does not agree") << ", " << (j.measured ? figure (*j.measured, j.unit) + " measured" : std::string ("silent: no gain"));
        text << "\n";
    }
    return text.str();
}

nlohmann::json claimsJson (const std::vector<Judgement>& judgements)
{
    auto all = nlohmann::json::array();
    const auto number = [] (const std::optional<double>& v) { return v ? nlohmann::json (*v) : nlohmann::json(); };
    for (const auto& j : judgements)
        all.push_back ({ { "source", j.claim.where },  { "name", j.claim.name },         { "claim", j.claim.text },
                         { "claimed", number (j.claimed) }, { "measured", number (j.measured) }, { "unit", j.unit },
                         { "precision", j.precision }, { "checked", j.checked }, { "agrees", j.agrees } });
    return all;
}
} // namespace kz::cli
