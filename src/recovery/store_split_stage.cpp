// The decision between migrating and opening, the open path, and the second half of a migration:
#include "platform/utf8.hpp"
// seeding the new store through the engine's writers and making it the active one.

#include "recovery/store_split_stage.hpp"

#include "archive/store_archive_transaction.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "storage/stage_support.hpp"
#include "recovery/store_split_staging.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::store_split_stage {

namespace {

using detail::join;
using store_split_disk::Disk;

// A failed stat is passed on as an error and not read as an absent folder.
Result<bool> is_dir(const std::string& path) {
  fs::Stat st = TRY(fs::current().stat(path));
  return st.kind == fs::Kind::dir;
}

// Opens a store that an earlier launch made active, without touching the flat tables. The checks
// stand before the archive step, so a store that fails one is refused before that step runs.
Result<std::string> open_existing(const std::string& flat_dir, const std::string& root,
                                  const ScopeTable& scopes) {
  if (!TRY(is_dir(join(root, "global"))) || !TRY(is_dir(join(root, "index"))))
    return fail("Active partitioned storage directories are missing.");
  TRY(backup_for(flat_dir, root));
  // The journal folder may not exist yet; when it does, its identity must hold.
  TRY(installed_directory(join(root, "replica-v1")));
  // Has to succeed before the installation is recorded; an error here ends the open.
  TRY(archive_transaction::resume(root, scopes));
  TRY(record_installation(root));
  return root;
}

// Order counts: both sets are walked in step, and the rows [r1, r2] differ from [r2, r1]. The
// sizes are compared first, so neither the second iterator nor the row index can run past its end.
bool same_tables(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.size() != y->second.size()) return false;
    for (std::size_t k = 0; k < x->second.size(); ++k)
      if (!json::equal(x->second[k], y->second[k])) return false;
  }
  return true;
}

// Writes the flat tables into `active` exactly as the running store engine would.
Status seed(const std::string& active, const TableSet& tables, const ScopeTable& scopes) {
  std::vector<std::string> globals;
  for (const auto& [entity, rows] : tables)
    if (scopes.at(entity) == Scope::Global) globals.push_back(entity);
  // Global tables are written as whole files, in the order that parent_first gives.
  for (const std::string& entity : detail::parent_first(globals))
    TRY(store_files::write(join(join(active, "global"), entity + ".json"), tables.at(entity)));
  for (const auto& [entity, rows] : tables) {
    const Scope scope = scopes.at(entity);
    if (scope == Scope::Global) continue;
    // The other tables go through the engine's own load and commit, so the new files take the form
    // that the running store writes.
    Disk::Loaded loaded = TRY(Disk::load(active, entity, scope));
    TRY(loaded.disk.commit(rows));
  }
  return ok();
}

// Builds the store inside the staging folder and makes it active with one rename. A stop before
// the rename leaves no active folder, and the next launch stages again; a stop after it leads to
// the open path.
Result<std::string> activate_staged(const std::string& flat_dir, const std::string& data,
                                    const detail::StageReceipt& receipt, const ScopeTable& scopes) {
  // The rows come from the backup and not from the flat folder, so the new store matches the copy
  // that is kept.
  const Inventory files = TRY(inventory(receipt.backup));
  const TableSet tables = TRY(load_flat(receipt.backup, files, scopes));

  const std::string active = join(receipt.staging, "active-data");
  TRY(detail::make_dir_new(active));
  TRY(detail::make_dir_new(join(active, "global")));
  TRY(detail::make_dir_new(join(active, "index")));
  TRY(seed(active, tables, scopes));
  if (!same_tables(TRY(active_tables(active, scopes)), tables))
    return fail("Partitioned writer seed did not match the original records.");
  failpoint::hit("stage.seeded");
  // Checked again after the seeding, so a backup that no longer matches stops the work before
  // anything becomes active.
  TRY(verify_backup(flat_dir, receipt.backup, files));
  // The tables must be on disk before the rename, or a power loss could leave an active store with
  // missing content.
  TRY(sync_tree(active));

  // The name is stored as text in the layout file, so one that is not valid UTF-8 is refused.
  auto backup_name = detail::file_name(receipt.backup);
  if (!backup_name || !utf8::valid(*backup_name)) return fail("Missing backup folder name.");
  ActiveLayout layout;
  layout.backup_folder = *backup_name;
  for (const auto& [entity, rows] : tables) layout.initial_entities.insert(entity);
  TRY(store_files::install(join(active, kLayoutFile), file_form(layout)));
  if (TRY(active_marker(active)) != layout) return fail("Activation marker readback failed.");
  failpoint::hit("stage.marker_installed");

  const std::string root = join(data, kActiveDir);
  // Never replaces an active folder that appeared in the meantime.
  TRY(detail::rename_noreplace(active, root));
  failpoint::hit("stage.renamed");
  // Makes the rename itself durable. If the work stops before the record below, open_existing
  // writes it at the next launch.
  TRY(sync_dir(data));
  TRY(record_installation(root));
  failpoint::hit("stage.recorded");
  // Only a left-over; the next launch never looks at it.
  (void)fs::remove_all(receipt.staging);
  return root;
}

}  // namespace

// A pending rollback blocks both paths. An open archive transaction blocks only the migration,
// because the open path resumes it.
Result<std::string> activate_locked(const std::string& flat_dir, const ScopeTable& scopes) {
  auto data = detail::parent_of(flat_dir);
  if (!data) return fail(std::string(detail::kMissingDataParent));
  TRY(legacy_exit::require_idle(*data));
  const std::string root = join(*data, kActiveDir);
  if (TRY(installed_directory(root))) return open_existing(flat_dir, root, scopes);
  TRY(archive_transaction::require_idle(*data));
  const detail::StageReceipt receipt = TRY(detail::stage_locked(flat_dir, scopes));
  return activate_staged(flat_dir, *data, receipt, scopes);
}

}  // namespace corvanta::store_split_stage
