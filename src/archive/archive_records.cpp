#include "archive/archive_records.hpp"

#include <limits>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;

// show.json holds a whole show; the bound only keeps a link to a device from exhausting memory.
constexpr std::size_t kArchiveFileLimit = std::size_t{1} << 32;

constexpr std::string_view kDeletedLabel = "deleted-local-show";

template <class Value>
Result<Value> read_required(const json::RecordReader& reader, std::string_view key) {
  return reader.required<Value>(key);
}

bool same_rows(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !json::equal(ia->second, ib->second)) return false;
  }
  return true;
}

bool same_archive(const Archive& a, const Archive& b) {
  return a.version == b.version && a.show_id == b.show_id && same_rows(a.records, b.records);
}

}  // namespace

Json to_json(const Intent& intent) {
  Json out = Json::object();
  out["version"] = intent.version;
  out["id"] = intent.id;
  out["rollback"] = intent.rollback;
  if (intent.recovery) out["recovery"] = *intent.recovery;
  out["layout"] = intent.layout;
  out["restoring"] = intent.restoring;
  if (intent.restore_from) out["restore_from"] = *intent.restore_from;
  out["before"] = intent.before;
  out["after"] = intent.after;
  out["archive"] = intent.archive;
  return out;
}

Json to_json(const GroupShow& show) {
  Json out = Json::object();
  out["id"] = show.id;
  out["show_id"] = show.show_id;
  out["archive"] = show.archive;
  return out;
}

Json to_json(const GroupIntent& intent) {
  Json out = Json::object();
  out["bulk"] = intent.bulk;
  out["id"] = intent.id;
  out["rollback"] = intent.rollback;
  out["recovery"] = intent.recovery;
  out["layout"] = intent.layout;
  out["before"] = intent.before;
  out["after"] = intent.after;
  Json archives = Json::array();
  for (const GroupShow& show : intent.archives) archives.push_back(to_json(show));
  out["archives"] = std::move(archives);
  return out;
}

Result<Intent> read_intent(const Json& value) {
  auto r = TRY(json::RecordReader::open(
      value, "Intent",
      {"version", "id", "rollback", "recovery", "layout", "restoring", "restore_from", "before",
       "after", "archive"},
      {.deny_unknown = true}));
  Intent out;
  out.version = TRY(r.required<std::uint32_t>("version"));
  out.id = TRY(r.required<std::string>("id"));
  out.rollback = TRY(r.required<std::string>("rollback"));
  out.recovery = TRY(r.optional<std::string>("recovery"));
  out.layout = TRY(r.required<std::string>("layout"));
  out.restoring = TRY(r.required<bool>("restoring"));
  out.restore_from = TRY(r.optional<std::string>("restore_from"));
  out.before = TRY(r.required<std::string>("before"));
  out.after = TRY(r.required<std::string>("after"));
  out.archive = TRY(r.required<std::string>("archive"));
  return out;
}

Result<GroupShow> read_group_show(const Json& value) {
  auto r = TRY(json::RecordReader::open(value, "GroupShow", {"id", "show_id", "archive"},
                                        {.deny_unknown = true}));
  GroupShow out;
  out.id = TRY(r.required<std::string>("id"));
  out.show_id = TRY(r.required<std::string>("show_id"));
  out.archive = TRY(r.required<std::string>("archive"));
  return out;
}

Result<GroupIntent> read_group_intent(const Json& value) {
  auto r = TRY(json::RecordReader::open(
      value, "GroupIntent",
      {"bulk", "id", "rollback", "recovery", "layout", "before", "after", "archives"},
      {.deny_unknown = true}));
  GroupIntent out;
  out.bulk = TRY(r.required<std::uint32_t>("bulk"));
  out.id = TRY(r.required<std::string>("id"));
  out.rollback = TRY(r.required<std::string>("rollback"));
  out.recovery = TRY(r.required<std::string>("recovery"));
  out.layout = TRY(r.required<std::string>("layout"));
  out.before = TRY(r.required<std::string>("before"));
  out.after = TRY(r.required<std::string>("after"));
  Json archives = TRY(r.required<Json>("archives"));
  if (!archives.is_array()) return fail(json::invalid_type(archives, "a sequence"));
  for (const Json& show : archives) out.archives.push_back(TRY(read_group_show(show)));
  return out;
}

bool supported(const Intent& intent) {
  switch (intent.version) {
    case 1:
      return !intent.recovery && intent.restoring == intent.restore_from.has_value();
    case 2:
      return intent.recovery && intent.restoring == intent.restore_from.has_value();
    case 3:
      return intent.recovery && !intent.restoring && !intent.restore_from;
    default:
      return false;
  }
}

Result<std::string> canonical(std::string_view text) {
  auto parsed = uuid::parse(text);
  if (!parsed || parsed->str() != text) return fail(std::string(kInvalidId));
  return std::string(text);
}

Result<std::string> folder(const std::string& data_dir, std::string_view id) {
  TRY(canonical(id));
  return join(data_dir, std::string(kArchivePrefix) + std::string(id));
}

Status real_directory(const std::string& path) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != fs::Kind::dir) return fail(std::string(kRedirectedDir));
  return ok();
}

