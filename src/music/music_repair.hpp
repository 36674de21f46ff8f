#pragma once
// Putting back a track whose file went missing or unreadable, from a copy the producer picks, or
// forgetting it.
//
// The copy is proven to be the indexed content before it goes in place: the picked file and the
// working copy (beside the destination) must have the same full fingerprint, and
// the copy the track's quick fingerprint and size. It is installed without ever replacing a
// readable file: by a hard link (else an exclusive create) when nothing is there, and by
// renameat2(RENAME_NOREPLACE) after an unreadable file was moved aside as
// `.<uuid>.unreadable-backup`, which stays. The working copy is always deleted; it is a staged
// file of the stem kWorkingStem (fs::staged_name), so one that a killed repair left is swept by
// the next repair in that folder.

#include <optional>
#include <string>
#include <string_view>

#include "music/music_library.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::music_library {

inline constexpr std::string_view kWorkingStem = "corvanta-repair";
inline constexpr std::string_view kRepairTitle = "Find the original music file";
inline constexpr std::string_view kMediaFilterName = "Music and video";
inline constexpr std::string_view kReconnectLibrary = "Reconnect this library first";
inline constexpr std::string_view kReconnectDrive = "Reconnect the drive first";
inline constexpr std::string_view kInvalidPath = "Invalid library path";
inline constexpr std::string_view kRescanFirst = "Rescan this folder first";
inline constexpr std::string_view kOutsideLibrary = "Folder is outside the connected library";
inline constexpr std::string_view kChangedWhileCopying = "File changed while copying. Try again.";
inline constexpr std::string_view kNotOriginal =
    "This file does not match the indexed original. Choose the original file.";
inline constexpr std::string_view kOccupied = "A different readable file already occupies this location.";
inline constexpr std::string_view kNotRegularDestination = "Destination is not a regular file";

struct RepairRequest {
  std::string library_id;
  std::string relative_path;
  bool forget = false;
  std::string picked;  // the chosen copy (repairs only)
};

// The work after the dialog, on libraries.json at `list_path`, under LOCK. Answers the canonical
// library root to grant to web content after a repair (none after a forget).
Result<std::optional<std::string>> repair_track_at(const std::string& list_path, const RepairRequest& request);

// The components of a plain relative file path ("." after the first ignored, as the path parser
// does), or nothing when it is not one: a leading '/', "." first, ".." anywhere, NUL, no name.
std::optional<std::vector<std::string>> plain_relative_path(std::string_view relative_path);

// native_music_repair_track.
void register_repair_command(command::Catalogue& catalogue);

}  // namespace corvanta::music_library
