// The partitioned commit: new generation files for the changed parts, then the manifest in one
// atomic replacement, then the deletion of generation files nothing names any more.
//
// Failpoints (crash tests end the process at each):
//   disk.commit.empty_manifest   the first manifest of the entity is installed, not yet backed up
//   disk.commit.locked           the manifest's lock is held, nothing of this commit written
//   disk.commit.part_written     after each new generation file (with its folder) is flushed
//   disk.commit.parts_written    every new generation file is durable, the old manifest in place
//   store.install.*              inside the manifest's durable install
//   disk.commit.manifest_installed  the new manifest is in place and flushed
//   disk.prune.before_unlink     before each deletion of a superseded generation file
//   disk.commit.pruned           every deletion done, the lock still held

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_row.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_plan.hpp"

namespace corvanta::store_split_disk {

namespace {

constexpr std::string_view kChanged = "Partition manifest changed; reopen store before saving.";

bool same_rows(const LoadedParts& loaded, const Partition& key, const Json& rows) {
  auto it = loaded.find(key);
  if (it == loaded.end()) return false;
  return *it->second == rows;
}

// Rows the same records as a part holds: the same stored rows, or rows with the same bytes.
bool same_rows(const LoadedParts& loaded, const Partition& key, const store_row::Rows& rows) {
  auto it = loaded.find(key);
  if (it == loaded.end()) return false;
  const store_row::Rows& old = it->second->rows();
  if (old.size() != rows.size()) return false;
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (old[k] != rows[k] && old[k]->bytes() != rows[k]->bytes()) return false;
  return true;
}

using paths::join;

}  // namespace

IdIndex& Disk::writable_index() {
  if (id_index.use_count() != 1) id_index = std::make_shared<IdIndex>(*id_index);
  // Every index is made as a mutable object; only this Disk holds this one now.
  return const_cast<IdIndex&>(*id_index);
}

Result<bool> Disk::manifest_on_disk_is_ours(const std::string& path) const {
  Manifest on_disk = TRY(read_manifest(path, entity));
  return on_disk == TRY(full_manifest());
}

Status Disk::commit(const Json& rows) {
  // An unconfirmed Disk no longer knows which manifest is on disk; say so rather than "changed".
  TRY(ensure_healthy());
  const std::string path = manifest_file(root, entity);
  if (!TRY(manifest_on_disk_is_ours(path))) return fail(std::string(kChanged));
  TRY(hold_full_manifest());

  store_split_plan::TableSet tables;
  tables.emplace(entity, rows);
  store_split_scopes::ScopeTable scope_table;
  scope_table.emplace(entity, scope);
  const std::string global = join(root, "global");
  fs::Stat g = TRY(fs::stat(global));
  // With the shows present, rows naming a show without a GameSession record stay global.
  if (g.exists && g.kind == fs::Kind::dir && entity != "GameSession") {
    tables.emplace("GameSession", TRY(store_files::read(join(global, "GameSession.json"))));
    scope_table.emplace("GameSession", Scope::Global);
  }
  store_split_plan::Plan plan = TRY(store_split_plan::plan(tables, scope_table));
  if (entity != "GameSession") plan.erase(Partition::global("GameSession"));

  ChangedParts changed;
  std::set<Partition> removed;
  for (auto& [key, new_rows] : plan)
    if (!same_rows(parts, key, new_rows)) changed.emplace(key, std::move(new_rows));
  for (const auto& [key, old_rows] : parts)
    if (!plan.contains(key)) removed.insert(key);
  TRY(ensure_healthy());
  return commit_planned(TRY(plan_commit(rows, std::move(changed), removed)), true);
}

Status Disk::commit_touched(const Json& rows, const std::set<std::string>& touched,
                            const std::set<std::string>& known) {
  TRY(ensure_healthy());
  if (!rows.is_array()) return fail(std::string(kInvalidRowId));
  return commit_touched(store_row::to_rows(rows), touched, known);
}

Status Disk::commit_touched(const store_row::Rows& rows, const std::set<std::string>& touched,
                            const std::set<std::string>& known) {
  TRY(ensure_healthy());
  TRY(commit_planned(TRY(plan_touched(rows, touched, known)), false));
  known_shows = known;
  return ok();
}

std::uint32_t id_hash(std::string_view id) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

namespace {

// The ids a commit was told changed, asked of every row: a few are compared directly.
class TouchedIds {
 public:
  explicit TouchedIds(const std::set<std::string>& touched) {
    for (const std::string& t : touched) {
      views_.push_back(t);
      hashes_.push_back(id_hash(t));
    }
    if (views_.size() > 8) {
      set_.insert(views_.begin(), views_.end());
      hash_set_.insert(hashes_.begin(), hashes_.end());
    }
  }
  bool contains(std::string_view id) const {
    if (views_.size() > 8) return set_.contains(id);
    for (std::string_view t : views_)
      if (t == id) return true;
    return false;
  }
  // Whether an id with this hash may be touched.
  bool may_contain(std::uint32_t hash) const {
    if (views_.size() > 8) return hash_set_.contains(hash);
    for (std::uint32_t h : hashes_)
      if (h == hash) return true;
    return false;
  }
  const std::vector<std::string_view>& all() const { return views_; }

