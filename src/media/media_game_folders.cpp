/*
 * Finds the media files a user has put in the game folders and records chosen ones in the index. A
 * scan walks the folders of each requested slot, filters by name and kind, and describes each
 * match with its size, digest and URL. Adoption later receives a relative path and digest from the
 * caller, describes the file afresh through the same folder_media_file, and accepts it only if the
 * digest still matches. Both share a cache of digests, so unchanged files are not read twice. Only
 * adoption changes the index, under MEDIA_MAP_LOCK.
 */
#include "media/media_game_folders.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "media/media_import.hpp"
#include "media/media_index.hpp"
#include "media/media_lookup.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_provenance.hpp"
#include "media/media_resolve.hpp"
#include "media/media_result.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/hash.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace corvanta::media {

namespace {

// Digests worked out by earlier scans, per resolved path, with the stamp the file had then. A
// producer scans again and again while setting up a show; a file whose stamp has not moved (the
// same inode, length, modification and status-change times) is provably the bytes hashed before
// and is not read again. Room for two full scans; emptied whole when full.
struct ScanDigests {
  static constexpr std::size_t kLimit = 2 * kMaxScanFiles;
  std::map<std::string, std::pair<media_lookup::FileStamp, std::string>, std::less<>> entries;
};
Guarded<ScanDigests> SCANNED;

// A cache that cannot be locked counts as a miss, so the caller simply hashes the file. The digest
// is returned by value because the entry may be replaced once the lock is released.
std::optional<std::string> remembered_digest(const std::string& canonical, const media_lookup::FileStamp& stamp) {
  auto lock = SCANNED.lock("");
  if (!lock) return std::nullopt;
  auto it = (*lock)->entries.find(canonical);
  // A moved stamp is a miss too; the old entry stays until remember_digest overwrites it.
  if (it == (*lock)->entries.end() || it->second.first != stamp) return std::nullopt;
  return it->second.second;
}

void remember_digest(const std::string& canonical, const media_lookup::FileStamp& stamp, const std::string& digest) {
  auto lock = SCANNED.lock("");
  if (!lock) return;
  auto& entries = (*lock)->entries;
  // Replacing the entry of a known path does not grow the map, so the cache is emptied only when a
  // new path would exceed the limit.
  if (entries.size() >= ScanDigests::kLimit && !entries.contains(canonical)) entries.clear();
  entries.insert_or_assign(canonical, std::pair{stamp, digest});
}

constexpr std::array<std::string_view, 8> kSlots{"intro_video", "video_1", "video_2", "video_3",
                                                 "theme",       "round",   "end",     "winner"};
constexpr std::array<std::string_view, 4> kVideo{"mp4", "m4v", "webm", "mov"};
constexpr std::array<std::string_view, 8> kImage{"png", "jpg", "jpeg", "gif", "webp", "svg", "avif", "bmp"};
constexpr std::array<std::string_view, 6> kAudio{"mp3", "wav", "ogg", "m4a", "aac", "flac"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A stem that is not valid UTF-8 becomes empty, so it cannot match any non-empty wanted name.
std::string stem_text(std::string_view name) {
  std::string_view stem = paths::split_name(name).stem;
  return utf8::valid(stem) ? std::string(stem) : std::string();
}

// A slot without filenames takes every name. The folder is compared as the request spells it, so
// an entry in unfiltered_folders must be written exactly like the one in folders. Otherwise the
// stem decides, ignoring ASCII case: "Theme" accepts "theme.mp3".
bool accepted(const GameMediaSlot& slot, const std::string& folder, std::string_view name) {
  if (slot.filenames.empty() || contains(slot.unfiltered_folders, folder)) return true;
  const std::string stem = stem_text(name);
  return std::any_of(slot.filenames.begin(), slot.filenames.end(),
                     [&](const std::string& wanted) { return text::iequals_ascii(stem, wanted); });
}

Json describe(const GameMediaSlot& slot, const std::string& relative, std::string_view name,
              const FolderMediaFile& file) {
  // Members written in ascending byte order of their keys.
  Json out = Json::object();
  out["bytes"] = file.bytes;
  out["fileName"] = lossy_utf8(name);
  out["module"] = slot.module;
  out["relativePath"] = relative;
  out["sha256"] = file.sha256;
  out["slot"] = slot.slot;
  out["url"] = file.url;
  return out;
}

// The path is kept beside the finished JSON so that the scan can sort without reading it back out.
struct Found {
  std::string relative;
  Json file;
};

// One slot's files appended to `found`; `media` and `media_canonical` are the media folder as
// found and resolved.
Status scan_slot(const std::string& media, const std::string& media_canonical, const GameMediaSlot& slot,
                 std::vector<Found>& found) {
  if (!known_slot(slot.slot)) return fail(std::string(kUnknownSlot));
  // Kept per slot: a folder listed twice yields its files once, while a file that suits two slots
  // is reported for both.
  std::set<std::string, std::less<>> seen;
  for (const std::string& folder : slot.folders) {
    const std::string safe = TRY(safe_relative(folder));
    const std::string dir = paths::join(media, safe);
    auto meta = fs::stat(dir);
    // A folder that does not exist simply has no files; it is not an error.
    if (!meta || !meta->exists) continue;
    // stat above follows links, so a linked folder gets this far. Its resolved path must still lie
    // inside the resolved media folder.
    const std::string dir_canonical = TRY(fs::canonical_path(dir));
    if (!fs::path_within(dir_canonical, media_canonical)) return fail(std::string(kFolderOutside));
    const auto names = TRY(fs::list_dir(dir));
    for (const std::string& name : names) {
      if (name.starts_with('.')) continue;
      const fs::Stat entry = TRY(fs::lstat(paths::join(dir, name)));
      // Subfolders and links are passed over: the scan covers one level only.
      if (entry.kind != fs::Kind::file) continue;
      // Filtered before the name is checked below, so an oddly named file that does not suit the
      // slot cannot fail the scan.
      if (!fits_kind(slot.kind, name) || !accepted(slot, folder, name)) continue;
      const std::string relative = paths::join(safe, name);
      // Adoption puts the path through safe_relative again, so one that would come out changed
      // could not lead back to this file. The whole scan stops and names the file instead.
      auto clean = safe_relative(relative);
      if (!utf8::valid(relative) || !clean || *clean != relative)
        return fail(std::string(kRenameFile) + lossy_utf8(relative));
      if (!seen.insert(relative).second) continue;
      // The limit covers all slots together, since they share found, and is tested before the next
      // file is opened and hashed.
      if (found.size() >= kMaxScanFiles) return fail(std::string(kTooManyFiles));
      const FolderMediaFile file = TRY(folder_media_file(media, relative));
      found.push_back({relative, describe(slot, relative, name, file)});
    }
  }
  return ok();
}

Result<FolderMediaFile> describe_open(const std::string& path, const std::string& canonical,
                                      const std::string& relative) {
  auto& disk = fs::current();
  // Non-blocking, so a FIFO put in the folder cannot hang the scan; it is refused just below.
  fs::File file = TRY(disk.open(canonical, O_RDONLY | O_NONBLOCK));
  const fs::Stat first = TRY(disk.fstat(file));
  // An empty file is reported as still being copied, since a copy can show up before its first
  // bytes do.
  if (first.kind != fs::Kind::file || first.size == 0) return fail(std::string(kStillCopying));
  // Without a stamp the file is always hashed and its digest never remembered.
  const std::optional<media_lookup::FileStamp> stamp = media_lookup::file_stamp(file);
  std::optional<std::string> digest = stamp ? remembered_digest(canonical, *stamp) : std::nullopt;
  const bool hashed = !digest;
  if (hashed) digest = TRY(hash::sha256_file_hex(file));  // 65,536 bytes a read
  // The same open file is examined again, so a write during the hashing shows as a new length or
  // modification time. This also runs when the digest came from the cache.
  const fs::Stat second = TRY(disk.fstat(file));
  if (second.size != first.size || second.mtime_ns != first.mtime_ns)
    return fail(std::string(kChangedWhileScanning));
  // Remembered only if the full stamp held from before the read until after it. The stamp includes
  // the status-change time, which the check above does not compare, so a digest is not stored
  // under a stamp it may not belong to.
  if (hashed && stamp && media_lookup::file_stamp(file) == stamp) remember_digest(canonical, *stamp, *digest);
  FolderMediaFile out;
  out.path = path;
  out.sha256 = std::move(*digest);
  out.bytes = first.size;
  out.url = folder_media_url(relative, out.sha256, paths::file_name(path).value_or(""));
  return out;
}

}  // namespace

Result<GameMediaSlot> GameMediaSlot::read(const Json& v) {
  // In the array form the values are matched by position, so the order of these names is part of
  // the request format.
  auto r = TRY(json::RecordReader::open(v, "GameMediaSlot",
                                        {"module", "slot", "kind", "folders", "filenames", "unfilteredFolders"},
                                        {.allow_array = true}));
  GameMediaSlot out;
  out.module = TRY(r.required<std::string>("module"));
  out.slot = TRY(r.required<std::string>("slot"));
  out.kind = TRY(r.required<std::string>("kind"));
  out.folders = TRY(r.required<std::vector<std::string>>("folders"));
  // Left out means an empty list, which accepted() treats as every name.
  out.filenames = TRY(r.optional<std::vector<std::string>>("filenames")).value_or(std::vector<std::string>{});
  out.unfiltered_folders =
      TRY(r.optional<std::vector<std::string>>("unfilteredFolders")).value_or(std::vector<std::string>{});
  return out;
}

Result<GameMediaScanRequest> GameMediaScanRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "GameMediaScanRequest", {"slots"}, {.allow_array = true}));
  // Taken as plain JSON first so that each element goes through GameMediaSlot::read; one bad slot
  // fails the whole request.
  const Json slots = TRY(r.required<Json>("slots"));
  if (!slots.is_array()) return fail(json::invalid_type(slots, "a sequence"));
  GameMediaScanRequest out;
  out.slots.reserve(slots.size());
  for (const Json& slot : slots) out.slots.push_back(TRY(GameMediaSlot::read(slot)));
  return out;
}

