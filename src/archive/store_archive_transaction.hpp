#pragma once
// Show archive transactions: the pending intent and the entry of resume.
//
// At most one show transaction exists per data folder. It is pending exactly while
// `local-first-archive-pending.json` (an archive intent) lies in the data folder beside
// `local-first-v2`: the begin of a transaction writes it as its durable point and resume removes
// it as its last step. While it is pending, every archive view, new transaction, migration and
// rollback export refuses, and every opening of the partitioned store carries the transaction to
// its end before the store is used. A folder, link or special file under that name is damage and
// is never taken for "nothing pending".
//
// Resume checks everything the intent sealed (layout, rollback copy and its recovery file, retry
// state, show.json, the original archive of a restore, the before and after hashes) and that each
// live entity is either still before the transaction or already at its target; anything else is
// refused before a write. It then writes only the entities not yet at target (GameSession last
// when archiving or deleting, first when restoring), reads the whole library back, writes and
// reads back the receipts, and removes the pending file last, so it may run again after a crash
// at any point and end in the same library.
//
// Failpoints (crash tests end the process at each): archive.show_written (after a begin's
// show.json), archive.pending_written (after a begin's pending file), archive.entity_written
// (after each entity a resume writes), archive.applied, archive.completed_written (after each
// completed.json), archive.restored_written, archive.pending_removed.

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::archive_transaction {

inline constexpr std::string_view kPendingFile = "local-first-archive-pending.json";
inline constexpr std::string_view kPendingRecovery = "Finish pending archive recovery first.";

// False when nothing of that name exists, true for a regular file (not followed through a link),
// "Invalid pending transaction file." for any other entry.
Result<bool> pending_exists(const std::string& data_dir);

// Succeeds while no transaction is pending.
Status require_idle(const std::string& data_dir);

// Carries a pending transaction of the data folder that holds `store_dir` to its end; succeeds
// at once, reading nothing else, when none is pending.
Status resume(const std::string& store_dir, const store_split_scopes::ScopeTable& scopes);

}  // namespace corvanta::archive_transaction