 private:
  std::vector<std::string_view> views_;
  std::vector<std::uint32_t> hashes_;
  std::unordered_set<std::string_view> set_;
  std::unordered_set<std::uint32_t> hash_set_;
};

}  // namespace

Result<CommitPlan> Disk::plan_touched(const store_row::Rows& rows,
                                      const std::set<std::string>& touched,
                                      const std::set<std::string>& known) const {
  const bool all_touched = !known_shows || *known_shows != known;
  const IdIndex& index = *id_index;
  const std::size_t n = rows.size();
  CommitPlan plan;
  CommitPlan::Assembled& as = plan.assembled.emplace();
  static const std::set<std::string> kNoIds;
  const TouchedIds touched_ids(all_touched ? kNoIds : touched);

  // The parts a touched row left or joins; every other part keeps its rows.
  std::set<Partition> in_scope;
  std::vector<char> number_in_scope(index.parts(), 0);
  if (all_touched) {
    for (const auto& [key, old_rows] : parts) in_scope.insert(key);
    number_in_scope.assign(index.parts(), 1);
  } else {
    for (std::string_view row_id : touched_ids.all())
      if (IdIndex::Number p = index.find(row_id); p != IdIndex::kNone) {
        in_scope.insert(index.key(p));
        number_in_scope[p] = 1;
      }
  }

  // Each row: the one the last commit placed at the cursor (the same object, so the same id and
  // part), or one read and, when touched, placed anew. An id is read only where it is needed.
  std::vector<std::string_view> ids(n);
  std::vector<RowPlacement>& next = as.placements;
  next.resize(n);
  struct Placed {
    std::size_t row;
    std::uint32_t slot;  // into as.index_parts
  };
  std::vector<Placed> placed;
  std::map<Partition, std::uint32_t> slots;
  static const std::vector<RowPlacement> kNoPlacements;
  const std::vector<RowPlacement>& last = all_touched ? kNoPlacements : placements;
  bool aligned = n == last.size();  // every row where the last commit had a row of its id
  std::size_t j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const store_row::StoredRow* row = rows[k].get();
    bool matched = false;
    if (j < last.size() && last[j].row == row) {
      matched = true;
    } else if (j < last.size()) {
      // Rows of the last commit whose ids were touched are gone, replaced or moved: a touched row
      // is placed anew wherever it is, so the cursor passes them for good.
      while (j < last.size() && last[j].row != row && touched_ids.may_contain(last[j].id_hash))
        ++j;
      matched = j < last.size() && last[j].row == row;
    }
    bool is_touched = all_touched;
    if (matched) {
      aligned = aligned && j == k;
      next[k] = last[j++];
      if (!is_touched && touched_ids.may_contain(next[k].id_hash)) {
        ids[k] = TRY(id(*row, as.spill));
        is_touched = touched_ids.contains(ids[k]);
      }
    } else {
      ids[k] = TRY(id(*row, as.spill));
      next[k] = {row, IdIndex::kNone, id_hash(ids[k])};
      is_touched = is_touched || touched_ids.contains(ids[k]);
      if (aligned) {
        std::string_view before = k < last.size() ? TRY(id(*last[k].row, as.spill)) : "";
        aligned = k < last.size() && before == ids[k];
      }
    }
    if (!is_touched) continue;
    Partition key = TRY(store_split_scopes::partition(entity, scope, *row));
    if (key.show_id && !known.contains(*key.show_id)) key = Partition::global(entity);
    auto [slot, inserted] =
        slots.try_emplace(key, static_cast<std::uint32_t>(as.index_parts.size()));
    if (inserted) {
      as.index_parts.push_back(key);
      if (IdIndex::Number p = index.number_of(key); p != IdIndex::kNone) number_in_scope[p] = 1;
      in_scope.insert(std::move(key));
    }
    next[k].part = RowPlacement::kSlot | slot->second;
    placed.push_back({k, slot->second});
  }