Result<GameMediaAdoptRequest> GameMediaAdoptRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "GameMediaAdoptRequest", {"relativePath", "sha256", "originalUrl"},
                                        {.allow_array = true}));
  GameMediaAdoptRequest out;
  out.relative_path = TRY(r.required<std::string>("relativePath"));
  out.sha256 = TRY(r.required<std::string>("sha256"));
  out.original_url = TRY(r.optional<std::string>("originalUrl"));
  return out;
}

bool known_slot(std::string_view slot) { return slot.starts_with("track:") || among(kSlots, slot); }

// The extension is compared in lower case, so "Clip.MP4" fits "video". A name without one fits
// nothing, and any kind other than "video" or "image" is held against the audio list.
bool fits_kind(std::string_view kind, std::string_view file_name) {
  auto ext = paths::split_name(file_name).extension;
  if (!ext) return false;
  const std::string lower = text::ascii_lower(*ext);
  if (kind == "video") return among(kVideo, lower);
  if (kind == "image") return among(kImage, lower);
  return among(kAudio, lower);
}

// The key covers both path and digest, so the URL changes when the file is moved or its bytes
// change.
std::string folder_media_url(std::string_view relative, std::string_view sha256, std::string_view file_name) {
  // Over the path's own bytes: the same key as its text where the path is valid UTF-8, and a key
  // of its own for each file whose name differs only in bytes the text cannot hold.
  const std::string key = hash::sha256_hex(std::string(relative) + ":" + std::string(sha256));
  const std::string name = utf8::valid(file_name) ? std::string(file_name) : std::string("media.bin");
  return std::string(kLocalFolderPrefix) + key + "/" + safe_piece(name, "media.bin");
}