Result<Json> read_value(const std::string& path) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != fs::Kind::file) return fail(std::string(kNotRegularFile));
  auto bytes = fs::read_kept(path, {.max_bytes = kArchiveFileLimit});
  if (!bytes) {
    // Swapped for a link or a special file after the look above. A regular file over the bound
    // keeps the reader's own text ("<path>: File too large"): it is regular, only too large.
    if (bytes.error() == fs::not_regular(path)) return fail(std::string(kNotRegularFile));
    return fail(std::move(bytes).error());
  }
  return json::parse(*bytes);
}

Result<Intent> read_intent_file(const std::string& path) {
  return read_intent(TRY(read_value(path)));
}

Result<Archive> read_archive_file(const std::string& path) {
  return store_show_archive::read_archive(TRY(read_value(path)));
}

Status write(const std::string& path, const Intent& intent) {
  return store_files::install(path, json::compact(to_json(intent)));
}

Status write(const std::string& path, const GroupIntent& intent) {
  return store_files::install(path, json::compact(to_json(intent)));
}

Status write(const std::string& path, const Archive& archive) {
  return store_files::install(path, store_show_archive::serialise(archive));
}

Result<std::optional<Intent>> restored_receipt(const std::string& archive_dir) {
  std::string path = join(archive_dir, kRestoredFile);
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return std::optional<Intent>{};
  if (st.kind != fs::Kind::file) return fail(std::string(kInvalidRestored));
  return std::optional<Intent>(TRY(read_intent_file(path)));
}

std::string hash(const Intent& intent) { return json::canonical_hash(to_json(intent)); }

std::string hash(const Json& value) { return json::free_form_hash(value); }

std::string hash(const TableSet& tables) {
  json::CompactHasher hasher;
  hasher.raw("{");
  bool first = true;
  for (const auto& [entity, rows] : tables) {
    if (!first) hasher.raw(",");
    first = false;
    hasher.value(Json(entity));
    hasher.raw(":");
    if (!rows.is_array()) {
      hasher.canonical_value(rows);
      continue;
    }
    hasher.raw("[");
    bool first_row = true;
    for (const Json& row : rows) {
      if (!first_row) hasher.raw(",");
      first_row = false;
      hasher.canonical_value(row);
    }
    hasher.raw("]");
  }
  hasher.raw("}");
  return hasher.finish();
}

std::string archive_hash(const Archive& archive, bool deleted) {
  if (!deleted) return store_show_archive::fingerprint(archive);
  json::CompactHasher hasher;
  hasher.raw("[");
  hasher.value(Json(std::string(kDeletedLabel)));
  hasher.raw(",");
  store_show_archive::hash_into(archive, hasher);
  hasher.raw("]");
  return hasher.finish();
}

bool same_receipt(const std::optional<Intent>& a, const std::optional<Intent>& b) {
  return a && b && hash(*a) == hash(*b);
}

Status guard_session(const Json& row) {
  std::string id = TRY(store_split_plan::row_id(row));
  const Status protected_show = fail(std::string(kProtected));
  if (id.size() == 7 && text::iequals_ascii(id, "starter")) return protected_show;
  if (const Json* flag = json::member(row, "starter_protected");
      flag && !(flag->is_boolean() && !flag->get<bool>())) {
    return protected_show;
  }
  if (const Json* role = json::member(row, "starter_role");
      role && role->is_string() && !role->get_ref<const std::string&>().empty()) {
    return protected_show;
  }
  if (const Json* kind = json::member(row, "session_kind");
      kind && kind->is_string() && kind->get_ref<const std::string&>() == "freeplay") {
    return protected_show;
  }
  for (std::string_view key : {"title", "name", "show_code"}) {
    const Json* field = json::member(row, key);
    if (!field || !field->is_string()) continue;
    std::string_view trimmed = text::trim_white_space(field->get_ref<const std::string&>());
    if (trimmed.size() == 7 && text::iequals_ascii(trimmed, "starter")) return protected_show;
  }
  return ok();
}

Status guard(const Archive& archive, const ScopeTable& scopes) {
  TRY(store_show_archive::verify_archive(archive, scopes));
  // verify_archive has proved the GameSession table holds exactly the show's own row.
  return guard_session(archive.records.at("GameSession").at(0));
}

Result<TableSet> target(const TableSet& tables, const ScopeTable& scopes, const Archive& archive,
                        bool restoring) {
  TRY(guard(archive, scopes));
  if (!restoring) {
    auto prepared = TRY(store_show_archive::prepare_archive(tables, scopes, archive.show_id));
    if (!same_archive(prepared.archive, archive)) return fail(std::string(kShowChanged));
    return std::move(prepared.remaining);
  }
  TableSet merged = TRY(store_show_archive::prepare_restore(tables, scopes, archive));
  auto again = TRY(store_show_archive::prepare_archive(merged, scopes, archive.show_id));
  if (!same_archive(again.archive, archive) || !same_rows(again.remaining, tables)) {
    return fail(std::string(kOwnershipChange));
  }
  return merged;
}

}  // namespace corvanta::archive_transaction
