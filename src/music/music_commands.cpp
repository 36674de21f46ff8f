/*
 * Carries out the music library commands: connecting, listing, forgetting and restoring folders,
 * and finding the file behind a track. Code that changes the saved list reads it and writes the
 * whole list back under one hold of LOCK; restoring scans folders before that hold. Where a new
 * list is written, web content is granted a folder only after the write succeeds. Finding a file
 * works on the shared list without taking LOCK here, and checks the disk again before it answers.
 * The handlers at the end turn JSON arguments into these calls, and a result into a reply, with
 * null for a cancelled chooser or an unavailable file.
 */
#include "music/music_commands.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "music/blocking_task.hpp"
#include "music/library_match.hpp"
#include "music/music_import.hpp"
#include "music/music_repair.hpp"
#include "music/music_scan.hpp"
#include "music/virtualdj_commands.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "shell/dispatch.hpp"

namespace corvanta::music_library {

namespace {

// Overwrites whatever each track said before, "missing" and "unreadable" included.
void set_all(std::vector<Track>& tracks, std::string_view value) {
  for (Track& t : tracks) t.availability = std::string(value);
}

void grant(AppHandle& app, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) app.shell().allow_asset_path(root, /*recursive=*/true);
}

// Gives an empty text when the path has no last component.
std::string last_component(const std::string& path) {
  auto name = paths::file_name(path);
  return name ? text::lossy_utf8(*name) : std::string();
}

}  // namespace

// Scans the folder first, then decides which record it belongs to, then moves the scanned tracks
// onto that record. LOCK is held from the read to the write, scan included, so no other holder can
// change the list in between. An early return leaves the saved list as it was.
Result<Library> connect_folder(AppHandle& app, const std::string& chosen, const std::optional<std::string>& library_id,
                               const std::optional<std::vector<Track>>& expected_tracks) {
  auto lock = TRY(LOCK.lock(kBusy));
  std::vector<Library> saved = TRY(read(app));
  const std::string canonical = TRY(fs::canonical_path(chosen));

  // A temporary record: recognising the folder needs its scanned tracks, so the scan comes before
  // the library's real id is known.
  Library candidate;
  candidate.name = last_component(canonical);
  candidate.root = text::lossy_utf8(canonical);
  candidate.online = true;
  const std::optional<std::string> granted = TRY(refresh(candidate));

  // Runs parallel to `saved`: position k means the same library in both, which lets the positions
  // from reconnect_index be used on either.
  std::vector<library_match::LibraryIdentity> identities;
  identities.reserve(saved.size());
  for (const Library& l : saved) identities.push_back(library_match::identity_of(l, canonical));

  // The expected tracks become the new record's earlier tracks, so the match test below applies to
  // them too. Without them the record starts empty and any folder is accepted.
  auto new_record = [&](std::string id) {
    Library l;
    l.id = std::move(id);
    l.tracks = expected_tracks.value_or(std::vector<Track>{});
    l.online = true;
    return l;
  };
  Library base;
  bool saved_at_root = false;
  std::optional<std::size_t> chosen_saved;
  // A given id is final: if no saved library has it, no recognition is tried and a new record
  // takes that id. With a and b saved and c given, the result is a new library c, which still has
  // to match the expected tracks if there are any.
  if (library_id) {
    for (std::size_t k = 0; k < saved.size() && !chosen_saved; ++k)
      if (saved[k].id == *library_id) chosen_saved = k;
  } else {
    // The same root wins over matching content, so reconnecting an unmoved folder cannot end in
    // the "several match" error.
    for (std::size_t k = 0; k < saved.size() && !chosen_saved; ++k)
      if (identities[k].same_root) chosen_saved = k;
    if (!chosen_saved) {
      // Positions {0, 2} are ambiguous and fail, {2} picks saved[2], and an empty answer leads to
      // a new library.
      const auto accepted = library_match::reconnect_index(identities, candidate.tracks);
      if (accepted.size() > 1) return fail(std::string(kSeveralMatch));
      if (accepted.size() == 1) chosen_saved = accepted.front();
    }
  }
  if (chosen_saved) {
    base = saved[*chosen_saved].clone();
    // Also read when the caller named the library: one already saved at this folder is accepted
    // even if none of its tracks match any more.
    saved_at_root = identities[*chosen_saved].same_root;
  } else {
    base = new_record(library_id ? *library_id : uuid::new_v4());
  }

  // Kept apart because base.tracks is replaced below, while both the match test and the
  // reconciliation need the old tracks.
  const std::vector<Track> previous = base.tracks;
  std::vector<Track> fresh = std::move(candidate.tracks);
  // The scan labelled the tracks for the temporary record, so both the library id and the id
  // derived from it must be moved to the real record before they are stored.
  for (Track& t : fresh) {
    t.library_id = base.id;
    t.id = rebased_scan_id(t.id, candidate.id, base.id);
  }
  // Forgotten entries are relative paths, compared exactly. They are dropped before the match
  // test, so a forgotten file neither returns nor helps the folder to be accepted.
  if (!base.forgotten.empty())
    std::erase_if(fresh, [&](const Track& t) {
      return std::find(base.forgotten.begin(), base.forgotten.end(), t.relative_path) != base.forgotten.end();
    });
  // Judged before reconciliation appends the tracks it keeps as missing (never "ready").
  const bool accepted =
      saved_at_root || previous.empty() || library_match::any_expected_match(previous, fresh);
  reconcile_tracks(previous, fresh);
  // Name and root follow the chosen folder: a library saved as /mnt/a/Music and reconnected at
  // /mnt/b/Songs is called "Songs" from then on.
  base.name = candidate.name;
  base.root = candidate.root;
  base.online = candidate.online;
  base.tracks = std::move(fresh);
  if (!accepted) return fail(std::string(kNoMatch));

  // Removing the old record first keeps one record per id, and puts the reconnected library last:
  // a, b, c becomes b, c, a when a is reconnected.
  std::erase_if(saved, [&](const Library& l) { return l.id == base.id; });
  saved.push_back(base.clone());
  TRY(write(app, saved));
  // Web content sees the folder only once it is the library's.
  if (granted) grant(app, {*granted});
  return base;
}

