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
// safe because nothing could restore from it anyway. Only the files it names are kept.
std::optional<Manifest> backup_of(std::string_view bytes, const std::string& path,
                                  std::string_view entity) {
  auto read = read_manifest_ids(bytes, path, entity);
  if (!read) return std::nullopt;
  return std::move(read->manifest);
}

std::optional<Manifest> read_backup(const std::string& path, std::string_view entity) {
  auto bytes = store_files::read_kept_optional(path, kManifestLimit);
  if (!bytes) return std::nullopt;
  if (*bytes) return backup_of(**bytes, path, entity);
  Result<Manifest> m = read_manifest(path, entity);  // missing: as the manifest reader judges it
  if (!m) return std::nullopt;
  for (Part& part : m->parts) std::vector<std::string>().swap(part.ids);
  std::vector<std::string>().swap(m->order);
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

namespace {

constexpr std::uint32_t kEmptySlot = 0;
constexpr std::uint32_t kRemovedSlot = 0xFFFFFFFF;  // never a position plus one

std::size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
std::uint8_t tag_of(std::size_t hash) { return static_cast<std::uint8_t>(hash >> 56); }

}  // namespace

// What id(row, spill) reads, so that the index and the checks agree on every row.
IdIndex::Key IdIndex::key_of(const store_row::StoredRow& row, std::string& scratch) {
  if (auto rid = row.id()) return rid;
  if (!row.is_object()) return std::nullopt;
  std::optional<std::string> text = row.string_id();
  if (!text || text->empty()) return std::nullopt;
  scratch = std::move(*text);
  return std::string_view(scratch);
}

const IdIndex::Run& IdIndex::run_of(std::uint32_t position) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), position,
                                [](std::uint32_t p, const Run& r) { return p < r.base; });
  return *std::prev(after);
}

const store_row::Row& IdIndex::row(std::uint32_t position) const {
  const Run& run = run_of(position);
  return run.rows->rows()[position - run.base];
}

const store_row::StoredRow& IdIndex::row_at(std::uint32_t position) const { return *row(position); }

IdIndex::Key IdIndex::key_at(std::uint32_t position, std::string& scratch) const {
  return key_of(row_at(position), scratch);
}

std::size_t IdIndex::probe(std::string_view id, std::size_t hash, std::size_t* free) const {
  const std::size_t mask = table_.size() - 1;
  const std::uint8_t tag = tag_of(hash);
  std::string scratch;
  if (free) *free = table_.size();
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = table_[i];
    if (slot == kEmptySlot) {
      if (free && *free == table_.size()) *free = i;
      return i;
    }
    if (slot == kRemovedSlot) {
      if (free && *free == table_.size()) *free = i;
      continue;
    }
    if (tags_[i] == tag && key_at(slot - 1, scratch) == id) return i;
  }
}

bool IdIndex::insert(std::string_view id, std::uint32_t position) {
  const std::size_t hash = hash_of(id);
  std::size_t free = 0;
  std::size_t i = probe(id, hash, &free);
  const bool fresh = table_[i] == kEmptySlot;
  if (fresh) {
    i = free;
    if (table_[i] == kRemovedSlot) --removed_;
    ++used_;
  }
  table_[i] = position + 1;
  tags_[i] = tag_of(hash);
  return fresh;
}

// A removed slot is marked, not emptied, so that no other slot moves (and no id is read again);
// the marks go when the table is next built.
void IdIndex::erase_slot(std::size_t i) {
  table_[i] = kRemovedSlot;
  tags_[i] = 0;
  --used_;
  ++removed_;
}

void IdIndex::grow(std::size_t slots) {
  std::vector<std::uint32_t> old = std::move(table_);
  table_.assign(slots, kEmptySlot);
  tags_.assign(slots, 0);
  removed_ = 0;
  const std::size_t mask = slots - 1;
  std::string scratch;
  for (std::uint32_t slot : old) {
    if (slot == kEmptySlot || slot == kRemovedSlot) continue;
    const std::size_t hash = hash_of(*key_at(slot - 1, scratch));
    std::size_t i = hash & mask;
    while (table_[i] != kEmptySlot) i = (i + 1) & mask;
    table_[i] = slot;
    tags_[i] = tag_of(hash);
  }
}

