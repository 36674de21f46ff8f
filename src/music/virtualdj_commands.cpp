/*
 * Registers the commands that connect a VirtualDJ folder, hand out its catalogue and turn a track
 * id into a media path. Disk work and the folder dialog run through on_blocking_pool; the results
 * come back as Json, with null for a cancelled dialog or a file that is not there. The pooled work
 * takes LOCK before it reads the catalogue or calls refresh, and holds it until that work is done.
 */
#include "music/virtualdj_commands.hpp"

#include <cstdlib>

#include "music/blocking_task.hpp"
#include "music/music_extensions.hpp"
#include "music/virtualdj_scan.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace corvanta::virtualdj {

namespace {

using music_library::on_blocking_pool;

bool is_folder(const std::string& path) {
  auto st = fs::stat(path);
  return st && st->exists && st->kind == fs::Kind::dir;
}

Result<std::optional<std::string>> resolve_locked(AppHandle& app, const std::string& id) {
  auto lock = TRY(LOCK.lock(kBusy));
  const Catalog stored = TRY(read(app));
  const VdjTrack* track = nullptr;
  // The first match on virtualdj_id wins, in list order. The pointer reaches into `stored`, so
  // `stored` must outlive it.
  for (const VdjList& l : stored.lists) {
    for (const VdjTrack& t : l.tracks)
      if (t.virtualdj_id == id) {
        track = &t;
        break;
      }
    if (track) break;
  }
  if (!track) return fail(std::string(kUnknownTrack));
  // An entry of this kind gets an error with its own text before the disk is asked; a file that is
  // merely gone gives an empty result instead.
  if (track->availability == availability::requires_virtualdj) return fail(std::string(kNeedsVirtualdj));
  // The stored availability is that of the last refresh; only the disk now counts.
  if (!paths::names_a_file(track->local_path)) return std::optional<std::string>{};
  // The checks below and the grant use the resolved path, so a link song.mp3 to notes.txt is
  // judged by the name notes.txt.
  auto canonical = fs::canonical_path(track->local_path);
  if (!canonical) return std::optional<std::string>{};
  auto st = fs::stat(*canonical);
  if (!st || !st->exists || st->kind != fs::Kind::file) return std::optional<std::string>{};
  auto name = paths::file_name(*canonical);
  if (!name || !music_library::is_media_name(*name)) return fail(std::string(kUnsupported));
  // The grant comes last, after the kind and the name have passed. It takes the path as resolved;
  // only the returned text is made valid UTF-8.
  app.shell().allow_asset_path(*canonical, /*recursive=*/false);
  return std::optional<std::string>(text::lossy_utf8(*canonical));
}

}  // namespace

std::optional<std::string> connect_start_folder(AppHandle& app) {
  for (const char* variable : {"LOCALAPPDATA", "APPDATA"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    const std::string candidate = paths::join(value, "VirtualDJ");
    if (is_folder(candidate)) return candidate;
  }
  if (auto documents = app.documents_dir()) {
    const std::string candidate = paths::join(*documents, "VirtualDJ");
    if (is_folder(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<Catalog> catalog(AppHandle& app, bool rescan) {
  auto lock = TRY(LOCK.lock(kBusy));
  Catalog stored = TRY(read(app));
  // Before the first connect the root is empty, and a rescan returns the empty catalogue instead
  // of an error.
  if (rescan && !stored.root.empty()) return refresh(app, stored.root);
  return stored;
}

Result<std::optional<std::string>> native_vdj_resolve(AppHandle& app, std::string id) {
  return on_blocking_pool([&app, id = std::move(id)] { return resolve_locked(app, id); });
}

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_vdj_connect", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    auto chosen = on_blocking_pool([&app]() -> Result<std::optional<std::string>> {
      shell::DialogRequest dialog;
      dialog.kind = shell::DialogRequest::Kind::OpenFolder;
      dialog.title = std::string(kConnectTitle);
      dialog.default_path = connect_start_folder(app);
      auto answer = TRY(app.shell().dialog(dialog));
      if (!answer || answer->empty()) return std::optional<std::string>{};
      return std::optional<std::string>(answer->front());
    });
    // An error is a failed dialog; an empty optional is a cancelled one, which leaves the stored
    // catalogue as it was.
    if (!chosen) return fail(std::move(chosen).error());
    if (!*chosen) return Json(nullptr);
    // A second task, so that LOCK is not held while the user is still choosing.
    auto refreshed = on_blocking_pool([&app, folder = text::lossy_utf8(**chosen)]() -> Result<Catalog> {
      auto lock = TRY(LOCK.lock(kBusy));
      return refresh(app, folder);
    });
    if (!refreshed) return fail(std::move(refreshed).error());
    return to_json(*refreshed);
  });
  catalogue.add("native_vdj_catalog", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const bool rescan = TRY(call.arg<bool>("rescan"));
    AppHandle& app = call.app();
    auto c = on_blocking_pool([&app, rescan] { return catalog(app, rescan); });
    if (!c) return fail(std::move(c).error());
    return to_json(*c);
  });
  catalogue.add("native_vdj_resolve", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    std::string id = TRY(call.arg<std::string>("id"));
    auto path = TRY(native_vdj_resolve(call.app(), std::move(id)));
    if (!path) return Json(nullptr);
    return Json(*path);
  });
}

}  // namespace corvanta::virtualdj
