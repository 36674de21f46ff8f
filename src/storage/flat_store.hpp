#pragma once
// The flat store as migration input: its inventory, the byte-for-byte proof that a backup folder
// equals it, and its tables.
//
// The flat store `local-first` holds one JSON array file `<Entity>.json` per entity, the engine's
// backup rotations and staged leftovers beside them, the instance lock file
// `.corvanta-instance.lock` and the `.locks` folder. The byte backup
// `local-first-before-split-<uuid>` beside it is a copy of every inventory file, made once by the
// migration and kept for good; every open of the partitioned store compares the two again, so the
// flat store provably never changes after its migration. Nothing here writes.

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "platform/result.hpp"
#include "store/store_split_plan.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_stage {

// The flat folder has no folder above it to hold what is made beside it.
inline constexpr std::string_view kNoDataParent = "Missing data parent.";

using store_split_plan::TableSet;
using store_split_scopes::ScopeTable;

// The plain file names directly inside a store folder, ascending.
using Inventory = std::set<std::string>;

// The regular files of `dir`, leaving out the instance lock file and the `.locks` folder; any
// other folder, link or special file is refused.
Result<Inventory> inventory(const std::string& dir);

// `<Entity>.json` of every entity of the table set.
Inventory expected_files(const TableSet& tables);

// Both folders hold exactly `expected`, and each file of the flat store equals its backup byte
// for byte (streamed in 64 KiB chunks; a file that grows while compared fails).
Status verify_backup(const std::string& flat_dir, const std::string& backup_dir,
                     const Inventory& expected);

// The byte backup that the partitioned store's marker names, after proving it still equals the
// flat store.
Result<std::string> backup_for(const std::string& flat_dir, const std::string& root);

// The tables of a flat folder (the store itself, its byte backup or a rollback copy): one per
// `<Entity>.json` of the inventory. Other extensions are skipped; an entity file that is not in
// the inventory but reads as non-empty means the folder changed under us. With `max_file_bytes`
// every entity file is read with the bounded reader, which refuses a larger one before reading
// it ("Cannot read <path>: File too large").
Result<TableSet> load_flat(const std::string& dir, const Inventory& files, const ScopeTable& scopes,
                           std::optional<std::size_t> max_file_bytes = std::nullopt);

}  // namespace corvanta::store_split_stage
