/*
 * Turns a partitioned entity's manifest into bytes and back, and finds and verifies the generation
 * files its parts name. Writing goes either through a JSON tree or through text pieces joined by
 * hand, and both must give the same compact text. Loading a manifest first tries an in-place scan
 * of that exact text and falls back to the tree reader, so the id lists it returns view the
 * caller's bytes or the result's own tree. A part is then loaded by building its path from checked
 * names, reading it, comparing its hash, and comparing its row ids with the manifest's in order.
 */
#include "store/store_split_manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_split_disk {

namespace {

constexpr std::string_view kBadPath = "Invalid partition manifest path.";
constexpr std::string_view kBadPartType = "Invalid partition file type.";
// Ends in a space because the path or system reason is appended to it.
constexpr std::string_view kMissingPartFile = "Missing partition file: ";

using paths::join;

// Fields are read in turn and the first one that fails ends the read, so no half-filled part is
// returned.
Result<Part> read_part(const Json& value) {
  auto reader = TRY(json::RecordReader::open(value, "Part", {"show_id", "generation", "sha256", "ids"}));
  Part part;
  part.show_id = TRY(reader.optional<std::string>("show_id"));
  part.generation = TRY(reader.required<std::string>("generation"));
  part.sha256 = TRY(reader.required<std::string>("sha256"));
  part.ids = TRY(reader.required<std::vector<std::string>>("ids"));
  return part;
}

// A global part is written with an explicit null, not by leaving show_id out, to match
// share_prefix and the text ManifestScan looks for.
Json part_json(const Part& part) {
  Json out = Json::object();
  out["show_id"] = part.show_id ? Json(*part.show_id) : Json(nullptr);
  out["generation"] = part.generation;
  out["sha256"] = part.sha256;
  out["ids"] = part.ids;
  return out;
}

// `E.` + any spelling of a UUID + `.json`: what a generation file of E may be called, including
// names this program would never write (upper case, braces), since any of them is a trace.
bool is_generation_name(std::string_view name, std::string_view entity) {
  constexpr std::string_view kSuffix = ".json";
  // Guards the index and the subtraction below, which would otherwise wrap. For the entity "abc"
  // the bound is 3 + 1 + 5 = 9, so "abc.json" (8) and "abc..json" (9) are turned away and at least
  // one character is left for the middle.
  if (name.size() <= entity.size() + 1 + kSuffix.size()) return false;
  if (!name.starts_with(entity) || name[entity.size()] != '.' || !name.ends_with(kSuffix))
    return false;
  // With "abc" and a 36-character UUID the name has 45 characters, and 45 - 3 - 1 - 5 = 36 are cut
  // out from offset 4.
  std::string_view middle =
      name.substr(entity.size() + 1, name.size() - entity.size() - 1 - kSuffix.size());
  return uuid::parse(middle).has_value();
}

// A folder that cannot be listed is an error and not a "no", so the caller cannot take it for an
// empty one.
Result<bool> folder_holds_generation(const std::string& dir, std::string_view entity) {
  for (const std::string& name : TRY(fs::list_dir(dir)))
    if (is_generation_name(name, entity)) return true;
  return false;
}

}  // namespace

Manifest empty_manifest(std::string_view entity) {
  Manifest m;
  m.entity = std::string(entity);
  return m;
}

std::string manifest_file(const std::string& root, std::string_view entity) {
  return join(join(root, "index"), std::string(entity) + ".json");
}

// The entity, show folder and generation are each checked before they are joined into a path, so
// text from a manifest cannot name a place outside the layout.
Result<std::string> file(const std::string& root, std::string_view entity, const Part& part) {
  if (!store_split_scopes::portable_component(entity)) return fail(std::string(kBadPath));
  std::optional<std::string> folder;
  if (part.show_id) {
    auto f = store_split_scopes::show_folder(*part.show_id);
    if (!f) return fail(std::string(kBadPath));
    folder = std::move(*f);
  }
  // Only the one spelling we write: any other would let two texts name the same generation.
  auto parsed = uuid::parse(part.generation);
  if (!parsed || parsed->str() != part.generation) return fail(std::string(kBadPath));
  std::string name = std::string(entity) + "." + part.generation + ".json";
  if (!folder) return join(join(root, "global"), name);
  return join(join(join(root, "shows"), *folder), name);
}