void IdIndex::reserve(std::size_t ids) {
  std::size_t wanted = 16;
  while (wanted * 7 < (ids + 1) * 8) wanted *= 2;
  // Removed slots count against the room until the table is built again.
  if (wanted > table_.size()) grow(wanted);
  else if ((ids + removed_ + 1) * 8 > table_.size() * 7) grow(table_.size());
}

// Runs are taken from one counter, so a long life of commits runs out of positions: the parts
// are then given runs from the start again and every id placed anew.
void IdIndex::rebase() {
  std::uint64_t base = 0;
  for (Run& run : runs_) {
    bases_[run.part] = run.base = static_cast<std::uint32_t>(base);
    base += run.rows->size();
  }
  next_base_ = base;
  std::vector<std::uint32_t>().swap(table_);
  std::vector<std::uint8_t>().swap(tags_);
  used_ = 0;
  removed_ = 0;
  std::string scratch;
  reserve(base);
  for (const Run& run : runs_) {
    const store_row::Rows& rows = run.rows->rows();
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (Key id = key_of(*rows[k], scratch))
        (void)insert(*id, run.base + static_cast<std::uint32_t>(k));
  }
}

std::uint32_t IdIndex::position(std::string_view id) const {
  if (table_.empty()) return kNone;
  const std::uint32_t slot = table_[probe(id, hash_of(id))];
  return slot == kEmptySlot ? kNone : slot - 1;
}

IdIndex::Number IdIndex::find(std::string_view id) const {
  const std::uint32_t at = position(id);
  return at == kNone ? kNone : run_of(at).part;
}

const Partition& IdIndex::at(std::string_view id) const {
  Number n = find(id);
  if (n == kNone) throw std::out_of_range("IdIndex::at");
  return keys_[n];
}

IdIndex::Number IdIndex::number(const Partition& key) {
  auto [it, inserted] = numbers_.try_emplace(key, static_cast<Number>(keys_.size()));
  if (inserted) {
    keys_.push_back(key);
    rows_.emplace_back();
    bases_.push_back(0);
  }
  return it->second;
}

IdIndex::Number IdIndex::number_of(const Partition& key) const {
  auto it = numbers_.find(key);
  return it == numbers_.end() ? kNone : it->second;
}

void IdIndex::erase_rows(const PartRows& rows, std::uint32_t base, const std::vector<bool>* kept) {
  std::string scratch;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (kept && (*kept)[k]) continue;
    Key id = key_of(*rows.rows()[k], scratch);
    if (!id) continue;
    const std::size_t i = probe(*id, hash_of(*id));
    // Another part's row may have taken the id over since.
    if (table_[i] == kEmptySlot || table_[i] - 1 != base + k) continue;
    erase_slot(i);
  }
}

// Gives part n's new rows a run and their ids its positions. A slot that held the id of one of
// the part's old rows (`old`, whose run is still there) is taken over in place and that row
// marked in `kept`, so that rows keeping their ids cost one look-up each.
bool IdIndex::add_rows(Number n, std::shared_ptr<const PartRows> rows, const PartRows* old,
                       std::vector<bool>* kept) {
  const std::size_t count = rows->size();
  const std::uint32_t old_base = bases_[n];
  rows_[n] = std::move(rows);
  bases_[n] = static_cast<std::uint32_t>(next_base_);
  runs_.push_back({bases_[n], n, rows_[n].get()});
  next_base_ += count;
  reserve(used_ + count);
  bool fresh = true;
  std::string scratch;
  const store_row::Rows& held = rows_[n]->rows();
  for (std::size_t k = 0; k < count; ++k) {
    Key id = key_of(*held[k], scratch);
    if (!id) continue;
    const std::uint32_t position = bases_[n] + static_cast<std::uint32_t>(k);
    if (old) {
      const std::size_t i = probe(*id, hash_of(*id));
      const std::uint32_t slot = table_[i];
      if (slot != kEmptySlot && slot - 1 >= old_base && slot - 1 - old_base < old->size()) {
        (*kept)[slot - 1 - old_base] = true;
        table_[i] = position + 1;
        continue;
      }
    }
    fresh = insert(*id, position) && fresh;
  }
  return fresh;
}

