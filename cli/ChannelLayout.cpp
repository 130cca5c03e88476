#include "cli/ChannelLayout.h"

#include "cli/Failure.h"

#include <ebur128.h>

#include <algorithm>

namespace kz::cli
{
namespace
{
struct RoleInfo
{
    Role role;
    const char* name;
    int sndfileId;
};

// Weights by role follow BS.1770 as broadcast meters apply it: every surround (back, side, top
// back) 1.41, the LFE 0, the rest 1.
constexpr RoleInfo kRoles[] {
    { Role::mono, "M", SF_CHANNEL_MAP_MONO },
    { Role::left, "L", SF_CHANNEL_MAP_LEFT },
    { Role::right, "R", SF_CHANNEL_MAP_RIGHT },
    { Role::centre, "C", SF_CHANNEL_MAP_CENTER },
    { Role::lfe, "LFE", SF_CHANNEL_MAP_LFE },
    { Role::surroundLeft, "Ls", SF_CHANNEL_MAP_REAR_LEFT },
    { Role::surroundRight, "Rs", SF_CHANNEL_MAP_REAR_RIGHT },
    { Role::surroundCentre, "Cs", SF_CHANNEL_MAP_REAR_CENTER },
    { Role::sideLeft, "Lss", SF_CHANNEL_MAP_SIDE_LEFT },
    { Role::sideRight, "Rss", SF_CHANNEL_MAP_SIDE_RIGHT },
    { Role::leftOfCentre, "Lc", SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER },
    { Role::rightOfCentre, "Rc", SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER },
    { Role::topCentre, "Tc", SF_CHANNEL_MAP_TOP_CENTER },
    { Role::topFrontLeft, "Tfl", SF_CHANNEL_MAP_TOP_FRONT_LEFT },
    { Role::topFrontRight, "Tfr", SF_CHANNEL_MAP_TOP_FRONT_RIGHT },
    { Role::topFrontCentre, "Tfc", SF_CHANNEL_MAP_TOP_FRONT_CENTER },
    { Role::topBackLeft, "Tbl", SF_CHANNEL_MAP_TOP_REAR_LEFT },
    { Role::topBackRight, "Tbr", SF_CHANNEL_MAP_TOP_REAR_RIGHT },
    { Role::topBackCentre, "Tbc", SF_CHANNEL_MAP_TOP_REAR_CENTER },
};

const RoleInfo& infoOf (Role role)
{
    return *std::find_if (std::begin (kRoles), std::end (kRoles), [role] (const RoleInfo& r) { return r.role == role; });
}

bool isSurround (Role r)
{
    return r == Role::surroundLeft || r == Role::surroundRight || r == Role::surroundCentre || r == Role::sideLeft || r == Role::sideRight
           || r == Role::topBackLeft || r == Role::topBackRight || r == Role::topBackCentre;
}

bool isOnTheRight (Role r)
{
    return r == Role::right || r == Role::surroundRight || r == Role::sideRight || r == Role::rightOfCentre || r == Role::topFrontRight
           || r == Role::topBackRight;
}

// libsndfile's name for a role, including the ones WAV and AIFF readers give for the same place.
bool roleOfSndfileId (int id, Role& role)
{
    switch (id)
    {
        case SF_CHANNEL_MAP_FRONT_LEFT: role = Role::left; return true;
        case SF_CHANNEL_MAP_FRONT_RIGHT: role = Role::right; return true;
        case SF_CHANNEL_MAP_FRONT_CENTER: role = Role::centre; return true;
        default: break;
    }
    for (const auto& r : kRoles)
        if (r.sndfileId == id)
        {
            role = r.role;
            return true;
        }
    return false;
}

bool isWaveType (int major) { return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 || major == SF_FORMAT_W64; }

std::string formatNameOf (int format)
{
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_OGG: return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? "Opus" : "Vorbis";
        case SF_FORMAT_MPEG: return "MP3";
        default: return "WAV";
    }
}
} // namespace

