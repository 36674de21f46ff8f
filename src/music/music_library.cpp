#include "music/music_library.hpp"

#include <array>
#include <charconv>
#include <cerrno>

#include <fmt/format.h>

#include "music/kept_list_file.hpp"
#include "platform/fs.hpp"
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
constexpr KeptList kKept{kTmpName, kBakName, kFileLimit};

std::string keyed(std::string_view key, std::string_view message) {
  return fmt::format("key `{}`: {}", key, message);
}

const std::vector<std::string_view>& track_keys() {
  static const std::vector<std::string_view> keys{"id",        "title",         "source",      "file_name",
                                                  "library_id", "relative_path", "file_size",  "modified_ms",
                                                  "fingerprint", "local_path",   "availability"};
  return keys;
}

const std::vector<std::string_view>& library_keys() {
  static const std::vector<std::string_view> keys{"id", "name", "root", "forgotten", "tracks", "online"};
  return keys;
}

template <class T>
Status read_optional_key(const json::RecordReader& r, std::string_view key, T& out) {
  if (!r.has(key)) return ok();
  auto v = r.required<T>(key);
  if (!v) return fail(keyed(key, v.error()));
  out = std::move(*v);
  return ok();
}

template <class T>
Status read_required_key(const json::RecordReader& r, std::string_view key, T& out) {
  if (!r.has(key)) return fail(fmt::format("missing field `{}`", key));
  return read_optional_key(r, key, out);
}

// JSON string escaping as the compact writer does it: only what JSON requires.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

Result<Track> Track::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "Track", track_keys()));
  Track t;
  TRY(read_optional_key(r, "id", t.id));
  TRY(read_optional_key(r, "title", t.title));
  TRY(read_optional_key(r, "source", t.source));
  TRY(read_optional_key(r, "file_name", t.file_name));
  TRY(read_optional_key(r, "library_id", t.library_id));
  TRY(read_optional_key(r, "relative_path", t.relative_path));
  TRY(read_optional_key(r, "file_size", t.file_size));
  TRY(read_optional_key(r, "modified_ms", t.modified_ms));
  TRY(read_optional_key(r, "fingerprint", t.fingerprint));
  TRY(read_optional_key(r, "local_path", t.local_path));
  TRY(read_optional_key(r, "availability", t.availability));
  return t;
}

void append_json_string(std::string& out, std::string_view s) { append_string(out, s); }