  // Each in-scope part's rows in row order.
  struct Assigned {
    store_row::Rows rows;
    std::vector<std::size_t> positions;
  };
  std::map<Partition, Assigned> assigned;
  std::vector<Assigned*> by_slot(as.index_parts.size());
  std::vector<Assigned*> by_number(index.parts(), nullptr);
  std::size_t untouched = 0;
  for (std::size_t k = 0; k < n; ++k) {
    Assigned* into = nullptr;
    const std::uint32_t part = next[k].part;
    if (part != IdIndex::kNone && (part & RowPlacement::kSlot)) {
      Assigned*& slot = by_slot[part & ~RowPlacement::kSlot];
      if (!slot) slot = &assigned[as.index_parts[part & ~RowPlacement::kSlot]];
      into = slot;
    } else {
      IdIndex::Number p = part;
      if (p == IdIndex::kNone) {
        p = index.find(ids[k]);
        if (p == IdIndex::kNone) return fail(std::string(kMissingMembership));
        next[k].part = p;
      }
      ++untouched;
      if (!number_in_scope[p]) continue;
      Assigned*& slot = by_number[p];
      if (!slot) slot = &assigned[index.key(p)];
      into = slot;
    }
    into->rows.push_back(rows[k]);
    into->positions.push_back(k);
  }

