// The albums of a set of files: by folder, or by their album tags.
#include "cli/AlbumGroups.h"

#include "cli/Paths.h"
#include "cli/Tags.h"

#include <sndfile.hh>

#include <map>

namespace kz::cli
{
namespace fs = std::filesystem;

namespace
{
std::string firstOf (const TagSet& tags, const char* key)
{
    const auto at = tags.text.find (key);
    return at == tags.text.end() || at->second.empty() ? std::string() : at->second.front();
}
} // namespace

AlbumGrouping albumGroups (const std::vector<fs::path>& files, AlbumBy by)
{
    AlbumGrouping grouping;
    std::map<std::pair<std::string, std::string>, size_t> albumAt; // its key: folder, or album artist and title
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& file = files[i];
        if (isStandardInput (file))
        {
            grouping.withoutAlbum.push_back (i);
            continue;
        }
        AlbumGroup group;
        std::pair<std::string, std::string> key;
        if (by == AlbumBy::folder)
        {
            const auto folder = file.parent_path();
            key = { folder.string(), {} };
            group.name = shownName (folder);
        }
        else
        {
            SndfileHandle handle (file.c_str());
            const auto tags = readTags (file, handle.rawHandle() != nullptr ? handle.format() : 0);
            group.albumArtist = firstOf (tags, "ALBUMARTIST");
            group.album = firstOf (tags, "ALBUM");
            if (group.album.empty())
            {
                grouping.withoutAlbum.push_back (i);
                continue;
            }
            key = { group.albumArtist, group.album };
            group.name = group.albumArtist.empty() ? group.album : group.albumArtist + " - " + group.album;
        }
        const auto [at, isNew] = albumAt.emplace (key, grouping.albums.size());
        if (isNew)
            grouping.albums.push_back (std::move (group));
        grouping.albums[at->second].tracks.push_back (i);
    }
    return grouping;
}

const char* albumByName (AlbumBy by) { return by == AlbumBy::folder ? "folder" : "tag"; }
} // namespace kz::cli