Partition part_key(std::string_view entity, const Part& part) {
  if (part.show_id) return Partition::show(*part.show_id, std::string(entity));
  return Partition::global(std::string(entity));
}

// In the order of Partition's members: the show (none first), then the entity.
std::strong_ordering compare_key(std::string_view entity, const Part& part, const Partition& key) {
  // An empty optional compares less than any held value, which puts the global part first. The
  // entity decides only between equal shows.
  if (auto c = part.show_id <=> key.show_id; c != 0) return c;
  return entity <=> std::string_view(key.entity);
}

Result<std::string> id(const Json& row) {
  if (!row.is_object()) return fail(std::string(kInvalidRowId));
  const Json* it = json::member(row, "id");
  // The order of the tests matters: the pointer is checked before it is followed, and the type
  // before the value is taken as a string.
  if (!it || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fail(std::string(kInvalidRowId));
  return it->get<std::string>();
}

Result<std::string_view> id(const store_row::StoredRow& row, std::deque<std::string>& spill) {
  if (auto rid = row.id()) return *rid;
  // An id of white space only is still an id here; it is rare enough to be copied.
  if (!row.is_object()) return fail(std::string(kInvalidRowId));
  std::optional<std::string> text = row.string_id();
  if (!text || text->empty()) return fail(std::string(kInvalidRowId));
  // Adding at the end of a deque leaves its earlier elements in place, so views already handed out
  // stay valid. A vector could move its strings when it grows. The spill must outlive the views.
  return std::string_view(spill.emplace_back(std::move(*text)));
}

// Printable ASCII without quotes or backslashes is copied between quotes; any other text goes
// through the JSON writer for its escapes. ManifestScan::string accepts the same plain characters,
// so the two tests should change together.
void append_json_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += json::compact(Json(std::string(s)));
    return;
  }
  out.push_back('"');
  out += s;
  out.push_back('"');
}

// Member order and spacing are fixed by hand here and must stay equal to what manifest_bytes
// writes. With the default id and version and the entity "abc" this gives
// [{"id":"manifest","version":2,"entity":"abc","parts":[
std::string manifest_head(const Manifest& manifest) {
  std::string out = "[{\"id\":";
  append_json_string(out, manifest.id);
  out += ",\"version\":" + std::to_string(manifest.version) + ",\"entity\":";
  append_json_string(out, manifest.entity);
  out += ",\"parts\":[";
  return out;
}

std::string share_bytes(const Part& part) {
  std::vector<std::string_view> ids(part.ids.begin(), part.ids.end());
  return share_bytes(part, ids);
}

std::string share_prefix(const Part& part) {
  std::string out = "{\"show_id\":";
  if (part.show_id) append_json_string(out, *part.show_id);
  else out += "null";
  out += ",\"generation\":";
  append_json_string(out, part.generation);
  out += ",\"sha256\":";
  append_json_string(out, part.sha256);
  out += ",\"ids\":[";
  return out;
}

std::string share_bytes(const Part& part, const std::vector<std::string_view>& ids) {
  std::string prefix = share_prefix(part);
  // The 2 is for the closing "]}" and the 3 for each id's quotes and comma. The ids a and bc count
  // 4 + 5 = 9 where 8 are used, as the last has no comma. Escapes can need more, and then the
  // string simply grows.
  std::size_t size = prefix.size() + 2;
  for (std::string_view id : ids) size += id.size() + 3;
  std::string out;
  out.reserve(size);
  out += prefix;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k) out.push_back(',');
    append_json_string(out, ids[k]);
  }
  out += "]}";
  return out;
}

