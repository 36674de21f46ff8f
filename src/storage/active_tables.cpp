/*
 * Reads a partitioned store into one table set, or checks a single entity, and refuses folders
 * that hold an unaccounted-for JSON file. A whole reading goes through read_each: both folders
 * must exist, the names the layout requires must be known, each entity of the scope table is read,
 * and both folders are scanned last. The active_tables forms and active_rows differ in the
 * callback they pass, which yields values or stored rows and can hand the loaded disks to the
 * caller. The comparison functions work on tables already in memory and touch no file.
 */
#include "storage/active_tables.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "storage/active_layout.hpp"
#include "storage/stage_support.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::store_split_stage {

namespace {

constexpr std::string_view kDirectoriesMissing = "Partitioned storage directories are missing.";

using detail::join;
using store_split_disk::Disk;

Result<bool> is_dir(const std::string& path) {
  fs::Stat st = TRY(fs::current().stat(path));
  return st.kind == fs::Kind::dir;
}

// A global entity Team is looked up as global/Team.json and one of any other scope as
// index/Team.json. A missing file is an answer here, not an error.
Result<bool> main_file_exists(const std::string& root, const std::string& entity, Scope scope) {
  const std::string path = join(join(root, scope == Scope::Global ? "global" : "index"), entity + ".json");
  return TRY(fs::current().stat(path)).exists;
}

Result<Json> global_rows(const std::string& root, const std::string& entity) {
  // The name becomes a file name; the engine's load holds show-scoped names to the same rule.
  if (!store_split_scopes::portable_component(entity))
    return fail(std::string(store_split_disk::kInvalidEntity));
  return store_files::read(join(join(root, "global"), entity + ".json"));
}

// Only a show-scoped entity leaves an entry in disks, replacing an earlier one of the same name; a
// global entity has no Disk to keep.
Result<Json> entity_rows(const std::string& root, const std::string& entity, Scope scope,
                         LoadedDisks* disks = nullptr) {
  if (scope != Scope::Global) {
    auto loaded = TRY(Disk::load(root, entity, scope));
    if (disks) disks->insert_or_assign(entity, std::move(loaded.disk));
    return std::move(loaded.rows);
  }
  return global_rows(root, entity);
}

// entity_rows with a show-scoped entity's rows left as the engine's stored rows. Disk::load is
// load_rows and then the whole manifest read as a value; that reading is made here as well, for
// its checks.
Result<HeldTable> held_rows(const std::string& root, const std::string& entity, Scope scope,
                            LoadedDisks* disks) {
  if (scope == Scope::Global) return HeldTable{.values = TRY(global_rows(root, entity))};
  auto loaded = TRY(Disk::load_rows(root, entity, scope));
  // The value is dropped and only a failure matters. It comes before the insert below, so an
  // entity whose manifest fails here adds nothing to disks.
  TRY(loaded.disk.full_manifest());
  if (disks) disks->insert_or_assign(entity, std::move(loaded.disk));
  return HeldTable{.stored = true, .rows = std::move(loaded.rows)};
}

// Splits at the last dot, so Team.<uuid> counts only when the tail parses as a UUID and Team is a
// known entity that is not global.
bool is_partition_file(std::string_view stem, const ScopeTable& scopes) {
  auto dot = stem.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!uuid::parse(stem.substr(dot + 1))) return false;
  auto it = scopes.find(std::string(stem.substr(0, dot)));
  return it != scopes.end() && it->second != Scope::Global;
}

Status scan(const std::string& root, bool global, const ScopeTable& scopes) {
  const std::string dir = join(root, global ? "global" : "index");
  for (const std::string& name : TRY(fs::current().list_dir(dir))) {
    auto [stem, extension] = detail::split_name(name);
    // A name without an extension has an empty optional here, which also differs from json, so
    // such entries are skipped before their kind is looked at.
    if (extension != "json") continue;
    if (stem.empty() || !utf8::valid(stem)) return fail("Invalid active filename.");
    const std::string unexpected = fmt::format("Unexpected active entity: {}.", stem);
    fs::Stat st = TRY(fs::current().lstat(join(dir, name)));
    if (st.kind != fs::Kind::file) return fail(unexpected);
    // Runs after the kind check, so a link or folder with a partition name is still refused. In
    // index the exception does not apply: there Team.<uuid> is looked up whole and fails as
    // unknown.
    if (global && is_partition_file(stem, scopes)) continue;
    auto it = scopes.find(std::string(stem));
    // The entity's scope must match the folder: a show-scoped name in global gives false against
    // true, a global name in index gives true against false, and both are refused.
    if (it == scopes.end() || (it->second == Scope::Global) != global) return fail(unexpected);
  }
  return ok();
}

