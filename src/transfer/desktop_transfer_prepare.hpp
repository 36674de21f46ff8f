#pragma once
// Preparing a desktop transfer: each item of the request is resolved to one local file (inline
// show data and built-in assets are written into the staging folder, remote media fetched there),
// checked and hashed, or marked missing with its reason; on request the media folder's other
// files are added for review. The result is the manifest, answered to the page and kept with the
// table of approved files as the one prepared transfer, which the bridge later serves and nothing
// else.
//
// Staging folder: <app data>/desktop-transfer/<uuid v4>/, holding "<id>.json" (inline content as
// compact JSON, keys in ascending byte order) and "<id>.media" (built-in assets and downloads).
// Nothing there needs to survive a crash: a folder lives as long as its prepared transfer (until
// a new preparation replaces it unconnected, or its bridge ends), and the first preparation of a
// process removes every folder earlier processes left.
//
// Manifest (keys in ascending byte order at every level):
//   {"build":241,"format":"corvanta-desktop-transfer","items":[item...],"scope":<text>,"version":1}
//   item: {"folder","game","id","kind","name","reason","references","role","sha256","size",
//          "sourceKey","status","title"}

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "music/music_library.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"
#include "transfer/desktop_transfer_request.hpp"

namespace corvanta::desktop_transfer {

inline constexpr std::string_view kTransferIsBusy = "Transfer is busy";
using music_library::kDriveOffline;  // a track whose drive is not there, as the library says it
inline constexpr std::string_view kFileMissing = "File is missing or the drive is offline";
inline constexpr std::string_view kEmptyOrUnreadable = "File is empty or unreadable";
inline constexpr std::string_view kChangedWhileHashed = "File changed while it was being prepared";
inline constexpr std::string_view kStagingFolderName = "desktop-transfer";
inline constexpr std::string_view kManifestFormat = "corvanta-desktop-transfer";
inline constexpr std::uint64_t kManifestBuild = 241;

// One approved file: what the bridge compares before it sends any part of it. `path` is
// canonical (no link anywhere in it); device and inode name the very file that was hashed, so a
// file put in its place later (a link, or another file renamed over it with the same size and
// time) is told from it.
struct FileEntry {
  std::string path;
  std::optional<std::int64_t> modified_ns;  // nullopt when the file system gave no valid time
  std::uint64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

struct Prepared {
  std::string staging;  // this preparation's staging folder
  Json manifest;
  std::map<std::string, FileEntry, std::less<>> files;  // by item id
};

// The one prepared transfer, if any. A preparation replaces it; connecting takes it out.
inline Guarded<std::optional<Prepared>> PREPARED;

// The program's lookup of a built-in asset by its exact path: bytes and MIME type, or nothing.
using BuiltinAssets = std::function<std::optional<shell::Asset>(std::string_view path)>;

// <app data>/desktop-transfer.
Result<std::string> staging_root(const AppHandle& app);
// Removes a staging folder that no prepared transfer or bridge uses any more; failures ignored
// (the next process's first preparation tries again).
void discard_staging(const std::string& folder);

// The preparation itself, blocking (a blocking-pool thread): the manifest, or the sentence that
// failed the whole preparation.
Result<Json> prepare(AppHandle& app, const Prepare& request, const BuiltinAssets& assets);

// The command: the playback gate held around the preparation on the blocking pool.
Result<Json> native_transfer_prepare(AppHandle& app, Prepare request, const BuiltinAssets& assets);

}  // namespace corvanta::desktop_transfer
