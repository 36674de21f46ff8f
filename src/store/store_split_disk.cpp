// Loading and querying a show-scoped entity of the partitioned layout.

#include "store/store_split_disk.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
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

bool is_candidate(const store_row::StoredRow& row, std::string_view field,
                  std::string_view value) {
  if (!row.is_object()) return false;
  auto member = row.member(field);
  if (!member || *member == "null") return false;
  if (member->front() == '"') return json_scan::string_value(*member) == value;
  return field != "id";
}

}  // namespace

bool operator==(const PartRows& a, const Json& b) {
  if (!b.is_array() || a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!json::equal(a.rows()[k]->tree(), b[k])) return false;
  return true;
}

IdIndex::Number IdIndex::find(std::string_view id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? kNone : it->second;
}

const Partition& IdIndex::at(std::string_view id) const {
  Number n = find(id);
  if (n == kNone) throw std::out_of_range("IdIndex::at");
  return keys_[n];
}

IdIndex::Number IdIndex::number(const Partition& key) {
  auto [it, inserted] = numbers_.try_emplace(key, static_cast<Number>(keys_.size()));
  if (inserted) keys_.push_back(key);
  return it->second;
}

IdIndex::Number IdIndex::number_of(const Partition& key) const {
  auto it = numbers_.find(key);
  return it == numbers_.end() ? kNone : it->second;
}

void IdIndex::set(std::string_view id, Number part) {
  auto it = ids_.find(id);
  if (it != ids_.end()) it->second = part;
  else ids_.emplace(std::string(id), part);
}

void IdIndex::erase(std::string_view id) {
  if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

Result<ValidatedRows> validate_parts(const std::string& root, std::string_view entity, Scope scope,
                                     const Manifest& manifest) {
  ValidatedRows out;
  out.index = std::make_shared<IdIndex>();
  std::vector<std::pair<IdIndex::Number, const PartRows*>> loaded;
  for (const Part& part : manifest.parts) {
    store_row::Rows rows = TRY(load_part_rows(root, entity, part));
    Partition key = part_key(entity, part);
    auto shared = std::make_shared<const PartRows>(std::move(rows));
    const PartRows* held = shared.get();
    auto [it, inserted] = out.parts.emplace(key, std::move(shared));
    if (!inserted) return fail("Duplicate partition in manifest.");
    loaded.emplace_back(out.index->number(key), held);
  }

  struct Slot {
    const store_row::Row* row;
    bool taken = false;
  };
  std::unordered_map<std::string_view, Slot> by_id;
  std::deque<std::string> spill;
  std::size_t count = 0;
  for (const auto& [key, rows] : out.parts) count += rows->size();
  by_id.reserve(count);
  out.index->reserve(count);
  // In partition order, as the parts are listed: the first duplicate met is the one refused.
  std::sort(loaded.begin(), loaded.end(), [&](const auto& a, const auto& b) {
    return out.index->key(a.first) < out.index->key(b.first);
  });
  for (const auto& [number, rows] : loaded) {
    for (const store_row::Row& row : rows->rows()) {
      std::string_view row_id = TRY(id(*row, spill));
      if (!by_id.emplace(row_id, Slot{&row}).second) return fail(std::string(kDuplicateId));
      out.index->set(row_id, number);
    }
  }
  if (manifest.order.size() != count) return fail("Partition manifest order count mismatch.");
  out.rows.reserve(count);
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
    for (const store_row::Row& row : rows->rows()) {
      Partition actual = TRY(store_split_scopes::partition(entity, scope, *row));
      if (actual != key) return fail("Manifest partitions disagree with row scopes.");
    }
  }
  return out;
}

Result<Validated> validate_manifest(const std::string& root, std::string_view entity, Scope scope,
                                    const Manifest& manifest) {
  ValidatedRows validated = TRY(validate_parts(root, entity, scope, manifest));
  return Validated{std::move(validated.parts), store_row::to_array(validated.rows)};
}

Status Disk::ensure_healthy() const {
  if (unconfirmed) return fail(std::string(kUnconfirmed));
  return ok();
}