  // Two rows with one id would commit a state that no longer loads. An id nobody touched is held
  // by the one row it was held by, so only touched ids can repeat.
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(placed.size());
    for (const Placed& p : placed)
      if (!seen.insert(ids[p.row]).second) return fail(std::string(kDuplicateId));
  }
  if (!all_touched) {
    // Every id the index holds and nobody touched is held by exactly one untouched row: more rows
    // repeat an id, fewer lost a record without saying so; either would write a state that no
    // longer loads.
    std::size_t kept_ids = index.size();
    for (std::string_view row_id : touched_ids.all()) kept_ids -= index.contains(row_id);
    if (untouched > kept_ids) return fail(std::string(kDuplicateId));
    if (untouched < kept_ids) return fail(std::string(kMissingMembership));
  }

  auto id_at = [&](std::size_t k) -> Result<std::string_view> {
    if (ids[k].empty()) ids[k] = TRY(id(*rows[k], as.spill));
    return ids[k];
  };
  // With every row where a row of its id was, the order is the last commit's: its bytes are
  // copied, not written again. So are a rewritten part's ids when its rows keep their ids.
  const std::string_view current_bytes =
      manifest_cache.current_bytes ? std::string_view(*manifest_cache.current_bytes) : "";
  const bool same_ids = aligned && !all_touched && order_offset &&
                        *order_offset <= current_bytes.size() &&
                        current_bytes.substr(*order_offset).starts_with(kManifestOrderHead);
  for (const Partition& key : in_scope) {
    auto it = assigned.find(key);
    if (it == assigned.end()) {
      if (parts.contains(key)) plan.removed.insert(key);
      continue;
    }
    if (same_rows(parts, key, it->second.rows)) continue;
    Assigned& a = it->second;
    CommitPlan::NewPart np{key, {}, {}, store_row::serialise(a.rows, 0), {}, {}};
    np.part.show_id = key.show_id;
    np.part.generation = uuid::new_v4();
    np.part.sha256 = hash::sha256_hex(np.bytes);
    np.path = TRY(file(root, entity, np.part));
    auto old_share = shares.find(key);
    auto old_part = std::find_if(manifest.parts.begin(), manifest.parts.end(),
                                 [&](const Part& p) { return part_key(entity, p) == key; });
    auto held = parts.find(key);
    bool same_part_ids =
        old_share != shares.end() && old_part != manifest.parts.end() && held != parts.end();
    if (same_part_ids) {
      // The rows the part held, one by one: the same object, or one with the same id.
      const store_row::Rows& before = held->second->rows();
      same_part_ids = before.size() == a.rows.size();
      for (std::size_t i = 0; same_part_ids && i < before.size(); ++i)
        if (before[i] != a.rows[i])
          same_part_ids = TRY(id(*before[i], as.spill)) == TRY(id_at(a.positions[i]));
    }
    if (same_part_ids) {
      np.share = share_prefix(np.part);
      np.share.append(old_share->second, share_prefix(*old_part).size());
      if (!ids_in_rows) np.part.ids = old_part->ids;
    } else {
      std::vector<std::string_view> part_ids;
      part_ids.reserve(a.positions.size());
      for (std::size_t k : a.positions) part_ids.push_back(TRY(id_at(k)));
      np.share = share_bytes(np.part, part_ids);
      if (!ids_in_rows) np.part.ids.assign(part_ids.begin(), part_ids.end());
    }
    np.rows = std::make_shared<const PartRows>(std::move(a.rows));
    plan.written.push_back(std::move(np));
  }
  {
    std::set<Partition> rewritten;
    for (const CommitPlan::NewPart& np : plan.written) rewritten.insert(np.key);
    for (const Part& part : manifest.parts) {
      Partition key = part_key(entity, part);
      if (plan.removed.contains(key) || rewritten.contains(key)) plan.superseded.push_back(part);
    }
  }

  // The manifest: the parts in partition order, each from its bytes, then the rows' ids.
  std::string_view old_order;
  if (same_ids) old_order = current_bytes.substr(*order_offset);
  std::size_t size = 64 + entity.size() + old_order.size();
  for (const auto& [key, share] : shares) size += share.size() + 1;
  for (const CommitPlan::NewPart& np : plan.written) size += np.share.size() + 1;
  if (!same_ids)
    for (std::size_t k = 0; k < n; ++k) size += TRY(id_at(k)).size() + 3;
  std::string& out = as.manifest;
  out.reserve(size);
  out += manifest_head(manifest);
  bool first = true;
  auto add_share = [&](std::string_view share) {
    if (!first) out.push_back(',');
    first = false;
    out += share;
  };
  auto written = plan.written.begin();
  for (const Part& part : manifest.parts) {
    Partition key = part_key(entity, part);
    for (; written != plan.written.end() && written->key < key; ++written) add_share(written->share);
    if (written != plan.written.end() && written->key == key) {
      add_share(written->share);
      ++written;
      continue;
    }
    if (plan.removed.contains(key)) continue;
    if (auto held = shares.find(key); held != shares.end()) add_share(held->second);
    else add_share(share_bytes(part));
  }
  for (; written != plan.written.end(); ++written) add_share(written->share);
  as.order_offset = out.size();
  if (same_ids) {
    out += old_order;
  } else {
    out += kManifestOrderHead;
    for (std::size_t k = 0; k < n; ++k) {
      if (k) out.push_back(',');
      append_json_string(out, ids[k]);
    }
    out += kManifestTail;
  }
  as.unchanged = plan.written.empty() && plan.removed.empty() &&
                 out == (manifest_cache.current_bytes ? *manifest_cache.current_bytes
                                                      : manifest_bytes(manifest));
  if (!ids_in_rows && !same_ids)
    as.order.assign(ids.begin(), ids.end());  // the held manifest's order, set on success

  as.rebuild_index = all_touched;
  as.index_set.reserve(placed.size());
  for (const Placed& p : placed) as.index_set.emplace_back(ids[p.row], p.slot);
  // A touched id that no row holds any more leaves the index; the others are set again.
  if (!all_touched) {
    std::unordered_set<std::string_view> kept;
    for (const Placed& p : placed) kept.insert(ids[p.row]);
    for (std::string_view row_id : touched_ids.all())
      if (!kept.contains(row_id)) as.index_erase.push_back(row_id);
  }
  return plan;
}

Status Disk::commit_parts(const Json& rows, const ChangedParts& changed,
                          const std::set<Partition>& removed) {
  TRY(ensure_healthy());
  TRY(hold_full_manifest());
  return commit_planned(TRY(plan_commit(rows, changed, removed)), false);
}

