#pragma once
// Building the VirtualDJ catalogue from the DJ's folder: the list folders (MyLists, Playlists,
// History, else the whole folder) walked for .m3u, .m3u8 and .vdjfolder files, each parsed into
// tracks that name local files, the lists sorted by their lower-cased names and the catalogue
// written. Nothing in the DJ's folder is ever changed; only regular files are opened (a FIFO
// named like a list is passed over), and each is read with a bound one byte past the 8 MiB limit,
// so a file that grows after its size was seen is still refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "music/virtualdj_catalog.hpp"
#include "music/virtualdj_playlist.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::virtualdj {

inline constexpr std::string_view kUnavailable = "VirtualDJ folder is unavailable. Reconnect the folder or drive.";
inline constexpr std::string_view kTooLarge = "Choose a smaller VirtualDJ playlist folder.";
inline constexpr std::string_view kEmptyList =
    "Empty or dynamic filter list. Export a static M3U list from VirtualDJ to use its results here.";
inline constexpr std::string_view kTruncated = "Only the first 20,000 tracks were read.";
inline constexpr std::string_view kExceeds = ": list exceeds 8 MB.";

inline constexpr int kMaxDepth = 24;
inline constexpr std::size_t kMaxLists = 5000;
inline constexpr std::size_t kMaxListBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxEntries = 20000;

// Resolves `folder`, walks it, sorts, writes catalog.json (at `catalog_path`) and answers the new
// catalogue; on an error nothing is written.
Result<Catalog> refresh_at(const std::string& catalog_path, const std::string& folder);
Result<Catalog> refresh(AppHandle& app, const std::string& folder);

// Whether each local path looked at during one refresh is a regular file: lists name the same
// files again and again (History above all), and each is asked about once per refresh.
using FileSeen = std::unordered_map<std::string, bool>;

// Adds the lists below `folder` (at `depth`, 0 for a list folder) to `catalog`; `root` is the
// canonical VirtualDJ folder that names are relative to.
Status scan(const std::string& root, const std::string& folder, Catalog& catalog, int depth, FileSeen& seen);

// The track for the entry at `position` of the list `list_id` whose file lies in `list_folder`.
VdjTrack entry_track(const std::string& list_id, const std::string& list_folder, std::size_t position,
                     const virtualdj_playlist::Entry& entry, FileSeen& seen);

// The local path a file:// address names, or nothing when it is not one we can decode.
std::optional<std::string> decode_file_url(std::string_view text);

}  // namespace corvanta::virtualdj
