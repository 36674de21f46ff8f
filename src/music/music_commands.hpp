#pragma once
// The music library's commands, registered into the application's catalogue at assembly, and
// the resolution that the media code calls directly.

#include <optional>
#include <string>
#include <vector>

#include "music/music_library.hpp"
#include "shell/command.hpp"

namespace corvanta::music_library {

inline constexpr std::string_view kConnectTitle = "Connect your music library folder";
inline constexpr std::string_view kPickerClosed = "Folder picker closed unexpectedly";
inline constexpr std::string_view kSeveralMatch =
    "Several saved music folders match. Use Reconnect beside the folder you want to repair.";
inline constexpr std::string_view kNoMatch =
    "This folder does not match the saved library. Select the original drive folder, or connect it as a new "
    "library.";

// The connection task, after the folder was chosen: reconnect `library_id` (or recognise the
// folder, or make a new library), save the list, grant the folder to web content.
Result<Library> connect_folder(AppHandle& app, const std::string& chosen, const std::optional<std::string>& library_id,
                               const std::optional<std::vector<Track>>& expected_tracks);
Result<std::vector<Library>> catalog(AppHandle& app, bool rescan);
// The reply of native_music_catalog: to_json of the list, made while the records go, so a large
// library is never held whole both as records and as a reply value.
Json catalog_reply(std::vector<Library> libraries);
Status forget(AppHandle& app, const std::string& library_id);
Status restore_libraries(AppHandle& app, const std::vector<Library>& libraries);

// The canonical path of the very file `track` names, when it is present, inside its folder and
// unchanged; nothing when it is not available now; an error when the list cannot be read or the
// folder's drive is absent. A success grants the folder to web content.
Result<std::optional<std::string>> native_music_resolve(AppHandle& app, Track track);

// native_music_connect, native_music_catalog, native_music_forget,
// native_music_restore_libraries and native_music_resolve, all asynchronous.
void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::music_library
