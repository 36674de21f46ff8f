/*
 * Prepares the media folder, keeps its index current and reports how much it holds. Initialisation
 * settles which folder to use, creates it, sweeps stale partial downloads, updates the index,
 * removes duplicate numbered copies, creates the requested subfolders and counts files last, so
 * its answer reflects all of those changes. The information call repeats only the creation,
 * duplicate removal and count. Index changes go through MEDIA_MAP_LOCK, which each step takes and
 * releases for itself.
 */
#include "media/media_folder.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "media/media_download.hpp"
#include "media/media_index.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"

namespace corvanta::media {

namespace {

constexpr std::string_view kSharedSfx = "SharedSFX/SFX";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The base file's name for a numbered copy ("Buzzer (2).mp3" -> "Buzzer.mp3"), or none when the
// name is not a copy. The number is a u32 of at least 2, with an optional leading '+'.
std::optional<std::string> base_of_copy(std::string_view name) {
  std::string_view stem = name;
  std::optional<std::string_view> ext;
  // The last dot splits off the extension, so "Take 1.5 (2).mp3" keeps "Take 1.5 (2)" as its stem.
  // A dot in first place belongs to the stem.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (!utf8::valid(stem) || stem.empty() || stem.back() != ')') return std::nullopt;
  // The last " (" is used, so "Horn (2) (3).mp3" is a copy of "Horn (2).mp3", not of "Horn.mp3".
  auto open = stem.rfind(" (");
  if (open == std::string_view::npos || open + 2 > stem.size() - 1) return std::nullopt;
  // For the stem "Buzzer (2)", ten bytes long, open is 6, so this takes 10 - 1 - 8 = 1 byte from
  // offset 8: "2".
  std::string_view number = stem.substr(open + 2, stem.size() - 1 - (open + 2));
  // std::from_chars accepts no leading '+', so one is dropped here; a second one fails the digit
  // check below.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // 4294967296 overflows the u32 and is refused through error, while "02" parses as 2 and passes.
  if (error != std::errc() || end != number.data() + number.size() || value < 2) return std::nullopt;
  std::string base(stem.substr(0, open));
  // A stem without a dot has no ext at all, while a name ending in a dot has an empty one: "Gong
  // (2)" gives "Gong" and "Gong (2)." gives "Gong.".
  if (ext) base += "." + std::string(*ext);
  return base;
}

// The digest of a file that must still be the one `seen` describes (no link, no replacement).
std::optional<std::string> digest_of(const std::string& path, const fs::Stat& seen) {
  auto opened = fs::open_regular(path, false, &seen);
  if (!opened) return std::nullopt;
  auto digest = hash::sha256_file_hex(opened->file);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

// Inode numbers are unique only within one device, so both must agree. Two hard links to one file
// compare equal.
bool same_file(const fs::Stat& a, const fs::Stat& b) { return a.dev == b.dev && a.ino == b.ino; }

MediaResult folder_result(const std::string& folder) {
  MediaResult result = result_ok(folder);
  FolderStats stats = folder_stats(folder);
  result.count = stats.files;
  result.bytes = stats.bytes;
  return result;
}

// The folder a test copy may be pointed at is its own; production and editions may use any.
Status check_folder_name(const AppHandle& app, const std::string& folder_name) {
  const AppIdentity& id = app.identity();
  const auto* row = media_namespace::profile_for(id.identifier, id.product_name);
  if (!row) return fail(std::string(media_namespace::kIdentityMismatch));
  switch (row->folder_rule) {
    case media_namespace::FolderRule::any:
      return ok();
    case media_namespace::FolderRule::own_name:
      if (folder_name != row->library_name) return fail(row->label + " requires its dedicated media folder.");
      return ok();
    case media_namespace::FolderRule::lookup:
      // Only the failure of the lookup matters here; the name it yields is not used.
      TRY(media_namespace::library_name(row->identifier, folder_name));
      return ok();
  }
  return ok();
}

}  // namespace

Result<MediaInitRequest> MediaInitRequest::read(const Json& v) {
  if (v.is_null()) return MediaInitRequest{};
  // In the array form values are matched by position, so the order of these names is part of the
  // request format.
  auto r = TRY(json::RecordReader::open(v, "MediaInitRequest", {"folderName", "folders"}, {.allow_array = true}));
  MediaInitRequest out;
  out.folder_name = TRY(r.optional<std::string>("folderName"));
  out.folders = TRY(r.optional<std::vector<std::string>>("folders"));
  return out;
}

FolderStats folder_stats(const std::string& folder) {
  FolderStats total;
  auto names = fs::list_dir(folder);
  if (!names) return total;
  for (const std::string& name : *names) {
    // Checked at each level of the recursion, so an index file in a subfolder is left out as well.
    if (name == kIndexFileName || name == kIndexTempName) continue;
    std::string path = paths::join(folder, name);
    // lstat reports a link as a link, never as a directory, so a link back to a parent cannot make
    // the recursion endless.
    auto st = fs::lstat(path);
    if (!st || !st->exists) continue;
    if (st->kind == fs::Kind::dir) {
      FolderStats inner = folder_stats(path);
      total.files += inner.files;
      total.bytes += inner.bytes;
    } else {
      total.files += 1;
      total.bytes += st->size;
    }
  }
  return total;
}

Result<std::uint64_t> cleanup_shared_sfx_duplicates(AppHandle& app, const std::string& media_folder) {
  const std::string folder = paths::join(media_folder, kSharedSfx);
  auto folder_st = fs::stat(folder);
  if (!folder_st || folder_st->kind != fs::Kind::dir) return 0;
  std::vector<std::string> names = TRY(fs::list_dir(folder));
  std::set<std::string, std::less<>> removed;
  for (const std::string& name : names) {
    const std::string copy_path = paths::join(folder, name);
    auto copy = fs::lstat(copy_path);
    if (!copy || copy->kind != fs::Kind::file) continue;
    auto base_name = base_of_copy(name);
    if (!base_name) continue;
    const std::string base_path = paths::join(folder, *base_name);
    auto base = fs::lstat(base_path);
    if (!base || base->kind != fs::Kind::file) continue;
    // The cheap checks come before any hashing: files of different lengths cannot be equal, and
    // empty ones are left alone.
    if (copy->size == 0 || copy->size != base->size || same_file(*copy, *base)) continue;
    auto copy_digest = digest_of(copy_path, *copy);
    auto base_digest = digest_of(base_path, *base);
    if (!copy_digest || !base_digest || *copy_digest != *base_digest) continue;
    // The name must still be the file we hashed: a swap since then is left alone.
    auto again = fs::lstat(copy_path);
    if (!again || again->kind != fs::Kind::file || !same_file(*again, *copy)) continue;
    TRY(fs::unlink(copy_path));
    // Recorded in the form the index values have, relative to the media folder, so that the erase
    // below can match them.
    removed.insert(std::string(kSharedSfx) + "/" + name);
  }
  if (!removed.empty()) {
    // Taken only once something was deleted, so the hashing above never holds up other users of
    // the index.
    auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexLockUnavailable));
    IndexMap index = read_map(app, media_folder);
    std::erase_if(index, [&](const auto& member) { return removed.contains(member.second); });
    TRY(write_map(app, std::move(index)));
  }
  return static_cast<std::uint64_t>(removed.size());
}

