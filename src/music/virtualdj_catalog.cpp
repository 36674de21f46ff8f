/*
 * Turns the VirtualDJ catalogue into JSON text and back, and keeps that text in one file under the
 * app data folder. The json_fields functions name the keys for both directions, so a member
 * missing from them is neither stored nor read. read and write find the path through config and
 * pass it to read_file and write_file, which leave replacement and recovery to music_library. None
 * of them takes LOCK: a caller that reads, changes and writes must hold it over the whole
 * sequence.
 */
#include "music/virtualdj_catalog.hpp"

#include "music/kept_list_file.hpp"
#include "music/music_library.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"

namespace corvanta::virtualdj {

// The lock stands for the file on disk, not for a value in memory, so what it guards is an empty
// tag.
Guarded<LockTag> LOCK;

namespace {

constexpr std::string_view kFolder = "virtualdj";
constexpr std::string_view kFileName = "catalog.json";
// 5000 lists of 20,000 tracks are far below this; the bound only keeps a link to an endless
// device from filling memory.
constexpr std::size_t kFileLimit = std::size_t{4} << 30;
constexpr music_library::KeptList kKept{"catalog.tmp", "catalog.bak", kFileLimit};

}  // namespace

// Every key is required; an error in a list's element names the list and the index.
constexpr auto json_fields(std::type_identity<VdjTrack>) {
  return json::fields<VdjTrack>("VdjTrack", {.keyed = true}, json::field("id", &VdjTrack::id),
                                json::field("virtualdj_id", &VdjTrack::virtualdj_id),
                                json::field("title", &VdjTrack::title), json::field("source", &VdjTrack::source),
                                json::field("file_name", &VdjTrack::file_name),
                                json::field("local_path", &VdjTrack::local_path),
                                json::field("availability", &VdjTrack::availability));
}

constexpr auto json_fields(std::type_identity<VdjList>) {
  return json::fields<VdjList>("VdjList", {.keyed = true}, json::field("id", &VdjList::id),
                               json::field("name", &VdjList::name), json::field("kind", &VdjList::kind),
                               json::field("tracks", &VdjList::tracks, {.element_label = "tracks"}),
                               json::field("warning", &VdjList::warning));
}

constexpr auto json_fields(std::type_identity<Catalog>) {
  return json::fields<Catalog>("Catalog", {.keyed = true}, json::field("root", &Catalog::root),
                               json::field("lists", &Catalog::lists, {.element_label = "lists"}),
                               json::field("warnings", &Catalog::warnings, {.element_label = "warnings"}));
}

std::string key(std::string_view text) { return "vdj:" + hash::sha256_hex(text); }

std::string to_json_text(const Catalog& c) {
  // Written straight from the records: a catalogue of a million tracks is never built as a tree.
  std::size_t size = 64 + c.root.size();
  for (const VdjList& l : c.lists) {
    size += 96 + l.id.size() + l.name.size() + l.kind.size() + l.warning.size();
    // The sum only sizes the reserve; a text with many escapes may outgrow it, and the string then
    // grows by itself. A track with empty texts takes 99 bytes of keys and punctuation plus a
    // comma, which 128 covers. The id is counted twice to stand for virtualdj_id.
    for (const VdjTrack& t : l.tracks)
      size += 128 + t.id.size() * 2 + t.title.size() + t.source.size() + t.file_name.size() + t.local_path.size() +
              t.availability.size();
  }
  for (const std::string& w : c.warnings) size += 4 + w.size();
  std::string out;
  out.reserve(size);
  json::append_record(out, c);
  return out;
}

Json to_json(const Catalog& catalog) { return json::record_value(catalog); }

Result<Catalog> parse_catalog(std::string_view text) {
  const Json value = TRY(json::parse(text));
  return json::read_record<Catalog>(value);
}

Result<std::string> config(AppHandle& app) {
  const std::string folder = paths::join(TRY(app.app_data_dir()), kFolder);
  TRY(fs::make_dirs(folder));
  return paths::join(folder, kFileName);
}

Result<Catalog> read_file(const std::string& path) {
  // The check gives only yes or no, so the text is parsed once more below for the records
  // themselves.
  auto text =
      TRY(music_library::read_kept_list(path, kKept, [](std::string_view t) { return parse_catalog(t).has_value(); }));
  // No text is the state before the first connect: the empty root then tells catalog() that there
  // is no folder to rescan.
  if (!text) return Catalog{};
  return parse_catalog(*text);
}

Status write_file(const std::string& path, const Catalog& catalog) {
  return music_library::replace_kept_list(path, kKept, to_json_text(catalog));
}

Result<Catalog> read(AppHandle& app) { return read_file(TRY(config(app))); }

Status write(AppHandle& app, const Catalog& catalog) { return write_file(TRY(config(app)), catalog); }

}  // namespace corvanta::virtualdj
