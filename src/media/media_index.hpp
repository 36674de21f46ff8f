#pragma once
// The media index: one small JSON file that remembers which local file serves which media
// reference, and which files this program verified, so a later lookup neither downloads nor
// hashes again.
//
// File: <app data>/media-state/.corvanta-media-map.json, one JSON object of string members,
// written pretty: "{", then each member on its own line indented by two spaces as
// `"key": "value"`, members separated by ",", then "}" on its own line, no final newline; an
// empty index is `{}`. Anything else in the file makes the whole index read as empty.
// Keys (relative paths use '/' and are relative to the media folder):
//   <url as requested>                          -> relative path   (older alias form)
//   url::<canonical url>                        -> relative path
//   asset::<asset key, trimmed, '\' as '/'>     -> relative path
//   verified-source::<relative path>            -> canonical url of the source
//   verified-file::<relative path>              -> provenance stamp "<length>:<mtime ns>"
//   verified-source-alias::<rel>::<canonical>   -> provenance stamp (a further source)
//
// Durability: write_map is the platform's durable write (a staged file of a unique name created
// exclusively beside the index, fsynced, read back, renamed over the index in one step, then the
// folder fsynced), so a crash leaves the old or the new index and never loses the aliases and
// provenance records it holds, and no leftover of an earlier write can block the next one. An index that exists but does not
// parse is renamed aside as `.corvanta-media-map.json.corrupt-<ms>` before a write replaces it.
//
// Reading: the index and its legacy copy are files this program keeps, read with the platform's
// kept-file reader: no final link followed, no wait on a FIFO, regular files only, at most
// 32 MiB. Anything else at the path reads as an empty index, and the next write sets it aside.
//
// A production build also reads a legacy copy in the media folder itself, only while the private
// file does not exist; the first write creates the private file. The legacy copy is never written.
//
// Locks: every change runs read_map ... write_map while holding MEDIA_MAP_LOCK, always taken
// before the snapshot cache's lock (index_snapshot::INDEX) and never while holding it. Plain
// lookups read the shared snapshot without MEDIA_MAP_LOCK.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "media/media_stamp.hpp"
#include "shell/app_handle.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

inline constexpr std::string_view kIndexFileName = ".corvanta-media-map.json";
// The temporary name older releases wrote beside the index; still not counted as media.
inline constexpr std::string_view kIndexTempName = ".corvanta-media-map.json.tmp";
inline constexpr std::string_view kIndexFolderName = "media-state";
inline constexpr std::string_view kIndexLockUnavailable = "Media index lock is unavailable.";

using IndexMap = std::map<std::string, std::string, std::less<>>;
// Shared and never changed once published; copy it (read_map) to change it.
using Snapshot = std::shared_ptr<const IndexMap>;

// Serialises every change of the index. Holds no data: the data is the file.
inline Guarded<std::monostate> MEDIA_MAP_LOCK;

namespace index_snapshot {
// The one cached parse: the file it came from, that file's stamp when parsed, the parsed index.
struct Entry {
  std::string path;
  media_lookup::FileStamp stamp;
  Snapshot index;
};
inline Guarded<std::optional<Entry>> INDEX;
}  // namespace index_snapshot

// "App local data folder is unavailable: <detail>" when the data folder cannot be resolved.
Result<std::string> private_map_path(const AppHandle& app);

// The shared, read-only index. Never fails: every error reads as an empty index.
Snapshot read_map_snapshot(const AppHandle& app, const std::string& media_folder);
// A private, changeable copy. The caller holds MEDIA_MAP_LOCK when it means to write it back.
IndexMap read_map(const AppHandle& app, const std::string& media_folder);
// Replaces the private index file durably with `index`. The caller holds MEDIA_MAP_LOCK.
Status write_map(const AppHandle& app, IndexMap index);

// The exact bytes of the file for an index, and the reverse (none for anything but a JSON object
// of strings; a later duplicate key wins).
std::string serialize_index(const IndexMap& index);
std::optional<IndexMap> parse_index(std::string_view bytes);

std::string url_alias(std::string_view url);
std::string asset_alias(std::string_view asset_key);
// Points the URL itself, its url:: key and (when not blank) the asset's key at `relative`.
// Answers whether anything changed.
bool add_aliases(IndexMap& index, std::string_view url, const std::optional<std::string>& asset_key,
                 std::string_view relative);

// The relative path the index maps an item to: under the URL as given, its url:: key, then its
// asset key.
std::optional<std::string> mapped_relative(const IndexMap& index, std::string_view url,
                                           const std::optional<std::string>& asset_key);

}  // namespace corvanta::media
