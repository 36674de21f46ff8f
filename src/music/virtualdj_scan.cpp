/*
 * Builds a catalogue of playlists from a folder tree and saves it. refresh_at resolves the root,
 * picks the folders to start from and hands each to scan, which recurses and passes each list file
 * to add_list; there the file is read, checked and parsed, and entry_track turns each kept entry
 * into a track. One Catalog and one FileSeen travel by reference through the whole walk. A list
 * that cannot be used becomes a warning and the walk goes on, while a folder that cannot be listed
 * ends the refresh before anything is written.
 */
#include "music/virtualdj_scan.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <numeric>

#include "music/music_extensions.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace corvanta::virtualdj {

namespace {

constexpr std::array<std::string_view, 3> kListFolders{"MyLists", "Playlists", "History"};
constexpr std::array<std::string_view, 3> kListExtensions{"m3u", "m3u8", "vdjfolder"};
// Kept in lower case because scan lower-cases a directory's name before looking it up. The check
// applies at every depth, so MyLists/Cache is skipped as well.
constexpr std::array<std::string_view, 7> kSkippedFolders{"cache",   "backup",  "plugins", "skins",
                                                          "sampler", "mappers", "pads"};
constexpr std::string_view kHistoryFolder = "history";
constexpr std::string_view kNotUtf8 = "File is not valid UTF-8 text";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string name_of(std::string_view path) {
  auto name = paths::file_name(path);
  return name ? *name : std::string();
}

// True when the root's own name or one whole component of `name` is "history" in any ASCII case.
// "MyLists/history/old.m3u" matches at its second component; a file called history.m3u does not,
// as its extension is compared too.
bool is_history_list(const std::string& root, std::string_view name) {
  if (text::iequals_ascii(name_of(root), kHistoryFolder)) return true;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (text::iequals_ascii(name.substr(0, slash), kHistoryFolder)) return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

void add_list(const std::string& root, const std::string& folder, const std::string& path, bool vdjfolder,
              Catalog& catalog, FileSeen& seen) {
  VdjList list;
  // From the path's own bytes: the same id as its text where the path is valid UTF-8, and one of
  // its own for each list whose name differs only in bytes the text cannot hold.
  list.id = key(path);
  // Cuts the root and its separator: below "/a/VirtualDJ" (12 bytes) the name starts at byte 13.
  // The root "/" already ends in its separator, so one byte goes.
  list.name = text::lossy_utf8(std::string_view(path).substr(root == "/" ? 1 : root.size() + 1));
  std::replace(list.name.begin(), list.name.end(), '\\', '/');
  list.kind = std::string(is_history_list(root, list.name) ? kHistoryKind : kPlaylistKind);

  // One byte past the limit is read, so a file that grew after its size was looked at is still
  // refused rather than cut.
  auto bytes = fs::read_kept(path, {.max_bytes = kMaxListBytes});
  if (!bytes) {
    // The causes are told apart by error text, so these comparisons depend on fs building the same
    // message for the same path.
    if (bytes.error() == fs::errno_message(path, EFBIG)) {
      catalog.warnings.push_back(list.name + std::string(kExceeds));
    } else if (bytes.error() != fs::not_regular(path)) {
      // Something other than a regular file was swapped in after the walk looked: passed over.
      catalog.warnings.push_back(list.name + ": " + bytes.error());
    }
    return;
  }
  if (!utf8::valid(*bytes)) {
    catalog.warnings.push_back(list.name + ": " + std::string(kNotUtf8));
    return;
  }
  auto entries = virtualdj_playlist::parse(std::move(*bytes), vdjfolder);
  if (!entries) {
    catalog.warnings.push_back(list.name + ": " + entries.error());
    return;
  }
  if (vdjfolder && entries->empty()) list.warning = std::string(kEmptyList);
  // With 20,001 entries the first 20,000 are kept and the list carries a warning; it is not
  // refused.
  const std::size_t kept = std::min(entries->size(), kMaxEntries);
  if (entries->size() > kMaxEntries) list.warning = std::string(kTruncated);
  list.tracks.reserve(kept);
  for (std::size_t n = 0; n < kept; ++n) list.tracks.push_back(entry_track(list.id, folder, n, (*entries)[n], seen));
  catalog.lists.push_back(std::move(list));
}

}  // namespace

std::optional<std::string> decode_file_url(std::string_view text) {
  std::string_view rest = text.substr(std::min<std::size_t>(7, text.size()));
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  std::string out;
  out.reserve(rest.size());
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] != '%') {
      out.push_back(rest[k]);
      continue;
    }
    // An escape cut off by the end of the text, such as "%2", gets -1 here and refuses the whole
    // address.
    const int hi = k + 1 < rest.size() ? text::hex_value(rest[k + 1]) : -1;
    const int lo = k + 2 < rest.size() ? text::hex_value(rest[k + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    k += 2;
  }
  // Checked after decoding, since plain ASCII escapes such as %FF can produce invalid bytes.
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

VdjTrack entry_track(const std::string& list_id, const std::string& list_folder, std::size_t position,
                     const virtualdj_playlist::Entry& entry, FileSeen& seen) {
  const bool is_file_url = url::has_authority_scheme_any_case(entry.text, "file");
  const bool needs_virtualdj = !is_file_url && url::has_authority(entry.text);

  // An address that does not decode keeps its raw text and is then treated as a relative path.
  std::string path_text = entry.text;
  if (is_file_url)
    if (auto decoded = decode_file_url(entry.text)) path_text = std::move(*decoded);
  // Relative entries are taken below the list's folder as written: ".." stays in the path.
  const std::string local = path_text.starts_with('/') ? path_text : paths::join(list_folder, path_text);
  const std::string file_name = name_of(local);

  // Stands for addresses of other schemes and for names that are not media, even where such a file
  // exists.
  std::string_view available = availability::requires_virtualdj;
  if (!needs_virtualdj && music_library::is_media_name(file_name)) {
    available = availability::missing;
    // A path holding NUL names no file, so it is never looked at.
    if (paths::names_a_file(local)) {
      // The map is keyed by the path as spelled. A failed stat is stored as false, so it is not
      // repeated either.
      auto [at, fresh] = seen.try_emplace(local, false);
      if (fresh) {
        auto st = fs::stat(local);
        at->second = st && st->exists && st->kind == fs::Kind::file;
      }
      if (at->second) available = availability::ready;
    }
  }

  VdjTrack t;
  // The position keeps two entries for the same file in one list apart.
  t.id = key(list_id + ":" + std::to_string(position) + ":" + entry.text);
  t.virtualdj_id = t.id;
  t.title = entry.title.empty() ? text::lossy_utf8(paths::split_name(file_name).stem) : entry.title;
  t.source = "local_folder";
  t.file_name = text::lossy_utf8(file_name);
  t.local_path = needs_virtualdj ? entry.text : text::lossy_utf8(local);
  t.availability = std::string(available);
  return t;
}

Status scan(const std::string& root, const std::string& folder, Catalog& catalog, int depth, FileSeen& seen) {
  // Looked at on entering a folder, not per file: one entered at 4,999 lists still adds all its
  // own files.
  if (depth > kMaxDepth || catalog.lists.size() >= kMaxLists) return fail(std::string(kTooLarge));
  const std::vector<std::string> names = TRY(fs::list_dir(folder));
  for (const std::string& name : names) {
    const std::string path = paths::join(folder, name);
    // lstat reports a link as a link, so links are skipped and cannot lead the walk in a circle.
    const fs::Stat st = TRY(fs::lstat(path));
    if (st.kind == fs::Kind::symlink) continue;
    if (st.kind == fs::Kind::dir) {
      if (one_of(kSkippedFolders, text::lower(name))) continue;
      TRY(scan(root, path, catalog, depth + 1, seen));
      continue;
    }
    // Pipes, sockets and devices are never opened: a FIFO would wait for a writer.
    if (st.kind != fs::Kind::file) continue;
    const std::string extension = text::media_extension(name);
    if (!one_of(kListExtensions, extension)) continue;
    add_list(root, folder, path, extension == "vdjfolder", catalog, seen);
  }
  return ok();
}

Result<Catalog> refresh_at(const std::string& catalog_path, const std::string& folder) {
  auto canonical = paths::names_a_file(folder) ? fs::canonical_path(folder) : Result<std::string>(fail(""));
  if (!canonical) return fail(std::string(kUnavailable));
  const std::string& root = *canonical;

  Catalog catalog;
  catalog.root = text::lossy_utf8(root);
  std::vector<std::string> walk;
  for (std::string_view name : kListFolders) {
    const std::string path = paths::join(root, name);
    // Unlike the walk, this uses stat, so a list folder that is itself a link to a directory is
    // accepted.
    auto st = fs::stat(path);
    if (st && st->exists && st->kind == fs::Kind::dir) walk.push_back(path);
  }
  if (walk.empty()) walk.push_back(root);
  FileSeen seen;
  for (const std::string& folder_path : walk) TRY(scan(root, folder_path, catalog, 0, seen));

  // The lower-cased names are computed once per list, not once per comparison.
  std::vector<std::string> lowered;
  lowered.reserve(catalog.lists.size());
  for (const VdjList& l : catalog.lists) lowered.push_back(text::lower(l.name));
  // Indices are sorted in place of the lists, so `lowered` stays aligned with catalog.lists until
  // each list is moved once into its final place.
  std::vector<std::size_t> order(catalog.lists.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lowered[a] < lowered[b]; });
  std::vector<VdjList> sorted;
  sorted.reserve(order.size());
  for (std::size_t k : order) sorted.push_back(std::move(catalog.lists[k]));
  catalog.lists = std::move(sorted);

  TRY(write_file(catalog_path, catalog));
  return catalog;
}

Result<Catalog> refresh(AppHandle& app, const std::string& folder) { return refresh_at(TRY(config(app)), folder); }

}  // namespace corvanta::virtualdj
