#pragma once
// Preparing and describing the media folder. Initialisation makes sure the folder and the
// subfolders the web application wants exist, brings the index up to date (older aliases gain
// their url:: form; a production build's legacy index is copied into the private file) and
// removes duplicate shared sound effects; the start-up check runs the same on every start.
// Information answers how many files and bytes the folder holds.
//
// Duplicate clean-up: in SharedSFX/SFX a numbered copy ("Buzzer (2).mp3" beside "Buzzer.mp3")
// whose bytes equal its base file is deleted and the index entries naming it are dropped. Only
// real files count: a copy or base that is a symbolic link, or a copy that is the base itself
// under another name, is never deleted, so no link can lead the clean-up to real data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/media_result.hpp"
#include "shell/app_handle.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

// The mode of every file the media library places in the media folder (imported, located,
// downloaded, uploaded): user data, so owner-only like every other file of the program that holds
// it. The user's own programs run as the user and open it all the same.
inline constexpr fs::Mode kPlacedFileMode = fs::owner_only;

struct MediaInitRequest {
  std::optional<std::string> folder_name;
  std::optional<std::vector<std::string>> folders;

  // An object (null members absent, other members ignored), an array of the two values, or null:
  // a request given as null is one with neither member, as the start-up check's own is.
  static Result<MediaInitRequest> read(const Json& v);
};

struct FolderStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Every file below `folder` (links counted as themselves, never followed) except the index
// files; an unreadable folder counts as empty.
FolderStats folder_stats(const std::string& folder);

// The number of numbered copies deleted.
Result<std::uint64_t> cleanup_shared_sfx_duplicates(AppHandle& app, const std::string& media_folder);

Result<MediaResult> native_media_initialize(AppHandle& app, const MediaInitRequest& request);
Result<MediaResult> native_media_info(AppHandle& app);

}  // namespace corvanta::media