// If this text stopped matching ManifestScan, manifests would still load, but each through the
// slower tree reader.
std::string manifest_bytes(const Manifest& manifest) {
  Json object = Json::object();
  object["id"] = manifest.id;
  object["version"] = manifest.version;
  object["entity"] = manifest.entity;
  Json parts = Json::array();
  for (const Part& part : manifest.parts) parts.push_back(part_json(part));
  object["parts"] = std::move(parts);
  object["order"] = manifest.order;
  Json rows = Json::array();
  rows.push_back(std::move(object));
  return json::compact(rows);
}

Result<Manifest> parse_manifest(const Json& rows, std::string_view entity) {
  if (!rows.is_array() || rows.size() != 1) return fail("Invalid partition manifest record count.");
  const Json& row = rows[0];
  auto reader =
      TRY(json::RecordReader::open(row, "Manifest", {"id", "version", "entity", "parts", "order"}));
  Manifest m;
  m.id = TRY(reader.required<std::string>("id"));
  m.version = TRY(reader.required<std::uint32_t>("version"));
  m.entity = TRY(reader.required<std::string>("entity"));
  auto parts = TRY(reader.required<std::vector<Json>>("parts"));
  for (const Json& p : parts) m.parts.push_back(TRY(read_part(p)));
  m.order = TRY(reader.required<std::vector<std::string>>("order"));
  // Checked after the members are read, so a missing or mistyped member is reported first. A
  // manifest of another entity put at this path is refused here.
  if (m.id != "manifest" || m.version != 2 || m.entity != entity)
    return fail("Wrong partition manifest identity.");
  return m;
}

Result<Manifest> read_manifest(const std::string& path, std::string_view entity) {
  Json rows = TRY(store_files::read_kept(path, kManifestLimit));
  // No rows can mean no file or a file holding an empty array. Only the first is an empty
  // manifest; the second goes on to parse_manifest, which refuses its record count.
  if (rows.empty()) {
    fs::Stat st = TRY(fs::lstat(path));
    if (!st.exists) return empty_manifest(entity);
  }
  return parse_manifest(rows, entity);
}

Result<Json> load_part(const std::string& root, std::string_view entity, const Part& part) {
  const std::string path = TRY(file(root, entity, part));
  auto st = fs::lstat(path);
  if (!st) return fail(std::string(kMissingPartFile) + st.error());
  // The look itself succeeded and only reported absence, so the usual "no such file" reason is
  // supplied by hand.
  if (!st->exists) return fail(std::string(kMissingPartFile) + fs::errno_message(path, ENOENT));
  if (st->kind != fs::Kind::file) return fail(std::string(kBadPartType));
  // Opened without following a final link, so a link swapped in after the look above is refused
  // too. A part holds a show's rows and may be large: no bound but the memory it needs.
  auto read = fs::read_kept(path, {.max_bytes = std::numeric_limits<std::size_t>::max() - 1,
                                   .follow_final_link = false});
  if (!read) {
    // The path was a regular file a moment ago, so it changed in between; the user gets the same
    // sentence as for a wrong type found at the first look.
    if (read.error() == fs::not_regular(path))
      return fail(std::string(kBadPartType));
    return fail(std::move(read).error());
  }
  const std::string bytes = std::move(*read);
  // The hash covers the raw bytes and is compared before parsing, so damaged content is reported
  // as a mismatch and not as a syntax error.
  if (hash::sha256_hex(bytes) != part.sha256) return fail(std::string(kChecksumMismatch));
  Json value = TRY(json::parse(bytes));
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> ids;
  ids.reserve(value.size());
  for (const Json& row : value) ids.push_back(TRY(id(row)));
  // Count and order both matter: rows a, b do not satisfy a manifest that lists b, a.
  if (ids != part.ids) return fail(std::string(kIdsDisagree));
  return value;
}

