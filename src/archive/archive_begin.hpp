#pragma once
// Beginning a show transaction: from a checked request to its durable point.
//
// A begin refuses while another transaction is pending, proves the flat library still equals its
// byte backup, checks the catalogue, builds the archive and the target tables in memory, requires
// a synced retry journal, publishes a rollback copy of the whole library, creates the archive
// folder(s) with show.json, flushes the data folder and writes local-first-archive-pending.json.
// Before that file is in place nothing the store reads has changed; from it on resume carries
// the transaction through, at once and, after a crash, at the next opening. Leftover rollback
// copies and archive folders holding only show.json are never removed and never hinder a later
// attempt, which draws new ids.
//
// The caller holds the replica gate and the writer's lock; every read goes to the files.

#include <cstddef>
#include <string>
#include <vector>

#include "archive/archive_library.hpp"
#include "archive/archive_records.hpp"
#include "platform/result.hpp"

namespace corvanta::archive_transaction {

enum class Operation { archive, remove, restore };

// `target` is the show id for an archive or a delete, the archive id for a restore. The new
// archive folder's id (for a restore, the folder that receives the restore's receipt).
Result<std::string> begin(const std::string& store_dir, const ScopeTable& scopes, Operation op,
                          const std::string& target);

// Archives the shows in the order given as one group transaction; the number archived.
Result<std::size_t> begin_group(const std::string& store_dir, const ScopeTable& scopes,
                                const std::vector<std::string>& show_ids);

// The command logic: the selection must still be one of the owner's choices ("Show or account
// changed. Review the library again."), and the operation word must fit it ("archive" and
// "delete" of a live show, "restore" of an archive; else "Invalid local maintenance action.").
Result<std::string> manage_locked(const std::string& store_dir, const std::string& owner,
                                  const Choice& selection, const std::string& operation);

// Archives every show of the reviewed library except the kept ones; the reviewed list must still
// be the library exactly ("Shows changed. Review the library again.").
Result<std::size_t> archive_all_except_locked(const std::string& store_dir,
                                              const std::string& owner,
                                              const std::vector<LibraryShow>& reviewed,
                                              const std::vector<std::string>& keep);

// Refuses the rollback exit image while any archive exists, deleted ones included.
Status require_legacy_compatible(const std::string& store_dir, const ScopeTable& scopes);

}  // namespace corvanta::archive_transaction