Result<FolderMediaFile> folder_media_file(const std::string& media_folder, const std::string& relative) {
  const std::string root = TRY(fs::canonical_path(media_folder));
  const std::string path = paths::join(media_folder, relative);
  const std::string canonical = TRY(fs::canonical_path(path));
  // Looked up by the unresolved path, because the resolved one no longer shows that the last part
  // was a link. Links higher up are accepted as long as the result stays inside the root, and the
  // root itself is refused.
  const fs::Stat own = TRY(fs::lstat(path));
  if (!fs::path_within(canonical, root) || canonical == root || own.kind == fs::Kind::symlink)
    return fail(std::string(kNotInside));
  return describe_open(path, canonical, relative);
}

Result<Json> native_media_scan_game_folders(AppHandle& app, const GameMediaScanRequest& request) {
  const std::string media = TRY(managed_media_root(app));
  TRY(fs::make_dirs(media));
  if (request.slots.size() > kMaxScanSlots) return fail(std::string(kTooManySlots));
  // Resolved once, after make_dirs has made sure that the folder exists, and used for every slot.
  const std::string media_canonical = TRY(fs::canonical_path(media));
  std::vector<Found> found;
  // The first slot that fails ends the scan, so a reply never holds a partial list.
  for (const GameMediaSlot& slot : request.slots) TRY(scan_slot(media, media_canonical, slot, found));
  // Stable, so a file reported for several slots keeps them in the order of the request.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.relative < b.relative; });
  Json files = Json::array();
  for (Found& f : found) files.push_back(std::move(f.file));
  Json out = Json::object();
  out["files"] = std::move(files);
  out["ok"] = true;
  return out;
}

