/*
 * Turns the JSON of a transfer request into typed records and refuses what does not fit before any
 * file is touched. Prepare::read hands each item to Source::read, which hands a library track to
 * read_strict_track, and each level puts its place in front of the error, as in "items 3:
 * libraryTrack: missing field `id`". Ids are not judged while reading: check_ids is a separate
 * pass over the whole list, and prepare makes it before it creates the staging folder.
 */
#include "transfer/desktop_transfer_request.hpp"

#include <set>

#include <fmt/format.h>

namespace corvanta::desktop_transfer {
namespace {

const std::vector<std::string_view>& source_keys() {
  static const std::vector<std::string_view> keys{
      "id",     "sourceKey",  "title", "name", "kind",      "game",     "folder",      "role",   "status",
      "reason", "references", "path",  "url",  "subfolder", "filename", "libraryTrack", "content"};
  return keys;
}

// Used twice: to open the record and as the list of required fields, so a key added here becomes
// mandatory in each track of a request.
const std::vector<std::string_view>& track_keys() {
  static const std::vector<std::string_view> keys{"id",        "title",       "source",      "file_name",
                                                  "library_id", "relative_path", "file_size", "modified_ms",
                                                  "fingerprint", "local_path",  "availability"};
  return keys;
}

// A field's failure names the field, as the argument reader's messages do.
template <class T>
Status optional_into(const json::RecordReader& r, std::string_view key, T& out) {
  // The outer result tells a bad value from a good one, the inner optional an absent field from a
  // present one. An absent field leaves `out` at its default.
  auto v = r.optional<T>(key);
  if (!v) return fail(fmt::format("{}: {}", key, v.error()));
  if (*v) out = std::move(**v);
  return ok();
}

}  // namespace

Result<music_library::Track> read_strict_track(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Track"));
  auto r = TRY(json::RecordReader::open(v, "Track", track_keys()));
  // The first absent key in list order is the one named.
  for (std::string_view key : track_keys())
    if (!r.has(key)) return fail(fmt::format("missing field `{}`", key));
  return music_library::Track::read(v);
}

Result<Source> Source::read(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Source"));
  auto r = TRY(json::RecordReader::open(v, "Source", source_keys()));
  Source s;
  TRY(optional_into(r, "id", s.id));
  TRY(optional_into(r, "sourceKey", s.source_key));
  TRY(optional_into(r, "title", s.title));
  TRY(optional_into(r, "name", s.name));
  TRY(optional_into(r, "kind", s.kind));
  TRY(optional_into(r, "game", s.game));
  TRY(optional_into(r, "folder", s.folder));
  TRY(optional_into(r, "role", s.role));
  TRY(optional_into(r, "status", s.status));
  TRY(optional_into(r, "reason", s.reason));
  TRY(optional_into(r, "references", s.references));
  TRY(optional_into(r, "path", s.path));
  TRY(optional_into(r, "url", s.url));
  TRY(optional_into(r, "subfolder", s.subfolder));
  TRY(optional_into(r, "filename", s.filename));
  if (const Json* track = json::member(v, "libraryTrack"); track && !track->is_null()) {
    auto t = read_strict_track(*track);
    if (!t) return fail(fmt::format("libraryTrack: {}", t.error()));
    s.library_track = std::move(*t);
  }
  // A null counts as no content, so resolve_item goes on to the other routes. Canonical form
  // orders the keys: {"b":1,"a":2} is staged as {"a":2,"b":1}.
  if (const Json* content = json::member(v, "content"); content && !content->is_null())
    s.content = json::canonical(*content);
  return s;
}

Result<Prepare> Prepare::read(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Prepare"));
  auto r = TRY(json::RecordReader::open(v, "Prepare", {"scope", "items", "scanManaged", "games"}));
  Prepare p;
  p.scope = TRY(r.required<std::string>("scope"));
  if (!r.has("items")) return fail("missing field `items`");
  const Json& items = *json::member(v, "items");
  if (!items.is_array()) return fail(fmt::format("items: {}", json::invalid_type(items, "a sequence")));
  for (std::size_t k = 0; k < items.size(); ++k) {
    auto item = Source::read(items[k]);
    if (!item) return fail(fmt::format("items {}: {}", k, item.error()));
    p.items.push_back(std::move(*item));
  }
  p.scan_managed = TRY(r.required<bool>("scanManaged"));
  p.games = TRY(r.required<std::vector<std::string>>("games"));
  return p;
}

// Ids become staging file names such as "<id>.json", so dots and slashes must not pass. The length
// is counted in bytes.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_') return false;
  }
  return true;
}

// Ids must also be unique, as they key the table of approved files. The set holds views into
// `items`, which outlives it.
Status check_ids(const std::vector<Source>& items) {
  std::set<std::string_view> seen;
  for (const Source& item : items)
    if (!valid_id(item.id) || !seen.insert(item.id).second) return fail(std::string(kInvalidIds));
  return ok();
}

}  // namespace corvanta::desktop_transfer