// With `rescan` the folders are scanned again and the result is saved and granted. Without it only
// the presence of files is checked, and the changed availability goes into the reply but is not
// written.
Result<std::vector<Library>> catalog(AppHandle& app, bool rescan) {
  auto lock = TRY(LOCK.lock(kBusy));
  std::vector<Library> libraries = TRY(read(app));
  if (rescan) {
    // Collected first and granted after the write, so an error in a later library or in the write
    // grants none of them.
    std::vector<std::string> roots;
    for (Library& l : libraries)
      if (auto root = TRY(refresh(l))) roots.push_back(std::move(*root));
    TRY(write(app, libraries));
    grant(app, roots);
    return libraries;
  }
  for (Library& l : libraries) {
    l.online = is_folder(l.root);
    for (Track& t : l.tracks) {
      // An absent folder hides the stored state of its tracks, "missing" included, in this reply
      // only; the saved list keeps it.
      if (!l.online) {
        t.availability = std::string(availability::drive_offline);
        continue;
      }
      // A missing track stays missing here even if its file is back; it takes a rescan to change
      // that.
      if (t.availability == availability::missing) continue;
      const std::string path = l.root + "/" + t.relative_path;
      bool present = false;
      // A path that names no file is not handed to stat, and counts as missing, as does a failed
      // stat or anything but a regular file.
      if (paths::names_a_file(path)) {
        auto st = fs::stat(path);
        present = st && st->exists && st->kind == fs::Kind::file;
      }
      // Being present does not prove a file readable, so "unreadable" stays. Other states become
      // "ready", for example a stored "drive offline" whose drive is back.
      if (!present) t.availability = std::string(availability::missing);
      else if (t.availability != availability::unreadable) t.availability = std::string(availability::ready);
    }
  }
  return libraries;
}

Json catalog_reply(std::vector<Library> libraries) {
  Json out(Json::value_t::array);
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(libraries.size());
  for (Library& l : libraries) {
    // Taken out first, so to_json(l) builds the record with an empty "tracks" array that is then
    // filled one track at a time. "tracks" must be an array even when empty, since get_ref refuses
    // another type.
    std::vector<Track> tracks = std::move(l.tracks);
    Json value = to_json(l);
    auto& values = value["tracks"].get_ref<Json::array_t&>();
    values.reserve(tracks.size());
    for (Track& t : tracks) {
      values.push_back(to_json(t));
      // Its texts are freed now, not with the whole list.
      const Track gone = std::move(t);
    }
    items.push_back(std::move(value));
  }
  return out;
}

// An unknown id removes nothing and still succeeds. The music files themselves are not touched.
Status forget(AppHandle& app, const std::string& library_id) {
  auto lock = TRY(LOCK.lock(kBusy));
  std::vector<Library> libraries = TRY(read(app));
  std::erase_if(libraries, [&](const Library& l) { return l.id == library_id; });
  return write(app, libraries);
}