Result<Disk::LoadedRows> Disk::load_rows(const std::string& root, std::string_view entity,
                                         Scope scope) {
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

  // Backups are read for the files they name; their ids are never needed.
  for (auto* b : {&disk.backup, &disk.backup_1})
    if (*b) {
      for (Part& part : (*b)->parts) std::vector<std::string>().swap(part.ids);
      std::vector<std::string>().swap((*b)->order);
    }

  ValidatedRows validated = TRY(validate_parts(root, entity, scope, disk.manifest));
  // From here on the rows and the shares hold the ids; the manifest keeps what names files.
  for (Part& part : disk.manifest.parts) {
    disk.shares.emplace(part_key(entity, part), share_bytes(part));
    std::vector<std::string>().swap(part.ids);
  }
  std::vector<std::string>().swap(disk.manifest.order);
  disk.ids_in_rows = true;
  disk.parts = std::move(validated.parts);
  disk.id_index = std::move(validated.index);
  disk.last_checkpoint_time = Clock::now();
  return LoadedRows{std::move(disk), std::move(validated.rows)};
}

Result<Disk::Loaded> Disk::load(const std::string& root, std::string_view entity, Scope scope) {
  LoadedRows loaded = TRY(load_rows(root, entity, scope));
  TRY(loaded.disk.hold_full_manifest());
  return Loaded{std::move(loaded.disk), store_row::to_array(loaded.rows)};
}

Result<Manifest> Disk::full_manifest() const {
  if (!ids_in_rows) return manifest;
  if (!manifest_cache.current_bytes) return empty_manifest(entity);
  Json rows = TRY(json::parse(*manifest_cache.current_bytes));
  return parse_manifest(rows, entity);
}

Status Disk::hold_full_manifest() {
  if (!ids_in_rows) return ok();
  manifest = TRY(full_manifest());
  ids_in_rows = false;
  return ok();
}

namespace {

// What both forms of the scoped query share: the parts to read, the candidates of each, their
// order. `Rows` is a JSON array (rows as the file has them) or stored rows.
template <class Rows, class LoadPart, class RowOf, class IdOf>
Result<Rows> read_candidates(const std::string& root, std::string_view entity, Scope scope,
                             std::string_view field, std::string_view value, const Rows& none,
                             LoadPart load, RowOf row_of, IdOf id_of) {
  if (!store_split_scopes::portable_component(entity) ||
      (field != "id" && field != "session_id" && field != "game_session_id") || value.empty())
    return fail(std::string(kInvalidScopedQuery));
  const std::string path = manifest_file(root, entity);
  fs::Stat st = TRY(fs::lstat(path));
  if (!st.exists) {
    if (TRY(contains_generation(root, entity))) return fail("Missing manifest for existing partitions.");
    fs::Stat index = TRY(fs::lstat(index_dir(root)));
    if (!index.exists) return none;
  }
  const Manifest manifest = TRY(read_manifest(path, entity));
  const bool by_show = field != "id" && is_own_show_field(scope, field);

  using Row = std::remove_cvref_t<decltype(*std::declval<Rows&>().begin())>;
  std::unordered_map<std::string, Row> kept;
  for (const Part& part : manifest.parts) {
    if (field == "id" && std::find(part.ids.begin(), part.ids.end(), value) == part.ids.end())
      continue;
    if (by_show && part.show_id && *part.show_id != value) continue;
    Rows rows = TRY(load(part));
    for (Row& row : rows) {
      if (!is_candidate(row_of(row), field, value)) continue;
      std::string row_id = TRY(id_of(row));
      if (!kept.emplace(std::move(row_id), std::move(row)).second)
        return fail("Duplicate scoped record.");
    }
  }
  Rows out = none;
  for (const std::string& row_id : manifest.order) {
    if (kept.empty()) break;
    auto it = kept.find(row_id);
    if (it == kept.end()) continue;
    out.push_back(std::move(it->second));
    kept.erase(it);
  }
  if (!kept.empty()) return fail("Scoped manifest omitted a record.");
  return out;
}

}  // namespace

Result<store_row::Rows> Disk::read_candidate_rows(const std::string& root,
                                                   std::string_view entity, Scope scope,
                                                   std::string_view field,
                                                   std::string_view value) {
  std::deque<std::string> spill;
  return read_candidates<store_row::Rows>(
      root, entity, scope, field, value, store_row::Rows(),
      [&](const Part& part) { return load_part_rows(root, entity, part); },
      [](const store_row::Row& row) -> const store_row::StoredRow& { return *row; },
      [&](const store_row::Row& row) -> Result<std::string> {
        return std::string(TRY(id(*row, spill)));
      });
}

Result<Json> Disk::read_candidates_from_disk(const std::string& root, std::string_view entity,
                                             Scope scope, std::string_view field,
                                             std::string_view value) {
  return read_candidates<Json>(
      root, entity, scope, field, value, Json::array(),
      [&](const Part& part) { return load_part(root, entity, part); },
      [](const Json& row) -> const Json& { return row; },
      [](const Json& row) { return id(row); });
}

}  // namespace corvanta::store_split_disk
