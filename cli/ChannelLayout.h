#pragma once

#include "engine/EngineChannels.h"

#include <sndfile.hh>

#include <filesystem>
#include <string>
#include <vector>

namespace kz::cli
{
// A channel's place among the speakers, as a file names it.
enum class Role
{
    mono,
    left,
    right,
    centre,
    lfe,
    surroundLeft,  // back (rear) left: 5.1's Ls
    surroundRight, // back (rear) right: 5.1's Rs
    surroundCentre,
    sideLeft,
    sideRight,
    leftOfCentre,
    rightOfCentre,
    topCentre,
    topFrontLeft,
    topFrontRight,
    topFrontCentre,
    topBackLeft,
    topBackRight,
    topBackCentre
};

// Where a file's channel roles came from.
enum class RoleSource
{
    channelMask,  // a WAV's WAVE_FORMAT_EXTENSIBLE mask
    channelChunk, // an AIFF's CHAN chunk
    channelMap,   // what libsndfile reports for other formats
    defaultOrder  // none named: the format's own order for the channel count
};

// The channels of a file: each one's role, where the roles came from, and what each weighs in the
// loudness (BS.1770: surrounds 1.41, the LFE 0, the others 1; a mono file's one channel 2 when
// measured as on two speakers).
struct ChannelLayout
{
    std::vector<Role> roles;
    RoleSource source = RoleSource::defaultOrder;
    std::string formatName = "WAV"; // whose default order, when none is named
    bool dualMono = false;          // a mono file measured as on two speakers (--dual-mono)

    int channels() const { return (int) roles.size(); }
    bool isMono() const { return roles.size() == 1; }

    std::string name() const;                    // "mono", "stereo", "3.0", "5.1", "7.1", ...
    std::vector<std::string> roleNames() const;  // "L", "R", "C", "LFE", "Ls", "Rs", ...
    std::vector<float> weights() const;
    std::string sourceName() const;              // "channel mask", ... "default order"
    std::string description() const;            // the report's line: "5.1 (L R C LFE Ls Rs, from the file's channel mask)"

    std::vector<int> ebur128Roles() const;       // for ebur128_set_channel
    kz::EngineChannels engineChannels() const;
    std::vector<int> sndfileMap() const;         // for SFC_SET_CHANNEL_MAP_INFO
};

// The roles a format takes its channels in when the file names none (sndfileFormat: libsndfile's
// major format). Empty beyond 8 channels.
std::vector<Role> defaultRoles (int sndfileFormat, int channels);

std::string roleNamesText (const std::vector<Role>& roles); // "L R C"

// Whether channels of these roles are those of a format's own order: the same roles in the same
// order, a side pair counting as the surround pair where there is no back pair (5.1 with side
// surrounds is 5.1 to FLAC, Vorbis and AIFF).
bool fitsOrder (const std::vector<Role>& roles, const std::vector<Role>& own);

// A file's layout as libsndfile opened it. Throws Failure naming it (shownAs) for channels that
// are not for speakers (Ambisonic B-format).
ChannelLayout layoutOf (SndfileHandle& file, const std::string& shownAs);
} // namespace kz::cli
