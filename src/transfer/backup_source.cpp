/*
 * Finds the one file on disk that a backup should copy for a media item. A request is read from
 * JSON and tried in a fixed order: a replacement the user picked, a VirtualDJ track, a music
 * library track, and last the managed media folder. The two library lookups go through resolvers
 * that can be installed at run time and fall back to the native ones. These resolvers are the
 * state shared between threads here, kept behind one mutex. The lookup itself runs as a blocking
 * task while the caller waits.
 */
#include "transfer/backup_source.hpp"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "media/media_files.hpp"
#include "media/media_namespace.hpp"
#include "media/media_resolve.hpp"
#include "music/music_commands.hpp"
#include "music/virtualdj_commands.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"

namespace corvanta::media {
namespace {

constexpr std::string_view kRecord = "MediaBackupSourceRequest";

struct Installed {
  std::mutex mutex;
  LibraryResolvers resolvers;
};

// A local static is built on first use, and the language makes that one-time start thread-safe, so
// installing does not depend on the order of static initialisation.
Installed& installed() {
  static Installed state;
  return state;
}

// Returns a copy, so a resolver runs without the mutex held and could itself install another
// without deadlock.
LibraryResolvers current_resolvers() {
  std::lock_guard lock(installed().mutex);
  return installed().resolvers;
}

// The pointer refers into native_track and is valid only as long as that value is.
const Json* native_member(const std::optional<Json>& native_track, std::string_view key) {
  if (!native_track || !native_track->is_object()) return nullptr;
  return json::member(*native_track, key);
}

std::optional<std::string> native_string(const std::optional<Json>& native_track, std::string_view key) {
  const Json* v = native_member(native_track, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<std::string> replacement(std::string_view url) {
  SelectedFile picked;
  {
    // The entry is copied out inside this block, so the table is not locked during the file lookup
    // below.
    auto table = TRY(REPLACEMENTS.lock(kSelectionUnavailable));
    auto it = table->find(url);
    if (it == table->end()) return fail(std::string(kChooseReplacementAgain));
    picked = it->second;
  }
  auto now = fs::current().stat(picked.path);
  if (!now) return fail(fmt::format("{}{}", kReplacementUnreadable, now.error()));
  // A missing file is not an error from stat(), so the usual ENOENT text is added by hand.
  if (!now->exists) return fail(fmt::format("{}{}", kReplacementUnreadable, fs::errno_message(picked.path, ENOENT)));
  // The file must still be the one that was picked: the same size but a different modification
  // time is refused.
  if (now->kind != fs::Kind::file || now->size != picked.size || now->mtime_ns != picked.mtime_ns)
    return fail(std::string(kReplacementChanged));
  return picked.path;
}

}  // namespace

Result<MediaBackupSourceRequest> MediaBackupSourceRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, kRecord,
                                        {"requestId", "cancelId", "nativeTrack", "subfolder", "url", "filename",
                                         "assetKey", "fileSizeBytes", "checksumSha256", "legacyPaths"}));
  MediaBackupSourceRequest out;
  out.request_id = TRY(r.optional<std::string>("requestId"));
  out.cancel_id = TRY(r.optional<std::string>("cancelId"));
  // Kept as raw JSON; a value that is not an object passes here and later reads as having no
  // members.
  out.native_track = TRY(r.optional<Json>("nativeTrack"));
  out.media.subfolder = TRY(r.optional<std::string>("subfolder"));
  out.media.url = TRY(r.optional<std::string>("url"));
  out.media.filename = TRY(r.optional<std::string>("filename"));
  out.media.asset_key = TRY(r.optional<std::string>("assetKey"));
  out.media.file_size_bytes = TRY(r.optional<std::uint64_t>("fileSizeBytes"));
  out.media.checksum_sha256 = TRY(r.optional<std::string>("checksumSha256"));
  out.media.legacy_paths = TRY(r.optional<std::vector<std::string>>("legacyPaths"));
  return out;
}

// An empty string counts as not set, so "library_id": "" lets the lookup go on to the next source.
bool native_text_set(const std::optional<Json>& native_track, std::string_view key) {
  auto text = native_string(native_track, key);
  return text && !text->empty();
}

Result<music_library::Track> track_from_native(const Json& native_track) {
  auto track = music_library::Track::read(native_track);
  if (!track) return fail(std::string(kInvalidTrack));
  return std::move(*track);
}

MediaPathRequest media_request_for(const MediaBackupSourceRequest& request) {
  MediaPathRequest copy = request.media;
  if (!request.native_track) return copy;
  auto folder = native_string(request.native_track, "offline_subfolder");
  copy.subfolder = folder && !folder->empty() ? *folder : std::string(kDefaultTrackFolder);
  // The track's values replace the request's even when absent: without a file_name the filename
  // becomes empty, not the one requested. The url, size, checksum and legacy paths are kept.
  copy.filename = native_string(request.native_track, "file_name");
  copy.asset_key = native_string(request.native_track, "id");
  return copy;
}

void install_library_resolvers(LibraryResolvers resolvers) {
  std::lock_guard lock(installed().mutex);
  // Replaces the whole set, including a VirtualDJ resolver installed earlier on its own.
  installed().resolvers = std::move(resolvers);
}

void install_vdj_resolver(VdjResolver resolver) {
  std::lock_guard lock(installed().mutex);
  installed().resolvers.vdj = std::move(resolver);
}

Result<std::optional<std::string>> resolve_music_track(AppHandle& app, music_library::Track track) {
  const MusicResolver music = current_resolvers().music;
  return music ? music(app, std::move(track)) : music_library::native_music_resolve(app, std::move(track));
}

Result<std::string> backup_source_path(AppHandle& app, const MediaBackupSourceRequest& request) {
  const auto& url = request.media.url;
  if (url && url->starts_with(kReplacementPrefix)) return replacement(*url);

  if (native_text_set(request.native_track, "virtualdj_id")) {
    const VdjResolver vdj = current_resolvers().vdj;
    // The check above has shown that the string exists, so it can be dereferenced.
    std::string id = *native_string(request.native_track, "virtualdj_id");
    auto found = vdj ? TRY(vdj(app, std::move(id))) : TRY(virtualdj::native_vdj_resolve(app, std::move(id)));
    if (!found) return fail(std::string(kVdjMissing));
    return std::move(*found);
  }

  if (native_text_set(request.native_track, "library_id")) {
    music_library::Track track = TRY(track_from_native(*request.native_track));
    const MusicResolver music = current_resolvers().music;
    auto found = music ? TRY(music(app, std::move(track))) : TRY(music_library::native_music_resolve(app, std::move(track)));
    if (!found) return fail(std::string(kMusicMissing));
    return std::move(*found);
  }

  const std::string root = TRY(managed_media_root(app));
  auto found = TRY(reconcile_path(app, root, media_request_for(request)));
  if (!found) return fail(std::string(kAssignedMissing));
  return std::move(*found);
}

Result<std::string> resolve_backup(AppHandle& app, MediaBackupSourceRequest request) {
  // The task holds app by reference and owns the request; app stays valid because this function
  // waits for the result.
  auto task = async::Runtime::get().blocking(
      [&app, request = std::move(request)]() -> Result<std::string> { return backup_source_path(app, request); });
  try {
    return task.get();
  } catch (const std::future_error& e) {
    return fail(fmt::format("The media lookup did not finish: {}", e.what()));
  }
}

}  // namespace corvanta::media
