#pragma once
// Bringing a file from elsewhere on the computer into the media folder.
//
// Import copies (or moves) a file the web application names by its path to a place chosen from a
// subfolder and a name. Locating lets the producer point the file chooser at the file of a show
// item that is missing; the chosen file is checked against the item's size and checksum, copied
// to the item's place and recorded in the index so the item's URL resolves to it from then on.
//
// Files both write beside the target, each with a fresh lower-case UUID:
//   <target stem>.<uuid>.part             the copy while it is written; removed when the copy or
//                                         its check fails. An import whose verified copy cannot
//                                         be moved into place (or whose occupant cannot be set
//                                         aside) keeps it under this name; locating removes it.
// Both names are shortened in their stem, never in their marks, to fit one folder entry.
//   <target stem>.unverified-<uuid>       (import) a different file that held the target's
//                                         place; kept in the folder, outside the index
// An import whose target already holds the same bytes keeps that file as it is (time and index
// records included) and copies nothing; any other occupant is set aside, and the index forgets
// what it said of that place.
// A copy counts only when it is verified: the bytes read back from the partial file hash to what
// was read from the source, and the source did not change (length, modification time) while it
// was read. Only then does a move delete its source, and only a source that is a regular file
// named by its absolute path and lying outside the application's own data folder: the data folder
// holds the store and the index, which a request from the web view must never be able to delete.
//
// Locks: the copy runs without the index lock; the set-aside, the final rename and the index
// rewrite run under MEDIA_MAP_LOCK. Locating calls media_repaired while holding it, import after.

#include <optional>
#include <string>
#include <string_view>

#include "media/media_result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

inline constexpr std::string_view kFindFilePrompt = "Find this show media file";
inline constexpr std::string_view kFindFileConflict =
    "A different file already has this name. Keep that original and use the folder scan to select the intended "
    "file, or move the conflicting file aside first.";
inline constexpr std::string_view kFindFileRaced = "Another file now uses this name.";
inline constexpr std::string_view kIndexBusy = "Media index is busy.";
inline constexpr std::string_view kChosenUnreadable = "The selected file could not be opened.";
inline constexpr std::string_view kMoveNeedsAbsolute = "A file to move must be named by its absolute path.";
inline constexpr std::string_view kMoveNeedsRegular = "Only a regular file can be moved into the media folder.";
inline constexpr std::string_view kMoveFromAppData = "Files of the application's own data cannot be moved.";
inline constexpr std::string_view kSourceChanged =
    "The file changed while it was copied. Wait for copying to finish and try again.";

struct MediaImportRequest {
  std::string source_path;
  std::optional<std::string> subfolder;
  std::optional<std::string> filename;
  bool move_file = false;

  // An object (unknown members ignored, null as absent) or an array of the four values in order.
  static Result<MediaImportRequest> read(const Json& v);
};

// The partial and set-aside names beside a target.
std::string partial_path_for(std::string_view target, std::string_view uuid);
std::string set_aside_path_for(std::string_view target, std::string_view uuid);

// Copies `source` to a new file at `partial` (created exclusively) and verifies the copy (see the
// top of this file). Answers the SHA-256 of the bytes copied. On any failure the partial file is
// gone. `source` is read with pread from offset 0, so a file already hashed can be copied as is.
Result<std::string> copy_verified(const fs::File& source, const std::string& partial);

Result<MediaResult> native_media_import(AppHandle& app, const MediaImportRequest& request);
// Opens the shell's file chooser; call it off the main thread.
Result<MediaResult> native_media_find_file(AppHandle& app, const MediaPathRequest& request);

// Also registers the game folders' scan and adoption.
void register_import_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media