Result<store_row::Rows> load_part_rows(const std::string& root, std::string_view entity,
                                       const Part& part) {
  // The list points into part.ids without copying, which holds because the part outlives this
  // call.
  return load_part_rows(root, entity, part, IdList(part.ids));
}

Result<store_row::Rows> load_part_rows(const std::string& root, std::string_view entity,
                                       const Part& part, const IdList& expected) {
  const std::string path = TRY(file(root, entity, part));
  auto st = fs::lstat(path);
  if (!st) return fail(std::string(kMissingPartFile) + st.error());
  if (!st->exists) return fail(std::string(kMissingPartFile) + fs::errno_message(path, ENOENT));
  if (st->kind != fs::Kind::file) return fail(std::string(kBadPartType));
  auto read = fs::read_kept(path, {.max_bytes = std::numeric_limits<std::size_t>::max() - 1,
                                   .follow_final_link = false});
  if (!read) {
    if (read.error() == fs::not_regular(path)) return fail(std::string(kBadPartType));
    return fail(std::move(read).error());
  }
  // The rows view the part's bytes, which they keep.
  const auto bytes = std::make_shared<const std::string>(std::move(*read));
  if (hash::sha256_hex(*bytes) != part.sha256) return fail(std::string(kChecksumMismatch));
  store_row::Rows rows;
  if (auto split = store_row::rows_of_text(bytes)) {
    rows = std::move(*split);
  } else {
    // The scanner refused it: the parser words why.
    Json value = TRY(json::parse(*bytes));
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    // Reached when the parser accepts what the scanner turned down; these rows come from the tree
    // and not from the scanner's split of the text.
    rows = store_row::to_rows(std::move(value));
  }
  // The ids are views into the rows and this spill, so neither may be changed or dropped before
  // the comparison below.
  std::deque<std::string> spill;
  std::vector<std::string_view> ids;
  ids.reserve(rows.size());
  for (const store_row::Row& row : rows) ids.push_back(TRY(id(*row, spill)));
  if (!(expected == ids)) return fail(std::string(kIdsDisagree));
  return rows;
}

bool IdList::operator==(const std::vector<std::string_view>& ids) const {
  // Must come first: a longer list would index past the end of ids, and a shorter one would return
  // true without seeing the extra rows.
  if (ids.size() != count_) return false;
  std::size_t k = 0;
  return each([&](std::string_view id) { return ids[k++] == id; });
}

namespace {

// A reader of the manifest exactly as manifest_bytes writes it (compact, members in their order,
// strings of printable ASCII without escapes) that builds no tree and copies no id. Anything else
// it leaves to the JSON reader, which then gives the same manifest or its refusal.
class ManifestScan {
 public:
  explicit ManifestScan(std::string_view text) : text_(text) {}

