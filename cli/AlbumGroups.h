#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kz::cli
{
// What makes an album: each folder of audio files (the files directly in it), or the album tags
// (album artist and album title) the files carry.
enum class AlbumBy
{
    folder,
    tag
};

struct AlbumGroup
{
    std::string name;               // as reports name it: the folder ("music/a", "." for the current one), or "artist - album" (the title alone without an album artist)
    std::string albumArtist, album; // by tag
    std::vector<size_t> tracks;     // indices into the files, in their order
};

struct AlbumGrouping
{
    std::vector<AlbumGroup> albums;   // in the order of their first tracks
    std::vector<size_t> withoutAlbum; // by tag: files without an ALBUM tag; standard input
};

// The albums of these files. Reading the tags of a file TagLib cannot open gives it no album.
AlbumGrouping albumGroups (const std::vector<std::filesystem::path>& files, AlbumBy by);

// "folder" or "tag", as reports name the grouping.
const char* albumByName (AlbumBy by);
} // namespace kz::cli
