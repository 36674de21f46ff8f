/*
 * Turns lists of music folders and their tracks into compact JSON and back, and keeps one such
 * list on disk. Loading goes from the path through the kept-list reader to a streaming parse,
 * which falls back to a tree parse; saving serialises the list first and then has the file
 * replaced. Readers that take no lock share one parsed copy, matched by path and file identity,
 * and a save drops that copy before and after the replacement. Nothing here takes LOCK, so a
 * caller that reads, changes and writes the list must hold it over all three steps.
 */
#include "music/music_library.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "music/kept_list_file.hpp"
#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/json_stream.hpp"
#include "platform/paths.hpp"

namespace corvanta::music_library {

Guarded<LockTag> LOCK;

namespace {

constexpr std::string_view kFolder = "music-libraries";
constexpr std::string_view kFileName = "libraries.json";
constexpr std::string_view kTmpName = "libraries.tmp";
constexpr std::string_view kBakName = "libraries.bak";
// The list of a library of 200,000 tracks is tens of megabytes; the bound only stops a link to
// an endless device from filling memory.
constexpr std::size_t kFileLimit = std::size_t{2} << 30;
// Reading and replacing must be given the same names, or recovery would look for files that a
// write does not leave.
constexpr KeptList kKept{kTmpName, kBakName, kFileLimit};

}  // namespace

// Every key of a track may be absent on reading; a library's `forgotten` may be.
constexpr auto json_fields(std::type_identity<Track>) {
  // The type_identity parameter names the type without needing a Track, and lets
  // argument-dependent lookup find this overload from the record's namespace.
  return json::fields<Track>(
      "Track", {.keyed = true}, json::field("id", &Track::id, json::kOptional),
      json::field("title", &Track::title, json::kOptional), json::field("source", &Track::source, json::kOptional),
      json::field("file_name", &Track::file_name, json::kOptional),
      json::field("library_id", &Track::library_id, json::kOptional),
      json::field("relative_path", &Track::relative_path, json::kOptional),
      json::field("file_size", &Track::file_size, json::kOptional),
      json::field("modified_ms", &Track::modified_ms, json::kOptional),
      json::field("fingerprint", &Track::fingerprint, json::kOptional),
      json::field("local_path", &Track::local_path, json::kOptional),
      json::field("availability", &Track::availability, json::kOptional));
}

// The element label puts the index into messages, as in "track 0: ..."; `forgotten` has none, so a
// bad entry there is reported by its key alone.
constexpr auto json_fields(std::type_identity<Library>) {
  return json::fields<Library>("Library", {.keyed = true}, json::field("id", &Library::id),
                               json::field("name", &Library::name), json::field("root", &Library::root),
                               json::field("forgotten", &Library::forgotten, json::kOptional),
                               json::field("tracks", &Library::tracks, {.element_label = "track"}),
                               json::field("online", &Library::online));
}

Result<Track> Track::read(const Json& v) { return json::read_record<Track>(v); }

void append_json_string(std::string& out, std::string_view s) { json::append_string(out, s); }

Result<Library> Library::read(const Json& v) { return json::read_record<Library>(v); }

Result<std::optional<Track>> read_optional_track(const Json& v) {
  if (v.is_null()) return std::optional<Track>{};
  return std::optional<Track>(TRY(Track::read(v)));
}

namespace {

// Every element of an array read as a T; a failure names the element ("track 3: ...").
template <class T>
Result<std::vector<T>> read_each(const Json& v, std::string_view label) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    auto item = T::read(v[k]);
    // Stops at the first bad element, counted from 0, so a caller gets the full list or none of
    // it.
    if (!item) return fail(fmt::format("{} {}: {}", label, k, item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<std::vector<Track>> read_tracks(const Json& v) { return read_each<Track>(v, "track"); }

Result<std::vector<Library>> read_libraries(const Json& v) { return read_each<Library>(v, "library"); }

void append_json(std::string& out, const Track& t) { json::append_record(out, t); }

void append_json(std::string& out, const Library& l) { json::append_record(out, l); }

std::string to_json_text(const std::vector<Library>& libraries) {
  std::string out;
  // The exact size but for escapes: one allocation for a list of tens of megabytes.
  std::size_t size = 2;
  for (const Library& l : libraries) {
    // An empty library is 71 bytes, 72 with its comma, so 80 covers the keys and punctuation.
    size += 80 + l.id.size() + l.name.size() + l.root.size();
    // Two quotes and a comma for each entry.
    for (const std::string& f : l.forgotten) size += f.size() + 3;
    // Keys and punctuation of a track take 161 bytes, two 20-digit numbers 40 and the comma 1:
    // 202, within the 230. Escapes can still push the text past the estimate, and then the string
    // just grows.
    for (const Track& t : l.tracks)
      size += 230 + t.id.size() + t.title.size() + t.source.size() + t.file_name.size() + t.library_id.size() +
              t.relative_path.size() + t.fingerprint.size() + t.local_path.size() + t.availability.size();
  }
  out.reserve(size);
  out.push_back('[');
  for (std::size_t k = 0; k < libraries.size(); ++k) {
    if (k) out.push_back(',');
    append_json(out, libraries[k]);
  }
  out.push_back(']');
  return out;
}

std::string to_json_text(const Library& library) {
  std::string out;
  append_json(out, library);
  return out;
}

Json to_json(const Track& t) { return json::record_value(t); }

Json to_json(const Library& l) { return json::record_value(l); }

Json to_json(const std::vector<Library>& libraries) {
  Json j(Json::value_t::array);
  auto& a = j.get_ref<Json::array_t&>();
  a.reserve(libraries.size());
  for (const Library& l : libraries) a.push_back(to_json(l));
  return j;
}

namespace {

// The fast path of parse_libraries: the records straight from the text. Nothing on anything it
// does not read exactly as the parser and the record readers would; they then word the error.
std::optional<std::vector<Library>> stream_libraries(std::string_view text) {
  json_stream::Reader in(text);
  std::vector<Library> out;
  if (!in.begin_array()) return std::nullopt;
  bool first = true;
  while (in.next_element(first))
    if (!json::stream_record(in, out.emplace_back())) return std::nullopt;
  if (!in.at_end()) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<Library>> parse_libraries(std::string_view text) {
  // Damaged text is read twice, but its message comes from the tree path: for `[] x` the streamed
  // reader gives up at the end check and the parser names the position.
  if (auto fast = stream_libraries(text)) return std::move(*fast);
  const Json value = TRY(json::parse(text));
  return read_libraries(value);
}

Result<std::string> config_in(const std::string& app_data_dir) {
  const std::string folder = paths::join(app_data_dir, std::string(kFolder));
  // Reads come through here too, so asking for the list creates the folder, and failing to create
  // it fails the read.
  TRY(fs::make_dirs(folder));
  return paths::join(folder, std::string(kFileName));
}

Result<std::string> config(AppHandle& app) { return config_in(TRY(app.app_data_dir())); }

namespace {

struct CacheKey {
  std::string path;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const CacheKey&) const = default;
};
struct Cache {
  std::optional<CacheKey> key;
  std::shared_ptr<const std::vector<Library>> list;
};
// Holds a single entry: reading another path replaces it.
Guarded<Cache> CACHE;

// Clears just the key, which is enough to make the next lookup miss. Readers that already hold the
// shared pointer keep their list.
void drop_cache() { CACHE.lock_anyway()->key.reset(); }

}  // namespace

Result<std::vector<Library>> read_file(const std::string& path) {
  // No text means there is no list yet and reads as empty; a text that does not parse is an error,
  // so damage is not mistaken for an empty library.
  auto text = TRY(read_kept_list(path, kKept, [](std::string_view t) { return parse_libraries(t).has_value(); }));
  if (text) return parse_libraries(*text);
  return std::vector<Library>{};
}

Status write_file(const std::string& path, const std::vector<Library>& libraries) {
  const std::string bytes = to_json_text(libraries);
  // Whatever happens below, the parsed copy may no longer be the file's.
  drop_cache();
  TRY(replace_kept_list(path, kKept, bytes));
  // A reader may have cached the old list between the first drop and the replacement.
  drop_cache();
  return ok();
}

Result<std::vector<Library>> read(AppHandle& app) { return read_file(TRY(config(app))); }

Status write(AppHandle& app, const std::vector<Library>& libraries) {
  return write_file(TRY(config(app)), libraries);
}

Result<std::shared_ptr<const std::vector<Library>>> read_shared_file(const std::string& path) {
  // Taken before the file is read: if the file is replaced in between, the newer list is stored
  // under the older identity, and a lookup with the new identity misses and parses again.
  const fs::Stat st = TRY(fs::lstat(path));
  std::optional<CacheKey> key;
  if (st.exists && st.kind == fs::Kind::file)
    key = CacheKey{path, st.dev, st.ino, st.size, st.mtime_ns};
  // The key stays empty when the name is missing or is not a plain file, a symbolic link included;
  // such a list is read afresh on each call and not stored.
  if (key) {
    auto cache = CACHE.lock_anyway();
    if (cache->key == key) return cache->list;
  }
  auto list = std::make_shared<const std::vector<Library>>(TRY(read_file(path)));
  if (key) {
    // The lock is not held while parsing, so two readers may parse the same version at once; the
    // later store wins and both lists stay valid.
    auto cache = CACHE.lock_anyway();
    cache->key = key;
    cache->list = list;
  }
  return list;
}

Result<std::shared_ptr<const std::vector<Library>>> read_shared(AppHandle& app) {
  return read_shared_file(TRY(config(app)));
}

}  // namespace corvanta::music_library
