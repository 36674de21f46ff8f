#pragma once
// The start-up check: before a show the web application asks this computer to prove it is ready.
// `native_startup_begin` starts one check thread (never two at a time), `native_startup_status`
// copies its progress, `native_startup_can_fast_launch` tells whether a full check would find
// nothing to prepare.
//
// The check, in order: write probes in the application data folder and the store folder, every
// saved entity file read (flat layout, or the flat source of a partitioned store not migrated
// yet), the partitioned store prepared and verified, a write probe and the category folders in the
// media folder, the media folder's initialisation, and the media file pass (startup_media_check).
// The first failing step ends it in "error"; a media file that fails is only a warning.
//
// The probe file holds 22 bytes and is removed whatever happened. It is a staged file of the stem
// `corva-startup-probe` (fs::staged_name), so a probe that a killed check left is swept by the
// next check of the same folder.

#include <string>
#include <string_view>

#include "app/startup_state.hpp"
#include "media/media_names.hpp"
#include "media/media_upload.hpp"
#include "music/music_import.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "platform/result.hpp"

namespace corvanta::startup {

inline constexpr std::string_view kProbeContent = "Corvanta startup check";
inline constexpr std::string_view kProbeStem = "corva-startup-probe";

// The twelve category folders below the media folder, in the order they are created.
inline constexpr std::string_view kCategoryFolders[] = {
    music_library::kMusicVideos, "Themes",   media::kGameMediaFolder, "Sound Effects", "Images", "Admin Content",
    media::kUserContentFolder,   "Feud",     "Tilepeek",              "Hintgrid",      "Music",  "Spinner"};

// Creates `folder` with its parents (0777 before the umask), sweeps the probes a killed check left
// there, and proves that a file can be made and flushed in it: "Cannot create <folder>: <error>" or
// "Corvanta cannot save in <folder>: <error>. Allow folder access and retry.".
Status check_write_access(const std::string& folder);

// The progress after the call; starts a check when none runs and the last one did not finish
// (or `retry` asks to repeat it).
Result<StartupProgress> begin(AppHandle& app, bool retry);
Result<StartupProgress> status(AppHandle& app);
Result<bool> can_fast_launch(AppHandle& app);

// The check thread's body, run to its end or its first failure; a stop request ends it between
// two steps (or two reads of the media pass) and leaves the progress as it stands.
void prepare(AppHandle& app, SharedProgress progress, std::stop_token stop);

// native_startup_begin, native_startup_status (main thread) and native_startup_can_fast_launch
// (asynchronous).
void register_commands(command::Catalogue& catalogue);

// Lets the media library see the check's verdict on a file and drop warnings of repaired files.
void install_media_hooks();

}  // namespace corvanta::startup
