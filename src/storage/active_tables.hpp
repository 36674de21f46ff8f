#pragma once
// The whole partitioned store read back as one table set, with a strict scan of its folders, and
// the two checks the start-up check and the fast launch run against it.
//
// Files of a partitioned root R that this reads (formats in store/store_split_manifest.hpp):
//   R/layout.json                 the activation marker (active_layout.hpp)
//   R/global/<E>.json             a global entity, one array file
//   R/index/<E>.json              the manifest of a show-scoped entity
//   R/global/<E>.<uuid>.json      the global part of a show-scoped entity
//   R/shows/s-<hex>/<E>.<uuid>.json  its show parts
// In R/global and R/index every `.json` entry must be one of these, as a regular file; anything
// else (a show-scoped entity in global, a global one in index, a generation file of a global
// entity, a link, a folder) is refused, so the store never holds data that no reader would see.
// Other extensions (backup rotations, staged copies) and the `.locks` folders are the engine's.

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "storage/flat_store.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_stage {

using store_split_scopes::Scope;

// Every entity whose main file exists, with its rows (show-scoped ones fully verified by the
// engine's load, in manifest order).
Result<TableSet> active_tables(const std::string& root, const ScopeTable& scopes);

// The engine's loads a reading made, by show-scoped entity: a caller that commits some of those
// entities next, with nothing written to them in between, commits through these rather than
// loading each again (a commit still refuses when the manifest on disk is no longer the loaded one).
using LoadedDisks = std::map<std::string, store_split_disk::Disk>;
Result<TableSet> active_tables(const std::string& root, const ScopeTable& scopes, LoadedDisks& disks);

// One entity as a reading that only compares holds it: a global entity's rows as values, a
// show-scoped one's as the stored rows the engine loaded (their canonical bytes), never turned
// into values unless a comparison needs it.
struct HeldTable {
  bool stored = false;
  Json values;           // when not stored
  store_row::Rows rows;  // when stored, in manifest order
};
using HeldTables = std::map<std::string, HeldTable>;

// active_tables with the same checks, reads and messages, each entity held as above.
Result<HeldTables> active_rows(const std::string& root, const ScopeTable& scopes, LoadedDisks* disks);

// json::equal of the entity's rows as values with `rows`: a stored row is compared through its
// bytes first, and as a value only when they are not exactly the canonical form of its match.
bool same_rows(const HeldTable& held, const Json& rows);
// The tables as values, as active_tables gives them.
TableSet values_of(const HeldTables& held);
bool same_tables(const HeldTables& held, const TableSet& tables);

// The marker, the required files and one entity's file or verified manifest.
Status validate_active_entity(const std::string& root, std::string_view entity, Scope scope);

// The marker and the whole store as active_tables reads it.
Status validate_active_entities(const std::string& root, const ScopeTable& scopes);

}  // namespace corvanta::store_split_stage