Status Disk::commit_planned(CommitPlan plan, bool recheck_manifest) {
  TRY(ensure_healthy());
  // Everything that can be refused was decided by the plan before the first byte is written, so
  // a bad row leaves no stray generation file behind.
  const std::string path = manifest_file(root, entity);
  if (!manifest_cache.current_bytes) TRY(install_first_manifest(path));
  if (Clock::now() - last_checkpoint_time >= std::chrono::seconds(60)) TRY(checkpoint());

  auto guard = TRY(store_files::lock(path));
  failpoint::hit("disk.commit.locked");
  if (recheck_manifest && !TRY(manifest_on_disk_is_ours(path))) return fail(std::string(kChanged));
  if (plan.assembled ? plan.assembled->unchanged : plan.next == manifest) return ok();
  std::string bytes = TRY(write_plan(plan, path));
  adopt(plan, std::move(bytes));

  // The commit has succeeded; a file that could not be deleted is only an unnamed leftover.
  (void)prune_expired(plan.superseded);
  failpoint::hit("disk.commit.pruned");
  return ok();
}

Result<CommitPlan> Disk::plan_commit(const Json& rows, ChangedParts changed,
                                     const std::set<Partition>& removed) const {
  if (!rows.is_array()) return fail(std::string(kInvalidRowId));
  Manifest full;
  const Manifest* current = &manifest;
  if (ids_in_rows) {
    full = TRY(full_manifest());
    current = &full;
  }
  CommitPlan plan;
  plan.removed = removed;
  std::vector<std::string> order;
  order.reserve(rows.size());
  {
    std::unordered_set<std::string> seen;
    for (const Json& row : rows) {
      order.push_back(TRY(id(row)));
      // Two rows with one id would commit a state that no longer loads.
      if (!seen.insert(order.back()).second) return fail(std::string(kDuplicateId));
    }
  }
  for (auto& [key, new_rows] : changed) {
    if (new_rows.empty()) {
      plan.removed.insert(key);  // a part without rows is never listed
      continue;
    }
    CommitPlan::NewPart np{key, {}, {}, json::compact(json::canonical(new_rows)), {}, {}};
    np.part.show_id = key.show_id;
    np.part.generation = uuid::new_v4();
    np.part.sha256 = hash::sha256_hex(np.bytes);
    for (const Json& row : new_rows) np.part.ids.push_back(TRY(id(row)));
    np.path = TRY(file(root, entity, np.part));
    np.share = share_bytes(np.part);
    np.rows = std::make_shared<const PartRows>(store_row::to_rows(std::move(new_rows)));
    plan.written.push_back(std::move(np));
  }

  std::map<Partition, Part> next;
  for (const Part& part : current->parts) next.emplace(part_key(entity, part), part);
  for (const Partition& key : plan.removed) next.erase(key);
  for (const CommitPlan::NewPart& np : plan.written) next.insert_or_assign(np.key, np.part);
  plan.next = empty_manifest(entity);
  for (auto& [key, part] : next) plan.next.parts.push_back(std::move(part));
  plan.next.order = std::move(order);

  for (const Part& part : current->parts)
    if (plan.removed.contains(part_key(entity, part)) || changed.contains(part_key(entity, part)))
      plan.superseded.push_back(part);
  return plan;
}

// The entity's first manifest, and its backup, exist before any part does: from now on a
// generation file without a manifest can only be damage.
Status Disk::install_first_manifest(const std::string& path) {
  std::string bytes = manifest_bytes(manifest);
  {
    auto guard = TRY(store_files::lock(path));
    fs::Stat st = TRY(fs::lstat(path));
    if (st.exists && !TRY(manifest_on_disk_is_ours(path))) return fail(std::string(kChanged));
    TRY(store_files::install(path, bytes));
  }
  manifest_cache.current_bytes = std::move(bytes);
  failpoint::hit("disk.commit.empty_manifest");
  return checkpoint();
}