namespace {

bool holds_id(const std::vector<Library>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Library& l) { return l.id == id; });
}

// The application's data folder as the root checks compare it (canonical while it exists).
Result<std::string> app_data_folder(AppHandle& app) {
  const std::string dir = TRY(app.app_data_dir());
  auto canonical = fs::canonical_path(dir);
  return canonical ? *canonical : dir;
}

}  // namespace

// Handed-in records come from web content, not from a person at the folder chooser, so a root
// that would open the system or the program's own data is kept out before anything reads it.
// The folders are scanned without the lock (a large folder takes a while, and every other music
// command needs the lock); the list is read again under the lock for the append, so an id that
// another command added meanwhile is still skipped.
Status restore_libraries(AppHandle& app, const std::vector<Library>& handed) {
  std::vector<Library> stored;
  {
    auto lock = TRY(LOCK.lock(kBusy));
    stored = TRY(read(app));
  }
  const std::string app_data = TRY(app_data_folder(app));
  std::vector<Library> taken;
  std::vector<std::pair<std::string, std::string>> roots;  // library id, canonical root
  for (const Library& given : handed) {
    // Skips ids already saved before spending time on a scan. Of several handed records with one
    // id, the first one taken wins.
    if (given.id.empty() || holds_id(stored, given.id) || holds_id(taken, given.id)) continue;
    Library l = given.clone();
    // The scan may replace l.tracks, so the handed tracks are kept for the comparison and for
    // putting them back.
    const std::vector<Track> backup = l.tracks;
    // The handed flag is discarded; only the scan below can mark the library online.
    l.online = false;
    // A root that is not absolute is not looked up on disk: the record is kept, with its tracks
    // offline.
    if (l.root.starts_with('/')) {
      std::optional<std::string> checked;
      if (is_folder(l.root)) {
        // An error here or in the scan ends the whole restore, with nothing written, because the
        // write comes after the loop.
        checked = TRY(fs::canonical_path(l.root));
        if (refused_root(*checked, app_data)) continue;
      } else if (refused_root(paths::lexically_absolute(l.root), app_data)) {
        // Not there now, but a later rescan would open it once it is.
        continue;
      }
      // If the folder was absent at the check, `checked` is empty and differs from any root
      // returned here, so a folder that appeared in between is skipped too.
      const std::optional<std::string> root = TRY(refresh(l));
      // The root became another folder between the check and the scan.
      if (root && root != checked) continue;
      if (l.online) {
        // When another folder now sits at the root, the record is still restored, but offline with
        // its handed tracks, and its root is not noted for a grant.
        const bool same = backup.empty() || library_match::any_expected_match(backup, l.tracks);
        if (same) {
          if (root) roots.emplace_back(l.id, *root);
        } else {
          l.online = false;
          l.tracks = backup;
          set_all(l.tracks, availability::drive_offline);
        }
      } else {
        set_all(l.tracks, availability::drive_offline);
      }
    } else {
      set_all(l.tracks, availability::drive_offline);
    }
    taken.push_back(std::move(l));
  }
  if (taken.empty()) return ok();

  auto lock = TRY(LOCK.lock(kBusy));
  std::vector<Library> libraries = TRY(read(app));
  std::vector<std::string> granted;
  bool appended = false;
  for (Library& l : taken) {
    if (holds_id(libraries, l.id)) continue;
    // Looked up by id because `roots` lacks the offline libraries, so positions differ from
    // `taken`. This has to come before the move below, which empties l.id.
    for (const auto& [id, root] : roots)
      if (id == l.id) granted.push_back(root);
    libraries.push_back(std::move(l));
    appended = true;
  }
  if (!appended) return ok();
  TRY(write(app, libraries));
  // Checked once more at the grant: a root is granted only as the folder that was scanned.
  std::erase_if(granted, [&](const std::string& root) {
    auto now = fs::canonical_path(root);
    return !now || *now != root || refused_root(root, app_data);
  });
  grant(app, granted);
  return ok();
}

