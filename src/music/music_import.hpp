#pragma once
// Copying music and video files into the show's media folder, "Music Videos" below
// media::managed_media_root, under names made from their content:
// `<first 24 hex digits of the SHA-256>-<the file's name with " * / : < > ? \ | as _>`.
// Importing the same file again finds the earlier copy (verified by its digest, never repaired);
// a new copy is written as `<stem>.<uuid>.importing` beside it, verified, then renamed in place.
// Takes no lock and touches neither libraries.json nor the media index.

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::music_library {

inline constexpr std::string_view kMusicVideos = "Music Videos";
inline constexpr std::string_view kUnsupportedFormat = "Unsupported audio/video format";
inline constexpr std::string_view kUnreadableSource = "File is missing or unreadable";
inline constexpr std::string_view kDamagedCopy = "Existing managed copy failed verification";
inline constexpr std::string_view kSourceChanged = "Source changed while copying";

// The managed name for a file named `name` whose SHA-256 is `sha256_hex`.
std::string managed_name(std::string_view sha256_hex, std::string_view name);

// One answer object per path, in order, into the folder `music_videos` (which must exist). A whole
// failure only when a finished copy's size cannot be read.
Result<Json> import_files(const std::string& music_videos, const std::vector<std::string>& paths);

// native_music_import.
void register_import_command(command::Catalogue& catalogue);

}  // namespace corvanta::music_library