Result<std::string> Disk::write_plan(CommitPlan& plan, const std::string& path) {
  for (const CommitPlan::NewPart& np : plan.written) {
    const std::string dir = fs::parent_dir(np.path);
    if (np.path.find('/') == std::string::npos) return fail("Missing partition directory.");
    TRY(fs::make_dirs(dir));
    TRY(store_files::install_generation(np.path, np.bytes));
    failpoint::hit("disk.commit.part_written");
  }
  failpoint::hit("disk.commit.parts_written");

  std::string bytes =
      plan.assembled ? std::move(plan.assembled->manifest) : manifest_bytes(plan.next);
  if (Status installed = store_files::install(path, bytes); !installed) {
    // The rename may have happened before the failure: which manifest is on disk is unknown.
    unconfirmed = true;
    return fail(std::move(installed).error());
  }
  failpoint::hit("disk.commit.manifest_installed");
  return bytes;
}

void Disk::adopt(CommitPlan& plan, std::string installed) {
  if (plan.assembled) {
    CommitPlan::Assembled& as = *plan.assembled;
    std::vector<IdIndex::Number> numbers;
    if (as.rebuild_index || !as.index_erase.empty() || !as.index_set.empty()) {
      IdIndex& index = writable_index();
      for (std::string_view row_id : as.index_erase) index.erase(row_id);
      numbers.reserve(as.index_parts.size());
      for (const Partition& key : as.index_parts) numbers.push_back(index.number(key));
      for (const auto& [row_id, slot] : as.index_set) index.set(row_id, numbers[slot]);
      if (as.rebuild_index && index.size() != as.index_set.size()) {
        // Ids that no row holds any more: only a fresh index drops them all.
        index.clear_ids();
        index.reserve(as.index_set.size());
        for (const auto& [row_id, slot] : as.index_set) index.set(row_id, numbers[slot]);
      }
    }
    // The manifest's parts change in place: the untouched ones are not copied.
    std::erase_if(manifest.parts, [&](const Part& part) {
      return plan.removed.contains(part_key(entity, part));
    });
    for (const Partition& key : plan.removed) {
      parts.erase(key);
      shares.erase(key);
    }
    for (CommitPlan::NewPart& np : plan.written) {
      auto at = std::lower_bound(
          manifest.parts.begin(), manifest.parts.end(), np.key,
          [&](const Part& part, const Partition& key) { return part_key(entity, part) < key; });
      if (at != manifest.parts.end() && part_key(entity, *at) == np.key) *at = std::move(np.part);
      else manifest.parts.insert(at, std::move(np.part));
      shares.insert_or_assign(np.key, std::move(np.share));
      parts.insert_or_assign(np.key, std::move(np.rows));
    }
    if (!ids_in_rows && !as.order.empty()) manifest.order.assign(as.order.begin(), as.order.end());
    if (!ids_in_rows && as.order.empty() && as.placements.empty()) manifest.order.clear();
    for (RowPlacement& p : as.placements)
      if (p.part & RowPlacement::kSlot) p.part = numbers[p.part & ~RowPlacement::kSlot];
    placements = std::move(as.placements);
    order_offset = as.order_offset;
    manifest_cache.current_bytes = std::move(installed);
    return;
  }

  // The index is shared with every copy of this Disk; it is copied only when some id changed
  // its part, which a change of values alone never does.
  std::map<Partition, const std::vector<std::string>*> old_ids;
  for (const Part& part : plan.superseded) old_ids.emplace(part_key(entity, part), &part.ids);
  bool moved = std::any_of(plan.removed.begin(), plan.removed.end(),
                           [&](const Partition& k) { return old_ids.contains(k); });
  for (const CommitPlan::NewPart& np : plan.written) {
    auto it = old_ids.find(np.key);
    moved = moved || it == old_ids.end() || *it->second != np.part.ids;
  }
  if (moved) {
    IdIndex& index = writable_index();
    for (const Part& part : plan.superseded)
      for (const std::string& row_id : part.ids) index.erase(row_id);
    for (const CommitPlan::NewPart& np : plan.written) {
      IdIndex::Number n = index.number(np.key);
      for (const std::string& row_id : np.part.ids) index.set(row_id, n);
    }
  }
  for (const Partition& key : plan.removed) {
    parts.erase(key);
    shares.erase(key);
  }
  for (CommitPlan::NewPart& np : plan.written) {
    parts.insert_or_assign(np.key, std::move(np.rows));
    shares.insert_or_assign(np.key, std::move(np.share));
  }
  manifest = std::move(plan.next);
  ids_in_rows = false;
  placements.clear();
  order_offset.reset();
  manifest_cache.current_bytes = std::move(installed);
}

}  // namespace corvanta::store_split_disk
