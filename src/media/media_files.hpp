#pragma once
// What the producer's media pages do to files: show a folder of the library in the desktop's file
// browser, delete one item's file, clear every file the index points at, and forget a replacement
// file picked earlier.
//
// Deleting is held to what the index may name. Only the value of an alias (a reference's key, not
// a provenance record, whose value is a source or a stamp) is a file to delete, and only when it
// is a relative path already in the library's own spelling (safe_relative gives it back
// unchanged), its folder lies inside the media folder with every link resolved, and the name
// itself is removed as it stands: a link there goes, never what it points to. So no index entry,
// whoever wrote it, can lead a delete out of the media folder.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "media/media_result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

inline constexpr std::string_view kSelectionUnavailable = "File selection unavailable";
inline constexpr std::string_view kReplacementPrefix = "corva-replacement:";

// A file the producer picked as a replacement: re-checked by size and modification time before use.
struct SelectedFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The picked replacement files, keyed by their ticket: the whole "corva-replacement:<uuid>" text
// the picker answered. The picker adds entries, backup-source resolution reads them, and
// native_release_replacement_media removes one. No other lock is taken while this one is held.
inline Guarded<std::map<std::string, SelectedFile, std::less<>>> REPLACEMENTS;

// Deletes the file the index value `relative` names under the rules above. Answers whether a
// file was removed; every failure reads as false.
bool delete_indexed_file(const std::string& media_folder, std::string_view relative);

// The media folder, or its subfolder when one is given (not blank), created when missing and
// handed to the shell's opener; its result names the folder.
Result<MediaResult> native_media_open(AppHandle& app, const MediaPathRequest& request);
// The item's file deleted and every index entry naming it dropped; "missing_url" without a URL.
Result<MediaResult> native_media_remove(AppHandle& app, const MediaPathRequest& request);
// Every file the index names deleted and the index emptied; the folder's remaining files counted.
Result<MediaResult> native_media_clear(AppHandle& app);
// Forgets one picked replacement; the file itself is never touched.
Status native_release_replacement_media(std::string_view ticket);

// native_media_open (answered once the opener runs, never waiting for it to end),
// native_media_remove, native_media_clear and native_release_replacement_media, all synchronous.
void register_file_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media