Result<MediaResult> native_media_initialize(AppHandle& app, const MediaInitRequest& request) {
  std::string media_folder = TRY(managed_media_root(app));
  if (request.folder_name && !is_blank(*request.folder_name)) {
    TRY(check_folder_name(app, *request.folder_name));
    // This call only: later commands still use the build's own folder.
    std::string documents = TRY(app.documents_dir());
    media_folder = paths::join(documents, fs::fit_name(safe_piece(*request.folder_name, "Corvanta")));
  }
  TRY(fs::make_dirs(media_folder));
  // Leftovers of downloads that broke off: nothing resumes them, and a day is long enough for any
  // run still writing one to have ended.
  sweep_stale_partials(media_folder);
  {
    auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexLockUnavailable));
    // Stays false when there is no private path, and the index is then written on every call.
    bool private_exists = false;
    if (auto path = private_map_path(app)) {
      auto st = fs::lstat(*path);
      private_exists = st && st->exists;
    }
    IndexMap index = read_map(app, media_folder);
    // Collected first, so that the map is not changed while it is being walked.
    std::vector<std::pair<std::string, std::string>> older;
    for (const auto& [key, value] : index)
      if (starts_with(key, "http://") || starts_with(key, "https://")) older.emplace_back(key, value);
    bool added = false;
    for (const auto& [key, value] : older) {
      // An existing url:: entry wins over the older alias, since try_emplace does not overwrite.
      if (index.try_emplace(url_alias(key), value).second) added = true;
    }
    // A missing private file is written even unchanged: that is how a legacy index moves in.
    if (added || !private_exists) TRY(write_map(app, std::move(index)));
  }
  // The block above has released the index lock by now; the clean-up takes the same lock itself.
  TRY(cleanup_shared_sfx_duplicates(app, media_folder));
  if (request.folders) {
    for (const std::string& text : *request.folders) {
      auto relative = safe_relative(text);
      // An unacceptable subfolder is skipped without an error, unlike a refused folder name, which
      // ends the call.
      if (!relative) continue;
      TRY(fs::make_dirs(paths::join(media_folder, *relative)));
    }
  }
  return folder_result(media_folder);
}

Result<MediaResult> native_media_info(AppHandle& app) {
  std::string media_folder = TRY(managed_media_root(app));
  TRY(fs::make_dirs(media_folder));
  TRY(cleanup_shared_sfx_duplicates(app, media_folder));
  return folder_result(media_folder);
}

}  // namespace corvanta::media
