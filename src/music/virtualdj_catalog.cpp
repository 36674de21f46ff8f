#include "music/virtualdj_catalog.hpp"

#include <fmt/format.h>

#include "music/kept_list_file.hpp"
#include "music/music_library.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"

namespace corvanta::virtualdj {

Guarded<LockTag> LOCK;

namespace {

constexpr std::string_view kFolder = "virtualdj";
constexpr std::string_view kFileName = "catalog.json";
// 5000 lists of 20,000 tracks are far below this; the bound only keeps a link to an endless
// device from filling memory.
constexpr std::size_t kFileLimit = std::size_t{4} << 30;
constexpr music_library::KeptList kKept{"catalog.tmp", "catalog.bak", kFileLimit};

std::string keyed(std::string_view key, std::string_view message) {
  return fmt::format("key `{}`: {}", key, message);
}

Status read_text(const json::RecordReader& r, std::string_view key, std::string& out) {
  auto v = r.required<std::string>(key);
  if (!v) return fail(r.has(key) ? keyed(key, v.error()) : std::move(v).error());
  out = std::move(*v);
  return ok();
}

template <class T, class F>
Status read_array(const Json& v, const json::RecordReader& r, std::string_view key, std::vector<T>& out,
                  F element) {
  if (!r.has(key)) return fail(fmt::format("missing field `{}`", key));
  const Json& array = *json::member(v, key);
  if (!array.is_array()) return fail(keyed(key, json::invalid_type(array, "a sequence")));
  out.reserve(array.size());
  for (std::size_t k = 0; k < array.size(); ++k) {
    auto item = element(array[k]);
    if (!item) return fail(fmt::format("{} {}: {}", key, k, item.error()));
    out.push_back(std::move(*item));
  }
  return ok();
}

Result<VdjTrack> read_track(const Json& v) {
  auto r = TRY(json::RecordReader::open(
      v, "VdjTrack", {"id", "virtualdj_id", "title", "source", "file_name", "local_path", "availability"}));
  VdjTrack t;
  TRY(read_text(r, "id", t.id));
  TRY(read_text(r, "virtualdj_id", t.virtualdj_id));
  TRY(read_text(r, "title", t.title));
  TRY(read_text(r, "source", t.source));
  TRY(read_text(r, "file_name", t.file_name));
  TRY(read_text(r, "local_path", t.local_path));
  TRY(read_text(r, "availability", t.availability));
  return t;
}

Result<VdjList> read_list(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "VdjList", {"id", "name", "kind", "tracks", "warning"}));
  VdjList l;
  TRY(read_text(r, "id", l.id));
  TRY(read_text(r, "name", l.name));
  TRY(read_text(r, "kind", l.kind));
  TRY(read_array(v, r, "tracks", l.tracks, read_track));
  TRY(read_text(r, "warning", l.warning));
  return l;
}

Result<Catalog> read_catalog(const Json& v) {
  auto r = TRY(json::RecordReader::open(v, "Catalog", {"root", "lists", "warnings"}));
  Catalog c;
  TRY(read_text(r, "root", c.root));
  TRY(read_array(v, r, "lists", c.lists, read_list));
  TRY(read_array(v, r, "warnings", c.warnings, [](const Json& w) { return json::read<std::string>(w); }));
  return c;
}

Json track_json(const VdjTrack& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["virtualdj_id"] = t.virtualdj_id;
  j["title"] = t.title;
  j["source"] = t.source;
  j["file_name"] = t.file_name;
  j["local_path"] = t.local_path;
  j["availability"] = t.availability;
  return j;
}

Json catalog_json(const Catalog& c) {
  Json lists = Json::array();
  for (const VdjList& l : c.lists) {
    Json tracks = Json::array();
    for (const VdjTrack& t : l.tracks) tracks.push_back(track_json(t));
    Json list = Json::object();
    list["id"] = l.id;
    list["name"] = l.name;
    list["kind"] = l.kind;
    list["tracks"] = std::move(tracks);
    list["warning"] = l.warning;
    lists.push_back(std::move(list));
  }
  Json j = Json::object();
  j["root"] = c.root;
  j["lists"] = std::move(lists);
  j["warnings"] = c.warnings;
  return j;
}

}  // namespace

std::string key(std::string_view text) { return "vdj:" + hash::sha256_hex(text); }

std::string to_json_text(const Catalog& c) {
  // Written straight from the records: a catalogue of a million tracks is never built as a tree.
  using music_library::append_json_string;
  std::size_t size = 64 + c.root.size();
  for (const VdjList& l : c.lists) {
    size += 96 + l.id.size() + l.name.size() + l.kind.size() + l.warning.size();
    for (const VdjTrack& t : l.tracks)
      size += 128 + t.id.size() * 2 + t.title.size() + t.source.size() + t.file_name.size() + t.local_path.size() +
              t.availability.size();
  }
  for (const std::string& w : c.warnings) size += 4 + w.size();
  std::string out;
  out.reserve(size);
  out += R"({"root":)";
  append_json_string(out, c.root);
  out += R"(,"lists":[)";
  for (std::size_t k = 0; k < c.lists.size(); ++k) {
    const VdjList& l = c.lists[k];
    if (k) out += ',';
    out += R"({"id":)";
    append_json_string(out, l.id);
    out += R"(,"name":)";
    append_json_string(out, l.name);
    out += R"(,"kind":)";
    append_json_string(out, l.kind);
    out += R"(,"tracks":[)";
    for (std::size_t n = 0; n < l.tracks.size(); ++n) {
      const VdjTrack& t = l.tracks[n];
      if (n) out += ',';
      out += R"({"id":)";
      append_json_string(out, t.id);
      out += R"(,"virtualdj_id":)";
      append_json_string(out, t.virtualdj_id);
      out += R"(,"title":)";
      append_json_string(out, t.title);
      out += R"(,"source":)";
      append_json_string(out, t.source);
      out += R"(,"file_name":)";
      append_json_string(out, t.file_name);
      out += R"(,"local_path":)";
      append_json_string(out, t.local_path);
      out += R"(,"availability":)";
      append_json_string(out, t.availability);
      out += '}';
    }
    out += R"(],"warning":)";
    append_json_string(out, l.warning);
    out += '}';
  }
  out += R"(],"warnings":[)";
  for (std::size_t k = 0; k < c.warnings.size(); ++k) {
    if (k) out += ',';
    append_json_string(out, c.warnings[k]);
  }
  out += "]}";
  return out;
}

Json to_json(const Catalog& catalog) { return catalog_json(catalog); }

Result<Catalog> parse_catalog(std::string_view text) {
  const Json value = TRY(json::parse(text));
  return read_catalog(value);
}

Result<std::string> config(AppHandle& app) {
  const std::string folder = paths::join(TRY(app.app_data_dir()), kFolder);
  TRY(fs::make_dirs(folder));
  return paths::join(folder, kFileName);
}

Result<Catalog> read_file(const std::string& path) {
  auto text =
      TRY(music_library::read_kept_list(path, kKept, [](std::string_view t) { return parse_catalog(t).has_value(); }));
  if (!text) return Catalog{};
  return parse_catalog(*text);
}

Status write_file(const std::string& path, const Catalog& catalog) {
  return music_library::replace_kept_list(path, kKept, to_json_text(catalog));
}

Result<Catalog> read(AppHandle& app) { return read_file(TRY(config(app))); }

Status write(AppHandle& app, const Catalog& catalog) { return write_file(TRY(config(app)), catalog); }

}  // namespace corvanta::virtualdj
