#include "media/media_index.hpp"

#include <fcntl.h>

#include <chrono>

#include <fmt/format.h>

#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace corvanta::media {

namespace {

const Snapshot& empty_snapshot() {
  static const Snapshot empty = std::make_shared<const IndexMap>();
  return empty;
}

enum class Outcome {
  parsed,       // from the cache or freshly parsed
  absent,       // could not be opened (nothing there, or a link, which is not followed)
  unreadable,   // opened, but it is no index: a folder, a FIFO, a device, an empty or oversized
                //   file, a read error
  corrupt,      // read whole, but not a JSON object of strings
  unstable,     // changed while it was read
  unavailable,  // the cache's lock is poisoned
};

struct CachedRead {
  Snapshot index;
  Outcome outcome;
};

// The index is small next to the media it describes: aliases and provenance records of some
// hundred thousand files fit well within this.
constexpr std::size_t kIndexReadLimit = std::size_t{32} << 20;
constexpr fs::KeptFile kIndexRules{.max_bytes = kIndexReadLimit};

// One index file through the one-entry cache: a hit costs one open and one metadata call, and
// the file is parsed again only when its stamp moved. Someone else may have put anything at the
// path, so nothing here waits on a FIFO, follows a final link or reads past the bound: the open
// for the stamp is O_NONBLOCK | O_NOFOLLOW, and the bytes come through the kept-file reader.
CachedRead read_through_cache(const std::string& path) {
  fs::Fs& files = fs::current();
  auto file = files.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file) return {empty_snapshot(), Outcome::absent};
  auto stamp = media_lookup::file_stamp(*file);  // none for anything but a non-empty regular file
  if (!stamp) return {empty_snapshot(), Outcome::unreadable};
  auto lock = index_snapshot::INDEX.lock("");
  if (!lock) return {empty_snapshot(), Outcome::unavailable};
  std::optional<index_snapshot::Entry>& cached = **lock;
  if (cached && cached->path == path && cached->stamp == *stamp) return {cached->index, Outcome::parsed};
  auto bytes = fs::read_kept(path, kIndexRules);
  if (!bytes) return {empty_snapshot(), Outcome::unreadable};
  auto parsed = parse_index(*bytes);
  if (!parsed) return {empty_snapshot(), Outcome::corrupt};
  // The bytes are this file's only if it kept its stamp and the path still names it.
  auto again = media_lookup::file_stamp(*file);
  auto named = fs::lstat(path);
  if (!again || *again != *stamp || !named || named->dev != stamp->identity[0] ||
      named->ino != stamp->identity[1])
    return {empty_snapshot(), Outcome::unstable};
  auto shared = std::make_shared<const IndexMap>(std::move(*parsed));
  cached = index_snapshot::Entry{path, *stamp, shared};
  return {std::move(shared), Outcome::parsed};
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The index holds every alias and provenance record the library has; an index that exists but
// does not read as one is kept beside it for a person to look at, never silently replaced.
Status set_aside_unless_index(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st || !st->exists) return ok();  // nothing there, or the rename will report the fault
  Outcome outcome = read_through_cache(path).outcome;
  if (outcome == Outcome::parsed || outcome == Outcome::unstable) return ok();
  if (outcome == Outcome::unavailable) {
    auto bytes = fs::read_kept(path, kIndexRules);
    if (bytes && parse_index(*bytes)) return ok();
  }
  std::string aside = fmt::format("{}.corrupt-{}", path, now_ms());
  for (int n = 1;; ++n) {
    auto taken = fs::lstat(aside);
    if (!taken || !taken->exists) break;
    aside = fmt::format("{}.corrupt-{}-{}", path, now_ms(), n);
  }
  return fs::rename(path, aside);
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void set_entry(IndexMap& index, std::string key, std::string_view value, bool& changed) {
  auto it = index.find(key);
  if (it != index.end() && it->second == value) return;
  index.insert_or_assign(std::move(key), std::string(value));
  changed = true;
}

}  // namespace

Result<std::string> private_map_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("App local data folder is unavailable: " + dir.error());
  return paths::join(paths::join(*dir, kIndexFolderName), kIndexFileName);
}

Snapshot read_map_snapshot(const AppHandle& app, const std::string& media_folder) {
  if (auto path = private_map_path(app)) {
    // Anything at all there, a link included, is the private index, read or not.
    auto st = fs::lstat(*path);
    if (st && st->exists) return read_through_cache(*path).index;
  }
  if (app.identity().identifier == media_namespace::kProductionIdentifier)
    return read_through_cache(paths::join(media_folder, kIndexFileName)).index;
  return empty_snapshot();
}

IndexMap read_map(const AppHandle& app, const std::string& media_folder) {
  return *read_map_snapshot(app, media_folder);
}

Status write_map(const AppHandle& app, IndexMap index) {
  std::string path = TRY(private_map_path(app));
  TRY(fs::make_dirs(fs::parent_dir(path)));
  std::string bytes = serialize_index(index);
  TRY(set_aside_unless_index(path));
  // Staged under a fresh name created exclusively, so whatever a crash or a person left beside
  // the index (a stale file, a folder, a link) never stands in the way of this write.
  TRY(fs::durable_write(path, bytes));
  failpoint::hit("media.index.after_rename");
  // The cache is not primed here: the new file has a new inode, and the next reader parses it
  // once from what is really on disk.
  return ok();
}

std::string serialize_index(const IndexMap& index) {
  if (index.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : index) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_escaped(out, key);
    out += ": ";
    append_escaped(out, value);
  }
  out += "\n}";
  return out;
}

std::optional<IndexMap> parse_index(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  IndexMap out;
  for (auto& [key, value] : parsed->get_ref<Json::object_t&>()) {
    if (!value.is_string()) return std::nullopt;
    out.insert_or_assign(key, std::move(value.get_ref<std::string&>()));
  }
  return out;
}

std::string url_alias(std::string_view url) { return "url::" + canonical_url(url); }

std::string asset_alias(std::string_view asset_key) {
  std::string key(trim(asset_key));
  for (char& c : key)
    if (c == '\\') c = '/';
  return "asset::" + key;
}

bool add_aliases(IndexMap& index, std::string_view url, const std::optional<std::string>& asset_key,
                 std::string_view relative) {
  bool changed = false;
  set_entry(index, std::string(url), relative, changed);
  set_entry(index, url_alias(url), relative, changed);
  if (asset_key && !is_blank(*asset_key)) set_entry(index, asset_alias(*asset_key), relative, changed);
  return changed;
}

std::optional<std::string> mapped_relative(const IndexMap& index, std::string_view url,
                                           const std::optional<std::string>& asset_key) {
  if (index.empty()) return std::nullopt;
  if (auto it = index.find(url); it != index.end()) return it->second;
  if (auto it = index.find(url_alias(url)); it != index.end()) return it->second;
  if (asset_key && !is_blank(*asset_key)) {
    if (auto it = index.find(asset_alias(*asset_key)); it != index.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace corvanta::media
