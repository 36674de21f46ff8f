#pragma once
// The rollback copy: a complete flat snapshot of the partitioned library beside it in the data
// folder, with the recovery image that ties those tables to the retry journal.
//
//   local-first-recovery-stage-<uuid>/   written here first (one uuid per publication)
//   local-first-rollback-<uuid>/         the same folder after its one rename; never rewritten
//     <Entity>.json                      one per table, the store's entity-file bytes
//     cloud-retry.recovery               the Recovery image, compact (journal/replica_recovery.hpp)
//
// A publication writes GameSession first, reads the whole folder back as a flat store, installs
// and checks the recovery file, flushes the tree, runs the caller's final check and only then
// renames; so a folder under the published name is always complete and verified, and a failure
// or a crash leaves only a staging folder that nothing reads. Nothing deletes either. The
// folders are owner-only: they hold the account's rows.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "journal/replica_recovery.hpp"
#include "platform/result.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"
#include "store/store_split_plan.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_stage {

using store_replica_journal::Recovery;
using store_split_plan::TableSet;
using store_split_scopes::ScopeTable;

inline constexpr std::string_view kRollbackPrefix = "local-first-rollback-";
// The largest entity file a rollback copy may hold. Every reader of a copy refuses a larger one
// from its size alone, before reading a byte, so a damaged or planted file cannot take the
// program's memory or time.
inline constexpr std::size_t kCopyEntityLimit = std::size_t{256} << 20;
inline constexpr std::string_view kRecoveryStagePrefix = "local-first-recovery-stage-";
inline constexpr std::string_view kRecoveryFile = "cloud-retry.recovery";
inline constexpr std::string_view kExportMismatch = "Rollback flat export failed exact verification.";
inline constexpr std::string_view kRedirectedRecovery = "Missing or redirected retry recovery file.";
inline constexpr std::string_view kRecoveryMismatch =
    "Retry recovery file does not match the journal and flat export.";

using FinalCheck = std::function<Status()>;

// The path of the published `local-first-rollback-<uuid>`, or the first step's message.
// `held`, when given, is the reading `tables` were made from: an entity it holds as stored rows
// is written from their bytes, which are already the form the file takes.
Result<std::string> publish_recovery(const std::string& data_dir, const ScopeTable& scopes,
                                     const TableSet& tables, const Recovery& recovery,
                                     const FinalCheck& final_check,
                                     const HeldTables* held = nullptr);

// The folder's cloud-retry.recovery is a regular file that reads strictly as a Recovery equal to
// `expected` by value (spacing and key order aside).
Status verify_recovery(const std::string& dir, const Recovery& expected);

// The tables of a rollback copy: load_flat with every entity file held to kCopyEntityLimit.
Result<TableSet> load_copy(const std::string& dir, const Inventory& files, const ScopeTable& scopes);

// The image of `tables` under the store's current layout marker and retry journal.
Result<Recovery> recovery_image(const std::string& store_dir, const TableSet& tables);
// The same for a caller that already holds the tables' hash (archive_transaction::hash), since
// hashing a whole library is the costly part and a transaction needs that hash itself.
Result<Recovery> recovery_image_of(const std::string& store_dir, const std::string& tables_hash);

}  // namespace corvanta::store_split_stage