// Looks for the track by id, then by relative path, and in both cases wants it "ready" and
// matching what the caller expects. The list's word is not enough: the path, file type and, if
// given, fingerprint are then checked on disk.
Result<std::optional<std::string>> native_music_resolve(AppHandle& app, Track track) {
  const auto list = TRY(read_shared(app));
  // Points into *list, as `stored` does below, so `list` has to live until the last use of both.
  const Library* library = nullptr;
  for (const Library& l : *list)
    if (l.id == track.library_id) {
      library = &l;
      break;
    }
  if (!library) return std::optional<std::string>{};
  const Track* stored = nullptr;
  for (const Track& t : library->tracks)
    if (t.id == track.id && t.availability == availability::ready && expected_match(track, t)) {
      stored = &t;
      break;
    }
  // The second pass finds a track whose id has changed while its place in the folder has not.
  if (!stored)
    for (const Track& t : library->tracks)
      if (t.relative_path == track.relative_path && t.availability == availability::ready &&
          expected_match(track, t)) {
        stored = &t;
        break;
      }
  if (!stored) return std::optional<std::string>{};
  auto root = fs::canonical_path(library->root);
  if (!root) return fail(std::string(kDriveOffline));
  // A text holding NUL names no file: canonical_path refuses it before any system call.
  auto file = fs::canonical_path(paths::join(*root, stored->relative_path));
  // Judged after links are followed: with the root /mnt/usb, a link there to /home/a.mp3 resolves
  // outside it and gives nothing. The root itself is no track either.
  if (!file || !fs::path_within(*file, *root) || *file == *root) return std::optional<std::string>{};
  auto st = fs::stat(*file);
  if (!st || !st->exists || st->kind != fs::Kind::file) return std::optional<std::string>{};
  // Compared with the caller's fingerprint, so a file replaced since the last scan gives nothing.
  // A track without one skips this test.
  if (!track.fingerprint.empty()) {
    auto digest = fingerprint(*file, false);
    if (!digest || *digest != track.fingerprint) return std::optional<std::string>{};
  }
  // Grants the whole folder, not just this file, and only once every check has passed.
  app.shell().allow_asset_path(*root, /*recursive=*/true);
  return std::optional<std::string>(text::lossy_utf8(*file));
}

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_music_connect", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto library_id = TRY(call.opt<std::string>("libraryId"));
    auto expected_json = TRY(call.opt<Json>("expectedTracks"));
    std::optional<std::vector<Track>> expected;
    // A missing argument leaves `expected` unset; one that cannot be read as tracks fails before
    // the chooser opens.
    if (expected_json) {
      auto tracks = read_tracks(*expected_json);
      if (!tracks) return fail(command::argument_fault(call.name(), "expectedTracks", tracks.error()));
      expected = std::move(*tracks);
    }
    shell::DialogRequest dialog;
    dialog.kind = shell::DialogRequest::Kind::OpenFolder;
    dialog.title = std::string(kConnectTitle);
    auto answer = call.app().shell().dialog(dialog);
    // A failing dialog is an error, while a cancelled one or an empty choice answers null and
    // changes nothing.
    if (!answer) return fail(std::string(kPickerClosed));
    if (!*answer || (*answer)->empty()) return Json(nullptr);
    const std::string chosen = (*answer)->front();
    AppHandle& app = call.app();
    auto connected = on_blocking_pool([&app, chosen, library_id, expected]() -> Result<Library> {
      return connect_folder(app, chosen, library_id, expected);
    });
    if (!connected) return fail(std::move(connected).error());
    return to_json(*connected);
  });
  catalogue.add("native_music_catalog", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const bool rescan = TRY(call.arg<bool>("rescan"));
    AppHandle& app = call.app();
    auto list = on_blocking_pool([&app, rescan] { return catalog(app, rescan); });
    if (!list) return fail(std::move(list).error());
    // Moved in, so the records can be freed while the reply is built.
    return catalog_reply(std::move(*list));
  });
  catalogue.add("native_music_forget", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string id = TRY(call.arg<std::string>("libraryId"));
    AppHandle& app = call.app();
    TRY(on_blocking_pool([&app, id] { return forget(app, id); }));
    return command::nothing();
  });
  catalogue.add("native_music_restore_libraries", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const Json given = TRY(call.arg<Json>("libraries"));
    auto libraries = read_libraries(given);
    if (!libraries) return fail(command::argument_fault(call.name(), "libraries", libraries.error()));
    AppHandle& app = call.app();
    TRY(on_blocking_pool([&app, list = std::move(*libraries)] { return restore_libraries(app, list); }));
    return command::nothing();
  });
  catalogue.add("native_music_resolve", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    Track track = TRY(call.arg<Track>("track"));
    auto path = TRY(native_music_resolve(call.app(), std::move(track)));
    // Null tells web content the file is not available now; an absent drive arrives as an error
    // instead.
    if (!path) return Json(nullptr);
    return Json(*path);
  });
  // The repair, import and VirtualDJ commands join the same catalogue, so the caller registers
  // them all through this one function.
  register_repair_command(catalogue);
  register_import_command(catalogue);
  virtualdj::register_commands(catalogue);
}

}  // namespace corvanta::music_library
