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
#include "store/store_split_disk.hpp"
#include "store/store_split_plan.hpp"

namespace corvanta::store_split_disk {

namespace {

constexpr std::string_view kChanged = "Partition manifest changed; reopen store before saving.";

bool same_rows(const LoadedParts& loaded, const Partition& key, const Json& rows) {
  auto it = loaded.find(key);
  if (it == loaded.end()) return false;
  const Json& old = *it->second;
  if (old.size() != rows.size()) return false;
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (!json::equal(old[k], rows[k])) return false;
  return true;
}

using paths::join;

}  // namespace

Status Disk::commit(const Json& rows) {
  // An unconfirmed Disk no longer knows which manifest is on disk; say so rather than "changed".
  TRY(ensure_healthy());
  const std::string path = manifest_file(root, entity);
  if (TRY(read_manifest(path, entity)) != manifest) return fail(std::string(kChanged));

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
  return commit_parts_checked(rows, std::move(changed), removed, true);
}

Status Disk::commit_touched(const Json& rows, const std::set<std::string>& touched,
                            const std::set<std::string>& known) {
  TRY(ensure_healthy());
  if (!rows.is_array()) return fail(std::string(kInvalidRowId));
  std::set<Partition> in_scope;
  const bool all_touched = !known_shows || *known_shows != known;
  if (all_touched) {
    for (const auto& [key, old_rows] : parts) in_scope.insert(key);
  } else {
    for (const std::string& row_id : touched)
      if (auto it = id_index->find(row_id); it != id_index->end()) in_scope.insert(it->second);
  }

  std::vector<std::optional<Partition>> placed(rows.size());
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ids.push_back(TRY(id(rows[k])));
    if (!all_touched && !touched.contains(ids.back())) continue;
    Partition key = TRY(store_split_scopes::partition(entity, scope, rows[k]));
    if (key.show_id && !known.contains(*key.show_id)) key = Partition::global(entity);
    in_scope.insert(key);
    placed[k] = std::move(key);
  }

  ChangedParts assigned;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Partition* key = placed[k] ? &*placed[k] : nullptr;
    if (!key) {
      auto it = id_index->find(ids[k]);
      if (it == id_index->end()) return fail("Missing partition membership.");
      key = &it->second;
    }
    if (!in_scope.contains(*key)) continue;
    auto [slot, inserted] = assigned.try_emplace(*key, Json::array());
    slot->second.push_back(rows[k]);
  }

  ChangedParts changed;
  std::set<Partition> removed;
  for (const Partition& key : in_scope) {
    auto it = assigned.find(key);
    if (it == assigned.end()) {
      if (parts.contains(key)) removed.insert(key);
    } else if (!same_rows(parts, key, it->second)) {
      changed.emplace(key, std::move(it->second));
    }
  }
  TRY(commit_parts_checked(rows, std::move(changed), removed, false));
  known_shows = known;
  return ok();
}

Status Disk::commit_parts(const Json& rows, const ChangedParts& changed,
                          const std::set<Partition>& removed) {
  return commit_parts_checked(rows, changed, removed, false);
}

Status Disk::commit_parts_checked(const Json& rows, ChangedParts changed,
                                  const std::set<Partition>& removed, bool recheck_manifest) {
  TRY(ensure_healthy());
  // Everything that can be refused is decided before the first byte is written, so a bad row
  // leaves no stray generation file behind.
  CommitPlan plan = TRY(plan_commit(rows, std::move(changed), removed));
  const std::string path = manifest_file(root, entity);
  if (!manifest_cache.current_bytes) TRY(install_first_manifest(path));
  if (Clock::now() - last_checkpoint_time >= std::chrono::seconds(60)) TRY(checkpoint());

  auto guard = TRY(store_files::lock(path));
  failpoint::hit("disk.commit.locked");
  if (recheck_manifest && TRY(read_manifest(path, entity)) != manifest)
    return fail(std::string(kChanged));
  if (plan.next == manifest) return ok();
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
    CommitPlan::NewPart np{key, {}, {}, json::compact(json::canonical(new_rows)), {}};
    np.part.show_id = key.show_id;
    np.part.generation = uuid::new_v4();
    np.part.sha256 = hash::sha256_hex(np.bytes);
    for (const Json& row : new_rows) np.part.ids.push_back(TRY(id(row)));
    np.path = TRY(file(root, entity, np.part));
    np.rows = std::make_shared<const Json>(std::move(new_rows));
    plan.written.push_back(std::move(np));
  }

  std::map<Partition, Part> next;
  for (const Part& part : manifest.parts) next.emplace(part_key(entity, part), part);
  for (const Partition& key : plan.removed) next.erase(key);
  for (const CommitPlan::NewPart& np : plan.written) next.insert_or_assign(np.key, np.part);
  plan.next = empty_manifest(entity);
  for (auto& [key, part] : next) plan.next.parts.push_back(std::move(part));
  plan.next.order = std::move(order);

  for (const Part& part : manifest.parts)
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
    if (st.exists && TRY(read_manifest(path, entity)) != manifest)
      return fail(std::string(kChanged));
    TRY(store_files::install(path, bytes));
  }
  manifest_cache.current_bytes = std::move(bytes);
  failpoint::hit("disk.commit.empty_manifest");
  return checkpoint();
}

Result<std::string> Disk::write_plan(const CommitPlan& plan, const std::string& path) {
  for (const CommitPlan::NewPart& np : plan.written) {
    const std::string dir = fs::parent_dir(np.path);
    if (np.path.find('/') == std::string::npos) return fail("Missing partition directory.");
    TRY(fs::make_dirs(dir));
    TRY(store_files::install_generation(np.path, np.bytes));
    failpoint::hit("disk.commit.part_written");
  }
  failpoint::hit("disk.commit.parts_written");

  std::string bytes = manifest_bytes(plan.next);
  if (Status installed = store_files::install(path, bytes); !installed) {
    // The rename may have happened before the failure: which manifest is on disk is unknown.
    unconfirmed = true;
    return fail(std::move(installed).error());
  }
  failpoint::hit("disk.commit.manifest_installed");
  return bytes;
}

void Disk::adopt(CommitPlan& plan, std::string installed) {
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
    auto index = std::make_shared<IdIndex>(*id_index);
    for (const Part& part : plan.superseded)
      for (const std::string& row_id : part.ids) index->erase(row_id);
    for (const CommitPlan::NewPart& np : plan.written)
      for (const std::string& row_id : np.part.ids) index->insert_or_assign(row_id, np.key);
    id_index = std::move(index);
  }
  for (const Partition& key : plan.removed) parts.erase(key);
  for (CommitPlan::NewPart& np : plan.written) parts.insert_or_assign(np.key, std::move(np.rows));
  manifest = std::move(plan.next);
  manifest_cache.current_bytes = std::move(installed);
}

}  // namespace corvanta::store_split_disk