bool IdIndex::assign(Number n, std::shared_ptr<const PartRows> rows,
                     const PartRows* same_ids_as) {
  if (rows && same_ids_as && rows_[n].get() == same_ids_as && rows->size() == same_ids_as->size() &&
      !rows->empty()) {
    for (Run& run : runs_)
      if (run.part == n) run.rows = rows.get();
    rows_[n] = std::move(rows);
    return true;
  }
  std::shared_ptr<const PartRows> old = std::move(rows_[n]);
  if (old && old->empty()) old.reset();
  const std::uint32_t old_base = bases_[n];
  auto drop_old = [&](const std::vector<bool>* kept) {
    if (!old) return;
    erase_rows(*old, old_base, kept);
    std::erase_if(runs_, [&](const Run& r) { return r.part == n && r.base == old_base; });
    old.reset();
  };
  if (!rows || rows->empty()) {
    drop_old(nullptr);
    return true;
  }
  const std::size_t count = rows->size();
  if (next_base_ + count > positions_) {
    // Out of positions: the old rows leave first, then every part gets a run from the start.
    drop_old(nullptr);
    rebase();
    if (next_base_ + count > positions_) throw std::length_error("IdIndex: too many rows");
  }
  std::vector<bool> kept(old ? old->size() : 0);
  const bool fresh = add_rows(n, std::move(rows), old.get(), &kept);
  drop_old(&kept);
  return fresh;
}

Result<ValidatedRows> validate_parts(const std::string& root, std::string_view entity, Scope scope,
                                     const Manifest& manifest) {
  std::vector<IdList> part_ids;
  part_ids.reserve(manifest.parts.size());
  for (const Part& part : manifest.parts) part_ids.emplace_back(part.ids);
  return validate_lists(root, entity, scope, manifest.parts, part_ids, IdList(manifest.order));
}

