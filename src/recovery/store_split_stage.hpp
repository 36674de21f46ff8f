#pragma once
// Bringing up the partitioned store: the one-time migration of the flat store `local-first` into
// `local-first-v2`, and the verified open at every later launch.
//
// Everything lies in the data folder, the parent of `local-first`:
//   local-first                         the flat store; only ever read here
//   local-first-before-split-<uuid>     byte copy of every inventory file of the flat store; kept
//                                       for good, named by layout.json
//   local-first-split-staging-<uuid>    one migration attempt (same uuid as its backup):
//     global/<E>.json, shows/s-<hex>/<E>.json   the split written once to prove the plan
//     layout.json                      staging marker (active_layout.hpp), via .layout-staging.tmp
//     active-data/                     the new store, seeded by the engine's own writers
//   local-first-v2                      the partitioned store: layout.json + storage identity
//   local-first-v2.installed            its identity marker (storage_identity.hpp)
//
// Only the rename of active-data to local-first-v2 makes a migration visible, and it never
// replaces an existing entry. Before it, a crash or a refusal leaves attempt folders under names
// the open path never reads, and the next call starts a new attempt with a new uuid. After it,
// the next call takes the open path, which completes a half-written identity. The flat store and
// its backup are compared byte for byte three times during a migration and again at every open.
//
// Read-only checks (inventory, tables, plan) run on the flat store before the first byte of the
// backup is copied, so a store that will be refused at every launch does not leave a full copy of
// itself behind each time.
//
// Failpoints (crash tests end the process at each): stage.backup_copied, stage.staged,
// stage.seeded, stage.marker_installed, stage.renamed, stage.recorded.

#include <string>

#include "platform/result.hpp"
#include "storage/active_layout.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"
#include "recovery/legacy_exit.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_stage {

inline constexpr std::string_view kActiveDir = "local-first-v2";
inline constexpr std::string_view kStagingPrefix = "local-first-split-staging-";

// Given `<data folder>/local-first` and the entity table, the path of `<data folder>/local-first-v2`
// after migrating into it or verifying it, or a message. The caller holds the store service's
// layout lock; the process holds the store's instance lock.
Result<std::string> activate_locked(const std::string& flat_dir, const ScopeTable& scopes);

}  // namespace corvanta::store_split_stage
