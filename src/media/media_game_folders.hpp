#pragma once
// Game media folders: folders inside the media folder that the producer fills by hand, from which
// a game module takes the media of its named slots instead of downloading them.
//
// The scan lists, for each slot, the files of its folders that fit it (kind by extension,
// optionally a list of accepted base names), each with its size, SHA-256 and a local URL that
// names both its place and its content: "corva-local://folder/<key>/<name>" where <key> is the
// SHA-256 of "<relative path>:<file sha256>" and <name> the file's clean name. Adoption records
// one scanned file in the index under a show's reference (or that URL), with its provenance, so a
// lookup trusts it until it changes. The release installer and the package import call adoption
// directly for files they have placed.
//
// The scan stays inside the media folder: a folder that resolves outside it (a link pointing
// elsewhere) refuses the whole scan, links among the files are passed over, and a file is hashed
// only through its resolved path after checking it lies inside. A file whose length or time
// moves while it is hashed is reported as still being copied. The scan writes nothing but the
// media folder itself when missing, takes no lock and is bounded by 5000 slots and 1000 files.
// Within one process a file whose identity (inode, length, modification and status-change times)
// is unchanged since it was last hashed keeps its digest, so a rescan of verified files reads none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

inline constexpr std::size_t kMaxScanSlots = 5000;
inline constexpr std::size_t kMaxScanFiles = 1000;
inline constexpr std::string_view kTooManySlots = "Too many media folders requested.";
inline constexpr std::string_view kUnknownSlot = "Unknown game media slot.";
inline constexpr std::string_view kFolderOutside = "A game folder points outside Corvanta.";
inline constexpr std::string_view kRenameFile =
    "Rename this file using ordinary letters, numbers and single spaces, then scan again: ";
inline constexpr std::string_view kTooManyFiles =
    "More than 1000 game media files found. Remove unused files and scan again.";
inline constexpr std::string_view kNotInside = "Media must be a regular file inside Corvanta.";
inline constexpr std::string_view kStillCopying = "Media is empty or is still being copied.";
inline constexpr std::string_view kChangedWhileScanning =
    "File changed during scanning. Wait for copying to finish and scan again.";
inline constexpr std::string_view kChangedAfterScan = "The file changed after scanning. Scan again.";

struct GameMediaSlot {
  std::string module;
  std::string slot;
  std::string kind;
  std::vector<std::string> folders;
  std::vector<std::string> filenames;
  std::vector<std::string> unfiltered_folders;

  static Result<GameMediaSlot> read(const Json& v);
};

struct GameMediaScanRequest {
  std::vector<GameMediaSlot> slots;
  static Result<GameMediaScanRequest> read(const Json& v);
};

struct GameMediaAdoptRequest {
  std::string relative_path;
  std::string sha256;
  std::optional<std::string> original_url;
  static Result<GameMediaAdoptRequest> read(const Json& v);
};

struct FolderMediaFile {
  std::string path;  // media folder joined with the relative path
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string url;
};

// Whether `slot` is one of the slot names game modules use.
bool known_slot(std::string_view slot);
// Whether a file name's extension (any case) fits a slot kind.
bool fits_kind(std::string_view kind, std::string_view file_name);

// "corva-local://folder/<key>/<name>" for the file at `relative` with digest `sha256`.
std::string folder_media_url(std::string_view relative, std::string_view sha256, std::string_view file_name);

// Describes one stable regular file inside the media folder; `relative` is below it.
Result<FolderMediaFile> folder_media_file(const std::string& media_folder, const std::string& relative);

// {"files": [...], "ok": true}, members in ascending byte order.
Result<Json> native_media_scan_game_folders(AppHandle& app, const GameMediaScanRequest& request);
// {"bytes": n, "ok": true, "url": reference}, members in ascending byte order.
Result<Json> native_media_adopt_game_file(AppHandle& app, const GameMediaAdoptRequest& request);

// Adopts many files with one read and one write of the index, which is what keeps an import of
// thousands of files linear. Each file is checked as native_media_adopt_game_file checks it and
// gets that command's reply or error, in order; the index takes every file that passed. Only a
// failure of the index itself (lock, write) fails the whole batch.
Result<std::vector<Result<Json>>> adopt_game_files(AppHandle& app, std::span<const GameMediaAdoptRequest> requests);

void register_game_folder_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media
