#pragma once
// Turning one show media item into one readable local file, whichever way the show names it:
// a replacement file the operator picked on this computer (its ticket URL), an entry of the
// VirtualDJ catalogue, a track of a connected music folder, or an item of the media folder.
// The first way whose condition holds decides alone; its failure is the answer, no later way is
// tried. Only metadata is read: nothing is copied, hashed or changed.
//
// The music and VirtualDJ lookups are reached through resolvers installed at assembly, so tests
// can stand in for them at that seam. The music resolver defaults to the music library's own
// lookup; without a VirtualDJ resolver installed the catalogue finds no file.

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_result.hpp"
#include "music/music_import.hpp"
#include "music/music_library.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::media {

inline constexpr std::string_view kChooseReplacementAgain = "Choose the replacement file again.";
inline constexpr std::string_view kReplacementUnreadable = "Could not open the selected replacement: ";
inline constexpr std::string_view kReplacementChanged = "The selected replacement changed. Choose the file again.";
inline constexpr std::string_view kVdjMissing = "VirtualDJ source is missing";
inline constexpr std::string_view kInvalidTrack = "Invalid registered music track";
inline constexpr std::string_view kMusicMissing = "Registered music source is missing";
inline constexpr std::string_view kAssignedMissing = "Assigned local file is missing or changed. Scan it before backup.";
// A track without its own offline folder goes where the music import puts them.
inline constexpr std::string_view kDefaultTrackFolder = music_library::kMusicVideos;

// One show media item as the web application sends it. Every key is optional and null is absent;
// keys it does not know are ignored; a value of the wrong type refuses the whole item.
struct MediaBackupSourceRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> cancel_id;
  std::optional<Json> native_track;  // never null: null reads as absent
  MediaPathRequest media;

  static Result<MediaBackupSourceRequest> read(const Json& v);
};

// Whether `native_track` is an object with a non-empty text under `key`.
bool native_text_set(const std::optional<Json>& native_track, std::string_view key);

// The music library's Track from a nativeTrack object: missing texts empty, missing numbers 0,
// a present key of the wrong type (null included) kInvalidTrack.
Result<music_library::Track> track_from_native(const Json& native_track);

// The media-folder request for an item: its own seven fields, with the subfolder, file name and
// asset key taken from nativeTrack when it carries one.
MediaPathRequest media_request_for(const MediaBackupSourceRequest& request);

// Both lookups answer a path, nothing (no file), or an error text passed on unchanged. They are
// called on a blocking-pool thread and may wait there.
using MusicResolver = std::function<Result<std::optional<std::string>>(AppHandle& app, music_library::Track track)>;
using VdjResolver = std::function<Result<std::optional<std::string>>(AppHandle& app, std::string catalogue_id)>;
struct LibraryResolvers {
  MusicResolver music;  // empty: the music library's own lookup
  VdjResolver vdj;      // empty: the VirtualDJ catalogue's own lookup
};
void install_library_resolvers(LibraryResolvers resolvers);
// The VirtualDJ lookup alone, leaving the music one as it is.
void install_vdj_resolver(VdjResolver resolver);

// A music-library track to its file through the installed music resolver (the library's own
// lookup when none is installed): a path, nothing, or the lookup's error text.
Result<std::optional<std::string>> resolve_music_track(AppHandle& app, music_library::Track track);

// Blocking: call only from a blocking-pool thread (the VirtualDJ lookup is waited for here).
Result<std::string> backup_source_path(AppHandle& app, const MediaBackupSourceRequest& request);

// backup_source_path as one blocking-pool task, awaited; a task that never ran to its end gives
// the runtime's description of that failure.
Result<std::string> resolve_backup(AppHandle& app, MediaBackupSourceRequest request);

}  // namespace corvanta::media
