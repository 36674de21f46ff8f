// Loading and querying a show-scoped entity of the partitioned layout.

#include "store/store_split_disk.hpp"

#include <utility>

#include "platform/fs.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_split_disk {

namespace {

constexpr std::string_view kUnconfirmed =
    "Partition commit could not be confirmed; close and reopen before using this entity.";

std::string index_dir(const std::string& root) {
  std::string out = root;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + "index";
}

// A backup that cannot be read is no backup: its generations are then not protected, which is
// safe because nothing could restore from it anyway.
std::optional<Manifest> read_backup(const std::string& path, std::string_view entity) {
  auto m = read_manifest(path, entity);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Whether the query's field is the one that decides which show part a row lives in.
bool is_own_show_field(Scope scope, std::string_view field) {
  switch (scope) {
    case Scope::BySession:
      return field == "session_id";
    case Scope::ByBoth:
      return field == "session_id" || field == "game_session_id";
    default:
      return field == "game_session_id";
  }
}

bool is_candidate(const Json& row, std::string_view field, std::string_view value) {
  if (!row.is_object()) return false;
  auto it = row.find(std::string(field));
  if (it == row.end() || it->is_null()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == value;
  // A show field of another type cannot be placed in a show; the caller decides what it means.
  return field != "id";
}

}  // namespace

Result<Validated> validate_manifest(const std::string& root, std::string_view entity, Scope scope,
                                    const Manifest& manifest) {
  Validated out;
  for (const Part& part : manifest.parts) {
    Json rows = TRY(load_part(root, entity, part));
    auto [it, inserted] =
        out.parts.emplace(part_key(entity, part), std::make_shared<const Json>(std::move(rows)));
    if (!inserted) return fail("Duplicate partition in manifest.");
  }

  struct Slot {
    const Json* row;
    bool taken = false;
  };
  std::unordered_map<std::string, Slot> by_id;
  std::size_t count = 0;
  for (const auto& [key, rows] : out.parts) {
    for (const Json& row : *rows) {
      std::string row_id = TRY(id(row));
      if (!by_id.emplace(std::move(row_id), Slot{&row}).second)
        return fail(std::string(kDuplicateId));
      ++count;
    }
  }
  if (manifest.order.size() != count) return fail("Partition manifest order count mismatch.");
  for (const std::string& row_id : manifest.order) {
    auto it = by_id.find(row_id);
    if (it == by_id.end() || it->second.taken)
      return fail("Partition manifest contains duplicate or unknown ID.");
    it->second.taken = true;
    out.rows.push_back(*it->second.row);
  }

  // The global part may hold rows naming a show without a GameSession record, so only show
  // parts are checked against the scope.
  for (const auto& [key, rows] : out.parts) {
    if (key.is_global()) continue;
    for (const Json& row : *rows) {
      Partition actual = TRY(store_split_scopes::partition(entity, scope, row));
      if (actual != key) return fail("Manifest partitions disagree with row scopes.");
    }
  }
  return out;
}

Status Disk::ensure_healthy() const {
  if (unconfirmed) return fail(std::string(kUnconfirmed));
  return ok();
}

Result<Disk::Loaded> Disk::load(const std::string& root, std::string_view entity, Scope scope) {
  if (!store_split_scopes::portable_component(entity)) return fail(std::string(kInvalidEntity));
  TRY(fs::make_dirs(index_dir(root)));
  const std::string path = manifest_file(root, entity);
  auto st = fs::lstat(path);
  if (!st || !st->exists) {
    if (TRY(contains_generation(root, entity)))
      return fail("Missing manifest for existing partition generations.");
  }

  Disk disk;
  disk.root = root;
  disk.entity = std::string(entity);
  disk.scope = scope;
  disk.manifest_cache = TRY(store_files::read_cached(path, {.kept_limit = kManifestLimit}));
  if (disk.manifest_cache.current_bytes)
    disk.manifest = TRY(parse_manifest(disk.manifest_cache.rows, entity));
  else
    disk.manifest = empty_manifest(entity);
  disk.manifest_cache.rows = Json::array();

  disk.backup = read_backup(path + ".bak", entity);
  disk.backup_1 = read_backup(path + ".bak.1", entity);
  for (const auto* b : {&disk.backup, &disk.backup_1})
    if (*b)
      for (const Part& part : (*b)->parts) disk.protected_generations.insert(part.generation);

  Validated validated = TRY(validate_manifest(root, entity, scope, disk.manifest));
  auto index = std::make_shared<IdIndex>();
  for (const Part& part : disk.manifest.parts) {
    Partition key = part_key(entity, part);
    for (const std::string& row_id : part.ids) index->insert_or_assign(row_id, key);
  }
  disk.parts = std::move(validated.parts);
  disk.id_index = std::move(index);
  disk.last_checkpoint_time = Clock::now();
  return Loaded{std::move(disk), std::move(validated.rows)};
}

Result<Json> Disk::read_candidates_from_disk(const std::string& root, std::string_view entity,
                                             Scope scope, std::string_view field,
                                             std::string_view value) {
  if (!store_split_scopes::portable_component(entity) ||
      (field != "id" && field != "session_id" && field != "game_session_id") || value.empty())
    return fail(std::string(kInvalidScopedQuery));
  const std::string path = manifest_file(root, entity);
  fs::Stat st = TRY(fs::lstat(path));
  if (!st.exists) {
    if (TRY(contains_generation(root, entity))) return fail("Missing manifest for existing partitions.");
    fs::Stat index = TRY(fs::lstat(index_dir(root)));
    if (!index.exists) return Json::array();
  }
  const Manifest manifest = TRY(read_manifest(path, entity));
  const bool by_show = field != "id" && is_own_show_field(scope, field);

  std::unordered_map<std::string, Json> kept;
  for (const Part& part : manifest.parts) {
    if (field == "id") {
      bool listed = false;
      for (const std::string& row_id : part.ids) listed = listed || row_id == value;
      if (!listed) continue;
    }
    if (by_show && part.show_id && *part.show_id != value) continue;
    Json rows = TRY(load_part(root, entity, part));
    for (Json& row : rows) {
      if (!is_candidate(row, field, value)) continue;
      std::string row_id = TRY(id(row));
      if (!kept.emplace(std::move(row_id), std::move(row)).second)
        return fail("Duplicate scoped record.");
    }
  }
  Json out = Json::array();
  for (const std::string& row_id : manifest.order) {
    auto it = kept.find(row_id);
    if (it == kept.end()) continue;
    out.push_back(std::move(it->second));
    kept.erase(it);
  }
  if (!kept.empty()) return fail("Scoped manifest omitted a record.");
  return out;
}

}  // namespace corvanta::store_split_disk