Result<Library> Library::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "Library", library_keys()));
  Library l;
  TRY(read_required_key(r, "id", l.id));
  TRY(read_required_key(r, "name", l.name));
  TRY(read_required_key(r, "root", l.root));
  TRY(read_optional_key(r, "forgotten", l.forgotten));
  if (!r.has("tracks")) return fail("missing field `tracks`");
  const Json& tracks_value = *json::member(v, "tracks");
  if (!tracks_value.is_array()) return fail(keyed("tracks", json::invalid_type(tracks_value, "a sequence")));
  auto tracks = read_tracks(tracks_value);
  if (!tracks) return fail(std::move(tracks).error());
  l.tracks = std::move(*tracks);
  TRY(read_required_key(r, "online", l.online));
  return l;
}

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
    if (!item) return fail(fmt::format("{} {}: {}", label, k, item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<std::vector<Track>> read_tracks(const Json& v) { return read_each<Track>(v, "track"); }

Result<std::vector<Library>> read_libraries(const Json& v) { return read_each<Library>(v, "library"); }

void append_json(std::string& out, const Track& t) {
  out.push_back('{');
  append_key(out, "id", true);
  append_string(out, t.id);
  append_key(out, "title");
  append_string(out, t.title);
  append_key(out, "source");
  append_string(out, t.source);
  append_key(out, "file_name");
  append_string(out, t.file_name);
  append_key(out, "library_id");
  append_string(out, t.library_id);
  append_key(out, "relative_path");
  append_string(out, t.relative_path);
  append_key(out, "file_size");
  append_u64(out, t.file_size);
  append_key(out, "modified_ms");
  append_u64(out, t.modified_ms);
  append_key(out, "fingerprint");
  append_string(out, t.fingerprint);
  append_key(out, "local_path");
  append_string(out, t.local_path);
  append_key(out, "availability");
  append_string(out, t.availability);
  out.push_back('}');
}

void append_json(std::string& out, const Library& l) {
  out.push_back('{');
  append_key(out, "id", true);
  append_string(out, l.id);
  append_key(out, "name");
  append_string(out, l.name);
  append_key(out, "root");
  append_string(out, l.root);
  append_key(out, "forgotten");
  out.push_back('[');
  for (std::size_t k = 0; k < l.forgotten.size(); ++k) {
    if (k) out.push_back(',');
    append_string(out, l.forgotten[k]);
  }
  out.push_back(']');
  append_key(out, "tracks");
  out.push_back('[');
  for (std::size_t k = 0; k < l.tracks.size(); ++k) {
    if (k) out.push_back(',');
    append_json(out, l.tracks[k]);
  }
  out.push_back(']');
  append_key(out, "online");
  out.append(l.online ? "true" : "false");
  out.push_back('}');
}

std::string to_json_text(const std::vector<Library>& libraries) {
  std::string out;
  // The exact size but for escapes: one allocation for a list of tens of megabytes.
  std::size_t size = 2;
  for (const Library& l : libraries) {
    size += 80 + l.id.size() + l.name.size() + l.root.size();
    for (const std::string& f : l.forgotten) size += f.size() + 3;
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

Json to_json(const Track& t) {
  Json j(Json::value_t::object);
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(11);
  o.emplace_back("id", t.id);
  o.emplace_back("title", t.title);
  o.emplace_back("source", t.source);
  o.emplace_back("file_name", t.file_name);
  o.emplace_back("library_id", t.library_id);
  o.emplace_back("relative_path", t.relative_path);
  o.emplace_back("file_size", t.file_size);
  o.emplace_back("modified_ms", t.modified_ms);
  o.emplace_back("fingerprint", t.fingerprint);
  o.emplace_back("local_path", t.local_path);
  o.emplace_back("availability", t.availability);
  return j;
}

Json to_json(const Library& l) {
  Json tracks(Json::value_t::array);
  auto& a = tracks.get_ref<Json::array_t&>();
  a.reserve(l.tracks.size());
  for (const Track& t : l.tracks) a.push_back(to_json(t));
  Json j(Json::value_t::object);
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(6);
  o.emplace_back("id", l.id);
  o.emplace_back("name", l.name);
  o.emplace_back("root", l.root);
  o.emplace_back("forgotten", Json(l.forgotten));
  o.emplace_back("tracks", std::move(tracks));
  o.emplace_back("online", l.online);
  return j;
}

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
bool stream_text(json_stream::Reader& in, std::string& out, unsigned bit, unsigned& seen) {
  if (seen & bit) return false;  // a key twice
  seen |= bit;
  return in.read_string(out);
}

bool stream_track(json_stream::Reader& in, Track& t) {
  if (!in.begin_object()) return false;
  unsigned seen = 0;
  bool first = true;
  while (auto key = in.next_key(first)) {
    bool good = true;
    if (*key == "id") good = stream_text(in, t.id, 1u << 0, seen);
    else if (*key == "title") good = stream_text(in, t.title, 1u << 1, seen);
    else if (*key == "source") good = stream_text(in, t.source, 1u << 2, seen);
    else if (*key == "file_name") good = stream_text(in, t.file_name, 1u << 3, seen);
    else if (*key == "library_id") good = stream_text(in, t.library_id, 1u << 4, seen);
    else if (*key == "relative_path") good = stream_text(in, t.relative_path, 1u << 5, seen);
    else if (*key == "fingerprint") good = stream_text(in, t.fingerprint, 1u << 6, seen);
    else if (*key == "local_path") good = stream_text(in, t.local_path, 1u << 7, seen);
    else if (*key == "availability") good = stream_text(in, t.availability, 1u << 8, seen);
    else if (*key == "file_size" || *key == "modified_ms") {
      const unsigned bit = *key == "file_size" ? 1u << 9 : 1u << 10;
      good = !(seen & bit) && in.read_u64(bit == 1u << 9 ? t.file_size : t.modified_ms);
      seen |= bit;
    } else {
      good = in.skip_value();
    }
    if (!good) return false;
  }
  return !in.failed();
}

bool stream_library(json_stream::Reader& in, Library& l) {
  if (!in.begin_object()) return false;
  unsigned seen = 0;
  bool first = true;
  while (auto key = in.next_key(first)) {
    bool good = true;
    if (*key == "id") good = stream_text(in, l.id, 1u << 0, seen);
    else if (*key == "name") good = stream_text(in, l.name, 1u << 1, seen);
    else if (*key == "root") good = stream_text(in, l.root, 1u << 2, seen);
    else if (*key == "forgotten") {
      good = !(seen & (1u << 3)) && in.begin_array();
      seen |= 1u << 3;
      bool first_path = true;
      while (good && in.next_element(first_path)) good = in.read_string(l.forgotten.emplace_back());
    } else if (*key == "tracks") {
      good = !(seen & (1u << 4)) && in.begin_array();
      seen |= 1u << 4;
      bool first_track = true;
      while (good && in.next_element(first_track)) good = stream_track(in, l.tracks.emplace_back());
    } else if (*key == "online") {
      good = !(seen & (1u << 5)) && in.read_bool(l.online);
      seen |= 1u << 5;
    } else {
      good = in.skip_value();
    }
    if (!good || in.failed()) return false;
  }
  // Every key but `forgotten` is required.
  return !in.failed() && (seen | (1u << 3)) == 0x3Fu;
}

std::optional<std::vector<Library>> stream_libraries(std::string_view text) {
  json_stream::Reader in(text);
  std::vector<Library> out;
  if (!in.begin_array()) return std::nullopt;
  bool first = true;
  while (in.next_element(first))
    if (!stream_library(in, out.emplace_back())) return std::nullopt;
  if (!in.at_end()) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<Library>> parse_libraries(std::string_view text) {
  if (auto fast = stream_libraries(text)) return std::move(*fast);
  const Json value = TRY(json::parse(text));
  return read_libraries(value);
}

Result<std::string> config_in(const std::string& app_data_dir) {
  const std::string folder = paths::join(app_data_dir, std::string(kFolder));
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
Guarded<Cache> CACHE;

void drop_cache() { CACHE.lock_anyway()->key.reset(); }

}  // namespace

Result<std::vector<Library>> read_file(const std::string& path) {
  auto text = TRY(read_kept_list(path, kKept, [](std::string_view t) { return parse_libraries(t).has_value(); }));
  if (text) return parse_libraries(*text);
  return std::vector<Library>{};
}

Status write_file(const std::string& path, const std::vector<Library>& libraries) {
  const std::string bytes = to_json_text(libraries);
  // Whatever happens below, the parsed copy may no longer be the file's.
  drop_cache();
  TRY(replace_kept_list(path, kKept, bytes));
  drop_cache();
  return ok();
}

Result<std::vector<Library>> read(AppHandle& app) { return read_file(TRY(config(app))); }

Status write(AppHandle& app, const std::vector<Library>& libraries) {
  return write_file(TRY(config(app)), libraries);
}

Result<std::shared_ptr<const std::vector<Library>>> read_shared_file(const std::string& path) {
  const fs::Stat st = TRY(fs::lstat(path));
  std::optional<CacheKey> key;
  if (st.exists && st.kind == fs::Kind::file)
    key = CacheKey{path, st.dev, st.ino, st.size, st.mtime_ns};
  if (key) {
    auto cache = CACHE.lock_anyway();
    if (cache->key == key) return cache->list;
  }
  auto list = std::make_shared<const std::vector<Library>>(TRY(read_file(path)));
  if (key) {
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
