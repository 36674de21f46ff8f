/*
 * Puts one track's file back into a library folder, or drops the track from the list. The command
 * handler gets the picked file from a dialog on the blocking pool; the worker then loads the list
 * under LOCK, finds the entry and either forgets the path or builds the parent folders and
 * installs a verified copy. A rescan follows an install. The list is changed in memory and written
 * last, so an earlier error leaves the stored one as it was.
 */
#include "music/music_repair.hpp"

#include <fcntl.h>

#include <algorithm>

#include "music/blocking_task.hpp"
#include "music/music_copy.hpp"
#include "music/music_extensions.hpp"
#include "music/music_scan.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"

namespace corvanta::music_library {

namespace {

bool is_regular(const std::string& path) {
  auto st = fs::lstat(path);
  return st && st->exists && st->kind == fs::Kind::file;
}

// Nothing at `destination`: a hard link to the working copy, else an exclusive create with the
// working copy's content, flushed. Neither ever replaces a file that appeared meanwhile.
Status install_new(const std::string& working, const std::string& destination) {
  // The link is a second name for the same data, so the caller can unlink the working name and the
  // destination stays.
  if (fs::hard_link(working, destination)) return ok();
  auto copied = copy_file(working, destination, {.create_mode = 0666, .keep_permissions = false, .sync = true});
  if (!copied) {
    // Only a file this step made is removed: an existing one made the create fail first.
    if (copied.error() != fs::errno_message(destination, EEXIST)) (void)fs::unlink(destination);
    return copied;
  }
  return ok();
}

// Checks the copy before touching the destination, so a rejected file changes nothing there. The
// working copy may still exist on return, after success as well as failure; the caller deletes it.
Status install(const std::string& picked, const std::string& working, const std::string& destination,
               const std::string& backup, const Track& target) {
  TRY(copy_file(picked, working));
  failpoint::hit("music_repair.working_copied");
  // Both digests are taken after the copying, so a picked file that grew meanwhile no longer
  // equals its copy.
  const std::string picked_digest = TRY(fingerprint(picked, true));
  const std::string working_digest = TRY(fingerprint(working, true));
  if (picked_digest != working_digest) return fail(std::string(kChangedWhileCopying));
  // Tracks store the quick form, so the full digest could not be compared with it. An empty
  // fingerprint or a zero size skips its check.
  const std::string quick = TRY(fingerprint(working, false));
  if (!target.fingerprint.empty() && target.fingerprint != quick) return fail(std::string(kNotOriginal));
  if (target.file_size != 0) {
    const fs::Stat st = TRY(fs::stat(working));
    if (st.size != target.file_size) return fail(std::string(kNotOriginal));
  }

  // A link here is seen as a link and refused below, not followed. A failed lookup is handled like
  // an absent file, since install_new replaces nothing.
  auto there = fs::lstat(destination);
  if (!there || !there->exists) return install_new(working, destination);
  if (there->kind != fs::Kind::file) return fail(std::string(kNotRegularDestination));
  if (auto present = fingerprint(destination, true)) {
    const std::string again = TRY(fingerprint(working, true));
    if (*present == again) return ok();
    return fail(std::string(kOccupied));
  }
  // Unreadable: moved aside (kept), the copy put in its place, and moved back when that fails.
  TRY(fs::rename_noreplace(destination, backup));
  auto placed = fs::rename_noreplace(working, destination);
  if (placed) return ok();
  // Also without replacing: if another file has taken the name, the backup stays and the message
  // says where.
  auto back = fs::rename_noreplace(backup, destination);
  if (back) return placed;
  return fail(placed.error() + "; backup at " + backup + ": " + back.error());
}

}  // namespace

std::optional<std::vector<std::string>> plain_relative_path(std::string_view relative_path) {
  if (!paths::names_a_file(relative_path) || relative_path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  std::string_view rest = relative_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Nothing is left after the last part or a trailing slash, so "a/" gives just "a".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (part == "..") return std::nullopt;
    first = false;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

Result<std::optional<std::string>> repair_track_at(const std::string& list_path, const RepairRequest& request) {
  auto lock = TRY(LOCK.lock(kBusy));
  std::vector<Library> libraries = TRY(read_file(list_path));
  auto library = std::find_if(libraries.begin(), libraries.end(),
                              [&](const Library& l) { return l.id == request.library_id; });
  if (library == libraries.end()) return fail(std::string(kReconnectLibrary));
  auto root = paths::names_a_file(library->root) ? fs::canonical_path(library->root)
                                                 : Result<std::string>(fail(std::string()));
  // A forget must pass this and the path check too, so it also needs the root to resolve.
  if (!root) return fail(std::string(kReconnectDrive));
  const auto parts = plain_relative_path(request.relative_path);
  if (!parts) return fail(std::string(kInvalidPath));

  const std::string& rel = request.relative_path;
  auto at_path = [&](const Track& t) { return t.relative_path == rel; };
  // One path can have several entries: reconciling keeps a missing track beside a different file
  // found at its path. The entry that is not ready is preferred; a ready one serves when its file
  // went bad after the last scan.
  auto track = std::find_if(library->tracks.begin(), library->tracks.end(),
                            [&](const Track& t) { return at_path(t) && t.availability != availability::ready; });
  if (track == library->tracks.end()) track = std::find_if(library->tracks.begin(), library->tracks.end(), at_path);
  if (track == library->tracks.end()) return fail(std::string(kRescanFirst));
  // A copy, because erasing from the vector below invalidates `track`.
  const Track target = track->clone();

  if (request.forget) {
    std::erase_if(library->tracks, at_path);
    // The rescan drops forgotten paths, so the track does not come back while its file still
    // exists.
    if (std::find(library->forgotten.begin(), library->forgotten.end(), rel) == library->forgotten.end())
      library->forgotten.push_back(rel);
    TRY(write_file(list_path, libraries));
    return std::optional<std::string>{};
  }

  std::string folder = *root;
  // The last part is the file name, so "a/b.mp3" makes one pass, for "a". Each level is resolved
  // and checked before the next is created, so a link leading out of the root stops the walk.
  for (std::size_t k = 0; k + 1 < parts->size(); ++k) {
    const std::string next = paths::join(folder, (*parts)[k]);
    auto st = fs::lstat(next);
    if (!st || !st->exists) TRY(fs::current().mkdir(next, 0777));
    folder = TRY(fs::canonical_path(next));
    if (!fs::path_within(folder, *root)) return fail(std::string(kOutsideLibrary));
  }
  // A repair killed mid-way left its working copy, as large as the track, in the user's folder.
  (void)fs::sweep_staged(folder, kWorkingStem);
  const std::string destination = paths::join(folder, parts->back());
  // Beside the destination, since hard links and renames work only within one file system.
  const std::string working = paths::join(folder, fs::staged_name(kWorkingStem));
  const std::string backup = paths::join(folder, "." + uuid::new_v4() + ".unreadable-backup");
  auto installed = install(request.picked, working, destination, backup, target);
  // Runs before the error is passed on, so a failed install is cleaned up too. After a rename the
  // name is already gone.
  if (is_regular(working)) (void)fs::unlink(working);
  TRY(std::move(installed));

  // Leaves one entry for this path, whose fingerprint and size let the rescan hand its id to the
  // installed file.
  std::erase_if(library->tracks, at_path);
  library->tracks.push_back(target);
  const std::optional<std::string> granted = TRY(refresh(*library));
  TRY(write_file(list_path, libraries));
  return granted;
}

void register_repair_command(command::Catalogue& catalogue) {
  catalogue.add("native_music_repair_track", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    RepairRequest request;
    request.library_id = TRY(call.arg<std::string>("libraryId"));
    request.relative_path = TRY(call.arg<std::string>("relativePath"));
    request.forget = TRY(call.arg<bool>("forget"));
    AppHandle& app = call.app();
    auto done = on_blocking_pool([&app, request = std::move(request)]() mutable -> Result<bool> {
      if (!request.forget) {
        // Shown before the lock is taken: a dialog left open holds up no other command.
        shell::DialogRequest dialog;
        dialog.kind = shell::DialogRequest::Kind::OpenFile;
        dialog.title = std::string(kRepairTitle);
        dialog.filters.emplace_back(std::string(kMediaFilterName),
                                    std::vector<std::string>(kMediaExtensions.begin(), kMediaExtensions.end()));
        auto answer = TRY(app.shell().dialog(dialog));
        // A dismissed dialog is no error: the command answers false and changes nothing.
        if (!answer || answer->empty()) return false;
        request.picked = answer->front();
      }
      const auto granted = TRY(repair_track_at(TRY(config(app)), request));
      if (granted) app.shell().allow_asset_path(*granted, /*recursive=*/true);
      return true;
    });
    if (!done) return fail(std::move(done).error());
    return Json(*done);
  });
}

}  // namespace corvanta::music_library