  std::optional<ManifestIds> run(std::string_view entity) {
    ManifestIds out;
    out.manifest = empty_manifest(entity);
    std::optional<std::string_view> e;
    // The id and version are part of the matched text, so any other value ends the scan and the
    // tree reader words the refusal.
    if (!literal("[{\"id\":\"manifest\",\"version\":2,\"entity\":") || !(e = string()) ||
        *e != entity || !literal(",\"parts\":["))
      return std::nullopt;
    // An empty list closes at once. Otherwise a part must follow each comma, so a trailing comma
    // ends the scan.
    if (!literal("]")) {
      do {
        if (!part(out)) return std::nullopt;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    std::optional<IdList> order;
    // Bytes after the closing bracket, even a newline, also leave the text to the JSON reader.
    if (!literal(",\"order\":") || !(order = list()) || !literal("}]") || at_ != text_.size())
      return std::nullopt;
    out.order = *order;
    return out;
  }

 private:
  bool literal(std::string_view word) {
    // A mismatch leaves at_ where it was, which lets callers try one form, such as null or a
    // closing bracket, and then another.
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }

  std::optional<std::string_view> string() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t from = ++at_;
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      // The length uses at_ before it steps past the closing quote. For "ab" at offset 0, from is
      // 1, the quote is at 3, the view has 2 characters and at_ becomes 4.
      if (c == '"') return text_.substr(from, at_++ - from);
      if (c < 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<IdList> list() {
    if (!literal("[")) return std::nullopt;
    const std::size_t from = at_;
    std::size_t count = 0;
    if (!literal("]")) {
      do {
        if (!string()) return std::nullopt;
        ++count;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    // Leaves out both brackets, as IdList::each expects. For ["a","b"] at offset 0, from is 1 and
    // at_ ends at 9, giving 7 characters and a count of 2; an empty list gives no text and 0.
    return IdList(text_.substr(from, at_ - 1 - from), count);
  }

  bool part(ManifestIds& out) {
    Part p;
    std::optional<std::string_view> show, generation, sha256;
    std::optional<IdList> ids;
    const std::size_t from = at_;
    if (!literal("{\"show_id\":")) return false;
    if (!literal("null")) {
      if (!(show = string())) return false;
      p.show_id = std::string(*show);
    }
    if (!literal(",\"generation\":") || !(generation = string()) || !literal(",\"sha256\":") ||
        !(sha256 = string()) || !literal(",\"ids\":") || !(ids = list()) || !literal("}"))
      return false;
    p.generation = std::string(*generation);
    p.sha256 = std::string(*sha256);
    // The part goes in without its ids. The three vectors grow together, so one index finds a
    // part, its ids and its span.
    out.manifest.parts.push_back(std::move(p));
    out.part_ids.push_back(*ids);
    // Stored as offset and length, from the opening brace through the closing one, without the
    // comma between parts.
    out.share_spans.emplace_back(from, at_ - from);
    return true;
  }

  std::string_view text_;
  // Moves only past matched bytes, so it never exceeds the text's size and substr(at_) stays valid
  // at the end.
  std::size_t at_ = 0;
};

}  // namespace

Result<ManifestIds> read_manifest_ids(std::string_view bytes, const std::string& path,
                                      std::string_view entity) {
  if (auto scanned = ManifestScan(bytes).run(entity)) return std::move(*scanned);
  Json rows = TRY(store_files::parse(bytes, path));
  ManifestIds out;
  // Stored in the result before the lists are made, since they point at its strings. Moving the
  // result keeps those strings in place, but the lists in a copy would still point into the
  // original. On this route share_spans stays empty.
  out.tree_read = TRY(parse_manifest(rows, entity));
  out.manifest = empty_manifest(entity);
  for (const Part& part : out.tree_read->parts) {
    out.manifest.parts.push_back(Part{part.show_id, part.generation, part.sha256, {}});
    out.part_ids.emplace_back(part.ids);
  }
  out.order = IdList(out.tree_read->order);
  return out;
}

// Searches the global folder, then each folder under shows whatever its name, and stops at the
// first match. A failed look or listing is returned as an error.
Result<bool> contains_generation(const std::string& root, std::string_view entity) {
  const std::string global = join(root, "global");
  fs::Stat g = TRY(fs::stat(global));
  if (g.exists && g.kind == fs::Kind::dir && TRY(folder_holds_generation(global, entity)))
    return true;
  const std::string shows = join(root, "shows");
  fs::Stat s = TRY(fs::stat(shows));
  if (!s.exists) return false;
  for (const std::string& name : TRY(fs::list_dir(shows))) {
    const std::string dir = join(shows, name);
    fs::Stat d = TRY(fs::stat(dir));
    // Plain files among the shows are passed over, as is an entry that vanished after the listing.
    if (d.exists && d.kind == fs::Kind::dir && TRY(folder_holds_generation(dir, entity)))
      return true;
  }
  return false;
}

}  // namespace corvanta::store_split_disk