std::vector<Role> defaultRoles (int sndfileFormat, int channels)
{
    using R = Role;
    // Ogg's order (Vorbis, and Opus's mapping family 1) puts the centre between left and right and
    // the LFE last; WAV's (its channel mask's bit order) and FLAC's agree, and AIFF has none of its
    // own in use. Five channels are 5.0, not the mask's first five roles, which would put a
    // surround on the LFE.
    const bool ogg = (sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    switch (channels)
    {
        case 1: return { R::mono };
        case 2: return { R::left, R::right };
        case 3: return ogg ? std::vector<R> { R::left, R::centre, R::right } : std::vector<R> { R::left, R::right, R::centre };
        case 4: return { R::left, R::right, R::surroundLeft, R::surroundRight };
        case 5:
            return ogg ? std::vector<R> { R::left, R::centre, R::right, R::surroundLeft, R::surroundRight }
                       : std::vector<R> { R::left, R::right, R::centre, R::surroundLeft, R::surroundRight };
        case 6:
            return ogg ? std::vector<R> { R::left, R::centre, R::right, R::surroundLeft, R::surroundRight, R::lfe }
                       : std::vector<R> { R::left, R::right, R::centre, R::lfe, R::surroundLeft, R::surroundRight };
        case 7:
            return ogg ? std::vector<R> { R::left, R::centre, R::right, R::sideLeft, R::sideRight, R::surroundCentre, R::lfe }
                       : std::vector<R> { R::left, R::right, R::centre, R::lfe, R::surroundCentre, R::sideLeft, R::sideRight };
        case 8:
            return ogg ? std::vector<R> { R::left, R::centre, R::right, R::sideLeft, R::sideRight, R::surroundLeft, R::surroundRight, R::lfe }
                       : std::vector<R> { R::left, R::right, R::centre, R::lfe, R::surroundLeft, R::surroundRight, R::sideLeft, R::sideRight };
        default: return {};
    }
}

std::string roleNamesText (const std::vector<Role>& roles)
{
    std::string text;
    for (const auto r : roles)
        text += (text.empty() ? "" : " ") + std::string (infoOf (r).name);
    return text;
}

bool fitsOrder (const std::vector<Role>& roles, const std::vector<Role>& own)
{
    const auto has = [&] (Role r) { return std::find (roles.begin(), roles.end(), r) != roles.end(); };
    auto asOwn = roles;
    if (! has (Role::surroundLeft) && ! has (Role::surroundRight))
        for (auto& r : asOwn)
            r = r == Role::sideLeft ? Role::surroundLeft : r == Role::sideRight ? Role::surroundRight : r;
    return asOwn == own;
}

//==============================================================================
std::string ChannelLayout::name() const
{
    if (roles.size() == 1)
        return "mono";
    if (roles == std::vector<Role> { Role::left, Role::right })
        return "stereo";
    const auto lfe = std::count (roles.begin(), roles.end(), Role::lfe);
    return std::to_string ((long) roles.size() - lfe) + "." + std::to_string (lfe);
}

std::vector<std::string> ChannelLayout::roleNames() const
{
    std::vector<std::string> names;
    for (const auto r : roles)
        names.emplace_back (infoOf (r).name);
    return names;
}

std::vector<float> ChannelLayout::weights() const
{
    std::vector<float> w;
    for (const auto r : roles)
        w.push_back (isMono() ? (dualMono ? kz::EngineChannels::kDualMonoWeight : kz::EngineChannels::kFrontWeight)
                     : r == Role::lfe ? kz::EngineChannels::kLfeWeight
                     : isSurround (r) ? kz::EngineChannels::kSurroundWeight
                                      : kz::EngineChannels::kFrontWeight);
    return w;
}

std::string ChannelLayout::sourceName() const
{
    switch (source)
    {
        case RoleSource::channelMask: return "channel mask";
        case RoleSource::channelChunk: return "channel chunk";
        case RoleSource::channelMap: return "channel map";
        case RoleSource::defaultOrder: break;
    }
    return "default order";
}

std::string ChannelLayout::description() const
{
    if (isMono())
        return dualMono ? "mono, measured as on two speakers (--dual-mono)" : "mono, measured as one channel";
    const auto from = source == RoleSource::defaultOrder ? formatName + "'s default order" : "from the file's " + sourceName();
    return name() + " (" + roleNamesText (roles) + ", " + from + ")";
}

std::vector<int> ChannelLayout::ebur128Roles() const
{
    // libebur128 weighs a channel by the role it is told: its surrounds 1.41, its dual mono 2.
    std::vector<int> ids;
    for (const auto r : roles)
    {
        if (isMono())
            ids.push_back (dualMono ? EBUR128_DUAL_MONO : EBUR128_CENTER);
        else if (r == Role::lfe)
            ids.push_back (EBUR128_UNUSED);
        else if (isSurround (r))
            ids.push_back (isOnTheRight (r) ? EBUR128_RIGHT_SURROUND : EBUR128_LEFT_SURROUND);
        else
            ids.push_back (r == Role::left ? EBUR128_LEFT : r == Role::right ? EBUR128_RIGHT : EBUR128_CENTER);
    }
    return ids;
}

kz::EngineChannels ChannelLayout::engineChannels() const
{
    const auto w = weights();
    return kz::EngineChannels::withWeights (w.data(), (int) w.size());
}

std::vector<int> ChannelLayout::sndfileMap() const
{
    std::vector<int> map;
    for (const auto r : roles)
        map.push_back (infoOf (r).sndfileId);
    return map;
}

//==============================================================================
ChannelLayout layoutOf (SndfileHandle& file, const std::string& shownAs)
{
    ChannelLayout layout;
    const int channels = file.channels();
    const int major = file.format() & SF_FORMAT_TYPEMASK;
    layout.formatName = formatNameOf (file.format());
    layout.roles = defaultRoles (file.format(), channels);

    // A map is taken only when it names every channel, each once.
    std::vector<int> map ((size_t) std::max (channels, 1), SF_CHANNEL_MAP_INVALID);
    if (channels < 1 || file.command (SFC_GET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int))) != SF_TRUE)
        return layout;
    std::vector<Role> named;
    for (const int id : map)
    {
        if (id >= SF_CHANNEL_MAP_AMBISONIC_B_W && id <= SF_CHANNEL_MAP_AMBISONIC_B_Z)
            throw fileFailure (shownAs, "holds Ambisonic B-format, not channels for speakers");
        Role role;
        if (! roleOfSndfileId (id, role) || std::find (named.begin(), named.end(), role) != named.end())
            return layout;
        named.push_back (role);
    }
    layout.roles = channels == 1 ? std::vector<Role> { Role::mono } : named;
    layout.source = isWaveType (major) ? RoleSource::channelMask : major == SF_FORMAT_AIFF ? RoleSource::channelChunk : RoleSource::channelMap;
    return layout;
}

} // namespace kz::cli