Result<ValidatedRows> validate_lists(const std::string& root, std::string_view entity, Scope scope,
                                     const std::vector<Part>& manifest_parts,
                                     const std::vector<IdList>& part_ids, const IdList& order) {
  ValidatedRows out;
  out.index = std::make_shared<IdIndex>();
  std::vector<std::pair<IdIndex::Number, SharedRows>> loaded;
  for (std::size_t k = 0; k < manifest_parts.size(); ++k) {
    const Part& part = manifest_parts[k];
    store_row::Rows rows = TRY(load_part_rows(root, entity, part, part_ids[k]));
    Partition key = part_key(entity, part);
    auto shared = std::make_shared<const PartRows>(std::move(rows));
    auto [it, inserted] = out.parts.emplace(key, shared);
    if (!inserted) return fail("Duplicate partition in manifest.");
    loaded.emplace_back(out.index->number(key), std::move(shared));
  }

  std::size_t count = 0;
  for (const auto& [key, rows] : out.parts) count += rows->size();
  out.index->reserve(count);
  // In partition order, as the parts are listed: the first duplicate met is the one refused. Each
  // part's rows were checked against its ids, so every row has one (as id() reads it).
  std::sort(loaded.begin(), loaded.end(), [&](const auto& a, const auto& b) {
    return out.index->key(a.first) < out.index->key(b.first);
  });
  for (auto& [number, rows] : loaded)
    if (!out.index->assign(number, std::move(rows))) return fail(std::string(kDuplicateId));
  if (order.size() != count) return fail("Partition manifest order count mismatch.");
  // The fresh index placed the rows at 0 .. count-1.
  std::vector<bool> taken(count);
  out.rows.reserve(count);
  const bool named_once = order.each([&](std::string_view row_id) {
    const std::uint32_t at = out.index->position(row_id);
    if (at == IdIndex::kNone || taken[at]) return false;
    taken[at] = true;
    out.rows.push_back(out.index->row(at));
    return true;
  });
  if (!named_once) return fail("Partition manifest contains duplicate or unknown ID.");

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
  disk.manifest_cache =
      TRY(store_files::read_cached(path, {.kept_limit = kManifestLimit, .parse_rows = false}));
  // A backup that is not the manifest itself is read back when the next checkpoint needs it; the
  // bytes read_cached just read of it tell the files it names.
  store_files::SharedBytes bak = disk.manifest_cache.checkpoint_bytes;
  store_files::release_checkpoint(disk.manifest_cache);
  ManifestIds read;
  if (disk.manifest_cache.current_bytes)
    read = TRY(read_manifest_ids(*disk.manifest_cache.current_bytes, path, entity));
  else
    read.manifest = empty_manifest(entity);
  disk.manifest = std::move(read.manifest);

  disk.backup = bak ? backup_of(*bak, path + ".bak", entity) : read_backup(path + ".bak", entity);
  bak.reset();
  disk.backup_1 = read_backup(path + ".bak.1", entity);
  for (const auto* b : {&disk.backup, &disk.backup_1})
    if (*b)
      for (const Part& part : (*b)->parts) disk.protected_generations.insert(part.generation);

  ValidatedRows validated =
      TRY(validate_lists(root, entity, scope, disk.manifest.parts, read.part_ids, read.order));
  // From here on the rows and the shares hold the ids; the manifest keeps what names files.
  disk.hold_shares(read);
  disk.ids_in_rows = true;
  disk.parts = std::move(validated.parts);
  disk.id_index = std::move(validated.index);
  disk.last_checkpoint_time = Clock::now();
  return LoadedRows{std::move(disk), std::move(validated.rows)};
}

void Disk::hold_shares(const ManifestIds& read) {
  shares.clear();
  shares.reserve(manifest.parts.size());
  if (read.tree_read) {
    for (const Part& part : read.tree_read->parts)
      shares.emplace_back(part_key(entity, part), Share::whole(share_bytes(part)));
    return;
  }
  // Read in place: each entry is where the scan found it.
  for (std::size_t k = 0; k < manifest.parts.size(); ++k)
    shares.emplace_back(part_key(entity, manifest.parts[k]),
                        Share{manifest_cache.current_bytes, read.share_spans[k].first,
                              read.share_spans[k].second});
}

std::size_t Disk::part_at(const Partition& key) const {
  for (std::size_t k = 0; k < manifest.parts.size(); ++k)
    if (compare_key(entity, manifest.parts[k], key) == 0) return k;
  return manifest.parts.size();
}

std::string_view Disk::share_at(std::size_t k, std::string& scratch) const {
  if (shares.size() == manifest.parts.size()) return shares[k].second.view();
  scratch = share_bytes(manifest.parts[k]);
  return scratch;
}

void Disk::point_shares() {
  shares.clear();
  shares.reserve(manifest.parts.size());
  const std::string_view bytes =
      manifest_cache.current_bytes ? std::string_view(*manifest_cache.current_bytes) : "";
  // In the bytes this program writes, the entries follow the head one after another.
  const std::string head = manifest_head(manifest);
  std::size_t at = bytes.starts_with(head) ? head.size() : std::string_view::npos;
  for (const Part& part : manifest.parts) {
    std::string share = share_bytes(part);
    if (at < bytes.size() && bytes.substr(at).starts_with(share)) {
      shares.emplace_back(part_key(entity, part),
                          Share{manifest_cache.current_bytes, at, share.size()});
      at += share.size() + 1;
    } else {
      at = std::string_view::npos;
      shares.emplace_back(part_key(entity, part), Share::whole(std::move(share)));
    }
  }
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
