#pragma once
// Saving a show's media, and for a portable show its setup, as one package ZIP where the operator
// chooses. Each item becomes one local file (a library item through resolve_backup, anything else
// through the media folder's own lookup, and, for a portable show, a built-in web asset staged in
// ".portable-bundled-<uuid>" inside the media folder); items without one are listed as missing
// and do not stop the export. Files are named inside the package from their folder and name, a
// second file whose path differs only in case going to "<folder>/Alternate Copies/<n>/<name>",
// and written by export_with_setup.
//
// Progress, `corva-media-package-progress` {done, label, stage, total}: "Checking" once per item
// before it is looked up (label: its filename or null), then "Creating ZIP" once per file.
// Reply {bytes, files, missing, ok, path}, or {"canceled": true}.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"
#include "transfer/backup_source.hpp"

namespace corvanta::media {

inline constexpr std::string_view kTooManyItems = "Too many assigned media files";
inline constexpr std::string_view kOutsideMediaFolder = "Package source is outside the media folder";
inline constexpr std::string_view kNotLocalPath = "The chosen location is not a local file path.";
inline constexpr std::string_view kBundledPrefix = ".portable-bundled-";
inline constexpr std::string_view kDefaultPackageFolder = "Shared/Audio";
inline constexpr std::size_t kMaxPackageItems = 20'000;

// The program's own web assets by exact path: nothing for a path it does not carry.
using BuiltinAssets = std::function<std::optional<shell::Asset>(std::string_view path)>;
void install_builtin_assets(BuiltinAssets lookup);

// The command argument `request`: `items` (required, an array of show media items, read in
// order) and `showSetup` (any value; null is none). Other keys are ignored, a key twice refused.
struct MediaPackageRequest {
  std::vector<MediaBackupSourceRequest> items;
  std::optional<Json> show_setup;
  static Result<MediaPackageRequest> read(const Json& v);
};

// The staging folder of one export's built-in assets: made on the first asset, removed with
// everything in it when the owner goes, whatever the outcome.
struct BundledFiles {
  std::string path;
  bool made = false;
  BundledFiles(std::string folder) : path(std::move(folder)) {}
  BundledFiles(const BundledFiles&) = delete;
  BundledFiles& operator=(const BundledFiles&) = delete;
  ~BundledFiles();
};

// A built-in web asset standing in for item `i` of a portable show: its URL must be a path of the
// program's own ("/x", not "//x"; query and fragment cut, leading slashes dropped, a safe relative
// path), the asset non-empty and not text. Written to "<staging>/<i>/<filename_for>"; nothing
// when there is no such asset.
Result<std::optional<std::string>> stage_builtin_asset(const MediaBackupSourceRequest& item, std::size_t i,
                                                       BundledFiles& bundled);

Result<Json> native_media_export_package(AppHandle& app, const MediaPackageRequest& request);

// The export, the replacement picker and the four commands that save exported text files.
void register_export_commands(command::Catalogue& catalogue, BuiltinAssets assets);

}  // namespace corvanta::media
