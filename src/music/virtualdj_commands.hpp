#pragma once
// The VirtualDJ commands (native_vdj_connect, native_vdj_catalog, native_vdj_resolve, all
// asynchronous) and the resolution the media code calls directly.

#include <optional>
#include <string>

#include "music/virtualdj_catalog.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::virtualdj {

inline constexpr std::string_view kConnectTitle = "Choose your VirtualDJ folder (MyLists, Playlists and History)";
inline constexpr std::string_view kUnknownTrack = "Reconnect and refresh the VirtualDJ library on this computer.";
inline constexpr std::string_view kNeedsVirtualdj = "This subscription or unsupported entry requires VirtualDJ.";
inline constexpr std::string_view kUnsupported = "Unsupported media format.";

// Where the folder chooser opens: VirtualDJ in $LOCALAPPDATA, $APPDATA or Documents, the first
// that is a folder.
std::optional<std::string> connect_start_folder(AppHandle& app);

// The stored catalogue, refreshed from its own folder when `rescan` and a folder was connected.
Result<Catalog> catalog(AppHandle& app, bool rescan);

// The canonical path of the readable media file the track `id` names now, granting that one file
// to web content; none when no regular file is there. Runs on the blocking pool, under LOCK; never
// writes catalog.json.
Result<std::optional<std::string>> native_vdj_resolve(AppHandle& app, std::string id);

void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::virtualdj