// The whole reading: `read(entity, scope)` gives one entity's rows, kept when its main file exists.
template <class Tables, class Read>
Result<Tables> read_each(const std::string& root, const ScopeTable& scopes, Read read) {
  // Must come before the reads, because loading a show-scoped entity would create a missing index
  // folder and hide that it was gone.
  if (!TRY(is_dir(join(root, "global"))) || !TRY(is_dir(join(root, "index"))))
    return fail(std::string(kDirectoriesMissing));
  const std::set<std::string> required = TRY(required_entities(root));
  for (const std::string& name : required)
    if (!scopes.contains(name)) return fail("Active layout references an unknown entity.");

  Tables tables;
  for (const auto& [entity, scope] : scopes) {
    TRY(ensure_required(root, entity, scope, required));
    auto rows = TRY(read(entity, scope));
    // The read above has already run, so its errors count even when the main file is missing; only
    // the table is left out. A kept disk stays, so disks can name an entity that the tables lack.
    if (TRY(main_file_exists(root, entity, scope))) tables.emplace(entity, std::move(rows));
  }
  TRY(scan(root, true, scopes));
  TRY(scan(root, false, scopes));
  return tables;
}

Result<TableSet> read_tables(const std::string& root, const ScopeTable& scopes, LoadedDisks* disks) {
  return read_each<TableSet>(root, scopes, [&](const std::string& entity, Scope scope) {
    return entity_rows(root, entity, scope, disks);
  });
}

}  // namespace

Result<TableSet> active_tables(const std::string& root, const ScopeTable& scopes) {
  return read_tables(root, scopes, nullptr);
}

Result<TableSet> active_tables(const std::string& root, const ScopeTable& scopes, LoadedDisks& disks) {
  // Drops what an earlier reading left. If this reading fails midway, disks holds the entities
  // loaded up to then, so use it only after success.
  disks.clear();
  return read_tables(root, scopes, &disks);
}

Result<HeldTables> active_rows(const std::string& root, const ScopeTable& scopes, LoadedDisks* disks) {
  if (disks) disks->clear();
  return read_each<HeldTables>(root, scopes, [&](const std::string& entity, Scope scope) {
    return held_rows(root, entity, scope, disks);
  });
}

bool same_rows(const HeldTable& held, const Json& rows) {
  if (!held.stored) return json::equal(held.values, rows);
  // Equal sizes are what keep the index into held.rows in range below. Rows are compared by
  // position, so the same stored rows in another order count as different.
  if (!rows.is_array() || rows.size() != held.rows.size()) return false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const store_row::StoredRow& row = *held.rows[k];
    // The tree is asked for only when the byte comparison fails, so a row that matches in
    // canonical form is never turned into a value here.
    if (!json::canonical_equals(rows[k], row.bytes()) && !json::equal(row.tree(), rows[k])) return false;
  }
  return true;
}

TableSet values_of(const HeldTables& held) {
  TableSet out;
  for (const auto& [entity, table] : held)
    out.emplace(entity, table.stored ? store_row::to_array(table.rows) : table.values);
  return out;
}

// Walks both containers in step, which relies on both iterating in the same key order. The size
// check keeps the second iterator from running past its end; with A and B against A and C, the
// second step fails on the name.
bool same_tables(const HeldTables& held, const TableSet& tables) {
  if (held.size() != tables.size()) return false;
  auto it = tables.begin();
  for (const auto& [entity, rows] : held) {
    if (entity != it->first || !same_rows(rows, it->second)) return false;
    ++it;
  }
  return true;
}

Status validate_active_entity(const std::string& root, std::string_view entity, Scope scope) {
  const ActiveLayout layout = TRY(active_marker(root));
  TRY(ensure_required(root, entity, scope, layout.initial_entities));
  // The engine's load creates a missing index folder; a check must not repair what it checks.
  if (scope != Scope::Global && !TRY(is_dir(join(root, "index"))))
    return fail(std::string(kDirectoriesMissing));
  // The rows are discarded and only success counts. Neither folder is scanned, so a stray file
  // beside this entity does not fail the check.
  TRY(entity_rows(root, std::string(entity), scope));
  return ok();
}

Status validate_active_entities(const std::string& root, const ScopeTable& scopes) {
  TRY(active_marker(root));
  TRY(active_tables(root, scopes));
  return ok();
}

}  // namespace corvanta::store_split_stage