// The outer result fails only for the batch as a whole: no media folder, no lock or no index
// write. The inner list has one entry per request, in the same order, each with its own reply or
// error.
Result<std::vector<Result<Json>>> adopt_game_files(AppHandle& app, std::span<const GameMediaAdoptRequest> requests) {
  const std::string media = TRY(managed_media_root(app));
  struct Checked {
    std::string relative;
    std::string reference;
    FolderMediaFile file;
  };
  std::vector<Result<Json>> out;
  std::vector<Checked> good;
  out.reserve(requests.size());
  for (const GameMediaAdoptRequest& request : requests) {
    // Wrapped in a lambda so that TRY leaves only this check, and one bad request does not stop
    // the others.
    auto checked = [&]() -> Result<Checked> {
      const std::string relative = TRY(safe_relative(request.relative_path));
      FolderMediaFile file = TRY(folder_media_file(media, relative));
      // The file is described again here, so one whose content no longer matches the caller's
      // digest is refused.
      if (file.sha256 != request.sha256) return fail(std::string(kChangedAfterScan));
      // A missing or blank original URL falls back to the file's own folder URL.
      std::string reference =
          request.original_url && !is_blank(*request.original_url) ? *request.original_url : file.url;
      return Checked{relative, std::move(reference), std::move(file)};
    }();
    if (!checked) {
      out.push_back(fail(std::move(checked).error()));
      continue;
    }
    // Prepared before the index is written, but it reaches the caller only if that write succeeds.
    Json reply = Json::object();
    reply["bytes"] = checked->file.bytes;
    reply["ok"] = true;
    reply["url"] = checked->reference;
    out.push_back(std::move(reply));
    good.push_back(std::move(*checked));
  }
  // Nothing is changed before the lock; a batch with nothing to record writes nothing.
  if (good.empty()) return out;
  auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexBusy));
  // Read under the lock and written back before it is released, so a change made by another holder
  // is not overwritten. The files were hashed earlier, outside the lock.
  IndexMap index = read_map(app, media);
  for (const Checked& c : good) {
    add_aliases(index, c.reference, std::nullopt, c.relative);
    media_provenance::record(index, c.relative, canonical_url(c.reference), c.file.path);
  }
  TRY(write_map(app, std::move(index)));
  // Reached only after the index has been written; a failed write returns before this.
  for (const Checked& c : good) media_repaired(app, c.file.path);
  return out;
}

Result<Json> native_media_adopt_game_file(AppHandle& app, const GameMediaAdoptRequest& request) {
  auto results = TRY(adopt_game_files(app, std::span(&request, 1)));
  // One request always gives exactly one entry, so front() exists.
  return std::move(results.front());
}

// In both commands an unreadable "request" argument is returned as the error before the media
// folder is touched.
void register_game_folder_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_scan_game_folders", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<GameMediaScanRequest>("request"));
    return native_media_scan_game_folders(call.app(), request);
  });
  catalogue.add("native_media_adopt_game_file", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<GameMediaAdoptRequest>("request"));
    return native_media_adopt_game_file(call.app(), request);
  });
}

}  // namespace corvanta::media
