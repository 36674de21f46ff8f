/*
 * Carries a pending show transaction to its end, whether it archives one show, restores one or
 * archives a group. resume reads the pending file and picks resume_single or resume_group. Both
 * recompute the target tables from the rollback copy and compare hashes with those sealed in the
 * intent before any live write; then they apply the changes, read the store back, write receipts
 * and remove the pending file last. The target comes from the copy and not from the live store,
 * and a live entity may be at its old or its target rows, so an interrupted run can be repeated
 * from the start.
 */
#include "archive/store_archive_transaction.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "archive/archive_catalogue.hpp"
#include "archive/archive_records.hpp"
#include "archive/rollback_copy.hpp"
#include "journal/replica_engine.hpp"
#include "platform/failpoint.hpp"
#include "platform/fork_join.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "storage/active_layout.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;
using paths::parent_of;

constexpr std::string_view kInvalidPending = "Invalid pending transaction file.";
constexpr std::string_view kUnsupported = "Unsupported archive transaction.";
constexpr std::string_view kLineage = "Missing or unexpected restore lineage.";
constexpr std::string_view kOriginalChanged = "Original archive changed during restore.";
constexpr std::string_view kInvalidRollback = "Invalid rollback location.";
constexpr std::string_view kPreJournal = "A pre-journal archive cannot adopt a newer retry journal.";
constexpr std::string_view kRetryChanged = "Retry state changed during archive recovery.";
constexpr std::string_view kSnapshotChanged = "Archive or recovery snapshot changed.";
constexpr std::string_view kUnexpectedEdit = "Unexpected edit during archive recovery.";
constexpr std::string_view kMissingPlanned = "Missing planned archive collection.";
constexpr std::string_view kReadbackMismatch = "Archive final readback mismatch.";
constexpr std::string_view kReceiptMismatch = "Archive receipt mismatch.";
constexpr std::string_view kRestoredMismatch = "Restored archive receipt mismatch.";

bool same_rows(const Json& a, const Json& b) { return json::equal(a, b); }

bool same_tables(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !same_rows(ia->second, ib->second)) return false;
  }
  return true;
}

// Compares by value, so two show files that differ only in formatting count as the same archive.
bool same_archive(const Archive& a, const Archive& b) {
  return a.version == b.version && a.show_id == b.show_id && same_tables(a.records, b.records);
}

// The library as it stood before the transaction. read_rollback leaves tables_hash empty and
// plan_hashing fills it, so any check that uses the hash must come after planning.
struct RollbackCopy {
  std::string dir;
  TableSet tables;
  std::string tables_hash;  // hash(tables): sealed as `before` and in the recovery image
};

Result<RollbackCopy> read_rollback(const std::string& data_dir, const std::string& name,
                                   const ScopeTable& scopes) {
  // The name comes from the pending file, so its prefix and the identifier after it are checked
  // before it becomes part of a path.
  if (!name.starts_with(kRollbackPrefix)) return fail(std::string(kInvalidRollback));
  TRY(canonical(std::string_view(name).substr(kRollbackPrefix.size())));
  RollbackCopy copy{.dir = join(data_dir, name)};
  TRY(real_directory(copy.dir));
  auto files = TRY(store_split_stage::inventory(copy.dir));
  copy.tables = TRY(store_split_stage::load_copy(copy.dir, files, scopes));
  return copy;
}

// What `plan` makes of the copy's tables (it must not read or write a file, and only it may
// throw), planned on the caller's thread while the copy's hash is taken on a second one.
template <class Planned, class Plan>
std::optional<Planned> plan_hashing(RollbackCopy& copy, Plan plan) {
  std::optional<Planned> planned;
  // The two tasks share only copy.tables, which both just read; each writes its own result, so no
  // lock is needed. A planning failure stays inside `planned` for the caller to unwrap later.
  fork_join::both([&] { planned.emplace(plan(std::as_const(copy.tables))); },
                  [&] { copy.tables_hash = hash(copy.tables); });
  return planned;
}

// The image of the copy's tables under today's journal must be the one the intent sealed, and
// the copy's own recovery file must hold it.
Status check_retry_state(const std::string& store_dir, const RollbackCopy& copy,
                         const std::string& sealed) {
  // Built from the copy's tables but today's layout marker and journal, so a journal that has
  // moved on since the intent was sealed shows up as a different hash.
  auto image = TRY(store_split_stage::recovery_image_of(store_dir, copy.tables_hash));
  TRY(image.require_synced());
  if (store_replica_journal::recovery_hash(image) != sealed) return fail(std::string(kRetryChanged));
  return store_split_stage::verify_recovery(copy.dir, image);
}

// Every live entity is still before the transaction or already at its target.
Status check_live(const store_split_stage::HeldTables& live, const TableSet& before,
                  const TableSet& after) {
  if (live.size() != before.size()) return fail(std::string(kUnexpectedEdit));
  // Stepping both sets together relies on the equal sizes checked above: `ib` cannot run past the
  // end, and the name check catches sets of equal size with different entities.
  auto ib = before.begin();
  for (const auto& [entity, rows] : live) {
    const auto& [before_entity, before_rows] = *ib++;
    if (entity != before_entity) return fail(std::string(kUnexpectedEdit));
    if (store_split_stage::same_rows(rows, before_rows)) continue;
    auto target = after.find(entity);
    // After a crash between two writes, GameLog may already match `after` while Message still
    // matches `before`; both pass. A GameLog with one extra row matches neither and stops the run
    // before anything is overwritten.
    if (target == after.end() || !store_split_stage::same_rows(rows, target->second)) {
      return fail(std::string(kUnexpectedEdit));
    }
  }
  return ok();
}

// The live library as check_live and apply need it: its tables, only ever compared, and the
// engine's loads that read them, which apply commits through (each entity is written once, and
// nothing else writes to its files in between).
struct Live {
  store_split_stage::HeldTables tables;
  store_split_stage::LoadedDisks disks;
};

Result<Live> read_live(const std::string& store_dir, const ScopeTable& scopes) {
  Live live;
  live.tables = TRY(store_split_stage::active_rows(store_dir, scopes, &live.disks));
  return live;
}

// Brings each named entity to its target rows, skipping those already there. GameSession is the
// global file every show partition is placed by; the caller orders it.
Status apply(const std::string& store_dir, const ScopeTable& scopes,
             const std::vector<std::string>& order, Live& live_read, const TableSet& after) {
  const store_split_stage::HeldTables& live = live_read.tables;
  for (const std::string& entity : order) {
    auto target = after.find(entity);
    if (target == after.end()) return fail(std::string(kMissingPlanned));
    auto now = live.find(entity);
    // Lets a repeated run pass over entities an earlier run finished. `live` was read before the
    // first write, which is enough because an entity appears once in `order`.
    if (now != live.end() && store_split_stage::same_rows(now->second, target->second)) continue;
    if (entity == "GameSession") {
      // Sessions are not partitioned by show, so the whole table is replaced as one global file,
      // without a disk engine.
      TRY(store_files::write(join(join(store_dir, "global"), "GameSession.json"), target->second));
    } else {
      auto scope = scopes.find(entity);
      if (scope == scopes.end()) return fail(std::string(kMissingPlanned));
      auto loaded = live_read.disks.find(entity);
      // Falls back to a fresh load when the live read kept no disk for this entity.
      if (loaded == live_read.disks.end()) {
        auto fresh = TRY(store_split_disk::Disk::load(store_dir, entity, scope->second));
        loaded = live_read.disks.insert_or_assign(entity, std::move(fresh.disk)).first;
      }
      TRY(loaded->second.commit(target->second));
      // The disk has served its one commit; dropping it frees its rows before the next entity.
      live_read.disks.erase(loaded);
    }
    // Reached only after a real write; an entity already at its target skips it.
    failpoint::hit("archive.entity_written");
  }
  return ok();
}

Status final_readback(const std::string& store_dir, const ScopeTable& scopes,
                      const TableSet& after) {
  // Reads the store anew instead of relying on `live`, which still shows the state before apply.
  // No disks are collected, as nothing is committed after this.
  const auto back = TRY(store_split_stage::active_rows(store_dir, scopes, nullptr));
  if (!store_split_stage::same_tables(back, after)) return fail(std::string(kReadbackMismatch));
  return ok();
}

// Writes, reads back and compares by hash, so a receipt that did not land as intended fails the
// run while the pending file is still there. A repeated run simply writes the same receipt again.
Status write_receipt(const std::string& path, const Intent& intent, std::string_view mismatch) {
  TRY(write(path, intent));
  Intent back = TRY(read_intent_file(path));
  if (hash(back) != hash(intent)) return fail(std::string(mismatch));
  return ok();
}

// Removing the pending file ends the transaction, so everything else must be done before this
// call. Should a crash bring the file back before the folder is flushed, the next run finds the
// entities at their targets and finishes again.
Status finish(const std::string& data_dir) {
  TRY(fs::current().unlink(join(data_dir, kPendingFile)));
  failpoint::hit("archive.pending_removed");
  return store_split_stage::sync_dir(data_dir);
}

// Handles one show in either direction; intent.restoring decides how the target is planned and in
// which order the session row is written. Everything up to check_live leaves the live store
// untouched, so a refusal there changes nothing.
Status resume_single(const std::string& store_dir, const std::string& data_dir,
                     const ScopeTable& scopes, const Intent& intent) {
  TRY(real_directory(store_dir));
  if (!supported(intent)) return fail(std::string(kUnsupported));
  const auto layout = TRY(store_split_stage::active_marker(store_dir));
  // Ties the intent to the layout it was made under; a store with another marker is refused before
  // any rows are read.
  if (store_split_stage::layout_hash(layout) != intent.layout) return fail(std::string(kUnsupported));
  const std::string archive_dir = TRY(folder(data_dir, intent.id));
  TRY(real_directory(archive_dir));
  Archive archive = TRY(read_archive_file(join(archive_dir, kShowFile)));
  // A restore must name the archive it came from and an archiving must not, so the run stops when
  // the two disagree.
  if (intent.restoring != intent.restore_from.has_value()) return fail(std::string(kLineage));
  std::optional<std::string> original_dir;
  if (intent.restoring) {
    original_dir = TRY(folder(data_dir, *intent.restore_from));
    Intent original_receipt = TRY(read_intent_file(join(*original_dir, kCompletedFile)));
    if (original_receipt.version == 3) return fail(std::string(kOriginalChanged));
    Archive original = TRY(original_archive(data_dir, *intent.restore_from, intent));
    // The restore works from the show file in its own folder, which must still equal the one in
    // the original archive's folder.
    if (!same_archive(original, archive)) return fail(std::string(kOriginalChanged));
  }
  RollbackCopy copy = TRY(read_rollback(data_dir, intent.rollback, scopes));
  // `target` may fail, but its error is unwrapped only after the retry state has been checked, so
  // a changed journal is reported first.
  auto planned = plan_hashing<Result<TableSet>>(copy, [&](const TableSet& tables) {
    return target(tables, scopes, archive, intent.restoring);
  });
  if (!intent.recovery) {
    const std::string journal = store_replica_journal::journal_dir(store_dir);
    fs::Stat kept = TRY(fs::current().lstat(join(copy.dir, store_split_stage::kRecoveryFile)));
    // Without a sealed recovery hash there is nothing to compare a journal with, so either an
    // installed journal or a recovery file in the copy refuses the run.
    if (TRY(store_split_stage::installed_directory(journal)) || kept.exists) {
      return fail(std::string(kPreJournal));
    }
  } else {
    TRY(check_retry_state(store_dir, copy, *intent.recovery));
  }
  TableSet after = TRY(std::move(*planned));
  std::string after_hash;
  std::optional<Result<Live>> read;
  // The live library is read while the target's hash is taken; it is looked at only once the
  // snapshot has been found unchanged.
  fork_join::both([&] { read = read_live(store_dir, scopes); }, [&] { after_hash = hash(after); });
  // The archive, the state before and the state after are all hashed again from what is on disk
  // now. One difference is enough to stop, since the plan would no longer be the one that was
  // sealed.
  if (archive_hash(archive, intent.version == 3) != intent.archive ||
      copy.tables_hash != intent.before || after_hash != intent.after) {
    return fail(std::string(kSnapshotChanged));
  }
  Live live = TRY(std::move(*read));
  // The last gate before the first write to the live store.
  TRY(check_live(live.tables, copy.tables, after));

  std::vector<std::string> order;
  // Only the entities named in the archive are written; the final readback still compares the
  // whole library.
  for (const auto& [entity, rows] : archive.records) order.push_back(entity);
  // Archiving: the show's partitions are emptied before its session row goes, so a crash never
  // leaves rows placed by a show the library no longer names. Restoring: the row comes first.
  std::stable_partition(order.begin(), order.end(), [&](const std::string& entity) {
    // With GameLog, GameSession and Message, archiving gives GameLog, Message, GameSession, and
    // restoring gives GameSession, GameLog, Message.
    return (entity == "GameSession") == intent.restoring;
  });
  TRY(apply(store_dir, scopes, order, live, after));
  failpoint::hit("archive.applied");
  TRY(final_readback(store_dir, scopes, after));
  // Written after the readback, so a completed receipt means the live store was seen at its
  // target.
  TRY(write_receipt(join(archive_dir, kCompletedFile), intent, kReceiptMismatch));
  failpoint::hit("archive.completed_written");
  if (original_dir) {
    const std::string restored = join(*original_dir, kRestoredFile);
    // An existing receipt is kept, not overwritten. On a repeated run it matches this intent and
    // passes the comparison below; one left by a different restore fails it.
    if (!TRY(restored_receipt(*original_dir))) TRY(write(restored, intent));
    failpoint::hit("archive.restored_written");
    Intent back = TRY(read_intent_file(restored));
    if (hash(back) != hash(intent)) return fail(std::string(kRestoredMismatch));
  }
  return finish(data_dir);
}

// Each archive folder of a group holds the show.json the copy's tables give for its show; the
// folders.
Result<std::vector<std::string>> check_group_archives(
    const std::string& data_dir, const ScopeTable& scopes, const GroupIntent& intent,
    const store_show_archive::PreparedArchives& prepared) {
  std::vector<std::string> dirs;
  // Index i means the same show in the intent, the prepared archives and these hashes, because the
  // archives were prepared from the show ids in intent order.
  const std::vector<std::string> hashes = archive_hashes(prepared.archives);
  for (std::size_t i = 0; i < intent.archives.size(); ++i) {
    const Archive& computed = prepared.archives.at(i);
    const GroupShow& show = intent.archives[i];
    TRY(guard(computed, scopes));
    const std::string dir = TRY(folder(data_dir, show.id));
    TRY(real_directory(dir));
    Archive stored = TRY(read_archive_file(join(dir, kShowFile)));
    // Two separate proofs: the stored file equals what the copy yields, and what the copy yields
    // still has the sealed hash.
    if (!same_archive(stored, computed) || hashes.at(i) != show.archive) {
      return fail(std::string(kSnapshotChanged));
    }
    dirs.push_back(dir);
  }
  return dirs;
}

// Archives several shows in one rewrite of the library. There is no restoring form, and the
// recovery hash is checked in every case, unlike resume_single, which accepts an intent without
// one.
Status resume_group(const std::string& store_dir, const std::string& data_dir,
                    const ScopeTable& scopes, const GroupIntent& intent) {
  TRY(real_directory(store_dir));
  TRY(canonical(intent.id));
  // One is the only accepted form, and an empty list of shows is refused instead of being finished
  // as a transaction that does nothing.
  if (intent.bulk != 1 || intent.archives.empty()) return fail(std::string(kUnsupported));
  const auto layout = TRY(store_split_stage::active_marker(store_dir));
  if (store_split_stage::layout_hash(layout) != intent.layout) return fail(std::string(kUnsupported));
  RollbackCopy copy = TRY(read_rollback(data_dir, intent.rollback, scopes));
  std::vector<std::string> show_ids;
  for (const GroupShow& show : intent.archives) show_ids.push_back(show.show_id);
  auto planned = plan_hashing<Result<store_show_archive::PreparedArchives>>(
      copy, [&](const TableSet& tables) {
        return store_show_archive::prepare_archives(tables, scopes, show_ids);
      });
  TRY(check_retry_state(store_dir, copy, intent.recovery));
  auto prepared = TRY(std::move(*planned));
  // A reference into `prepared`, which must therefore stay alive and unchanged until the receipts
  // are written. The two tasks below both read from it.
  const TableSet& after = prepared.remaining;
  std::string after_hash;
  std::optional<Result<std::vector<std::string>>> checked;
  // The archive folders are read and checked while the target's hash is taken; what they show
  // counts only once the snapshot has been found unchanged.
  fork_join::both([&] { checked = check_group_archives(data_dir, scopes, intent, prepared); },
                  [&] { after_hash = hash(after); });
  if (copy.tables_hash != intent.before || after_hash != intent.after) {
    return fail(std::string(kSnapshotChanged));
  }
  const std::vector<std::string> dirs = TRY(std::move(*checked));
  // Read only once the archive folders are proven, so no rows leave the live store before their
  // archives are known to hold them.
  Live live = TRY(read_live(store_dir, scopes));
  TRY(check_live(live.tables, copy.tables, after));

  std::vector<std::string> order;
  for (const auto& [entity, rows] : after) {
    auto before = copy.tables.find(entity);
    // Compares the target with the copy and not with the live store, so a repeated run builds the
    // same list and leaves the skipping to apply. A table without rows of the archived shows does
    // not change and stays out.
    if (before == copy.tables.end() || !same_rows(before->second, rows)) order.push_back(entity);
  }
  // The sessions go last, so while partitions are being emptied the library still names the shows
  // they belong to.
  std::stable_partition(order.begin(), order.end(),
                        [](const std::string& entity) { return entity != "GameSession"; });
  TRY(apply(store_dir, scopes, order, live, after));
  failpoint::hit("archive.applied");
  TRY(final_readback(store_dir, scopes, after));
  for (std::size_t i = 0; i < intent.archives.size(); ++i) {
    const GroupShow& show = intent.archives[i];
    // Every show gets its own receipt with its own id and archive hash, while `before` and `after`
    // describe the rewrite of the whole group.
    Intent receipt{.version = 2,
                   .id = show.id,
                   .rollback = intent.rollback,
                   .recovery = intent.recovery,
                   .layout = intent.layout,
                   .restoring = false,
                   .before = intent.before,
                   .after = intent.after,
                   .archive = show.archive};
    // A crash between two receipts leaves the pending file in place, and the next run writes the
    // full set again.
    TRY(write_receipt(join(dirs[i], kCompletedFile), receipt, kReceiptMismatch));
    failpoint::hit("archive.completed_written");
  }
  return finish(data_dir);
}

}  // namespace

// Absence is a plain false, but a link or folder under the pending name is an error, so it cannot
// pass for an idle data folder.
Result<bool> pending_exists(const std::string& data_dir) {
  fs::Stat st = TRY(fs::current().lstat(join(data_dir, kPendingFile)));
  if (!st.exists) return false;
  if (st.kind != fs::Kind::file) return fail(std::string(kInvalidPending));
  return true;
}

// Also fails when the pending file cannot be examined, so an unknown state does not count as idle.
Status require_idle(const std::string& data_dir) {
  if (TRY(pending_exists(data_dir))) return fail(std::string(kPendingRecovery));
  return ok();
}

// Returns success at once when nothing is pending, so it can be called without checking first. The
// data folder is taken as the parent of the store folder.
Status resume(const std::string& store_dir, const ScopeTable& scopes) {
  auto data_dir = parent_of(store_dir);
  if (!data_dir) return fail(std::string(kMissingParent));
  if (!TRY(pending_exists(*data_dir))) return ok();
  // An intent is a few hundred bytes; anything larger than a kept file is damage.
  const std::string path = join(*data_dir, kPendingFile);
  auto bytes = fs::read_kept(path);
  if (!bytes) {
    // A refusal of the file itself is reported as an invalid pending file; other read errors keep
    // their own message.
    if (fs::is_kept_refusal(bytes.error(), path)) return fail(std::string(kInvalidPending));
    return fail(std::move(bytes).error());
  }
  Json pending = TRY(json::parse(*bytes));
  // The mere presence of "bulk" selects the group form; resume_group checks its value.
  if (pending.is_object() && json::member(pending, "bulk")) {
    return resume_group(store_dir, *data_dir, scopes, TRY(read_group_intent(pending)));
  }
  return resume_single(store_dir, *data_dir, scopes, TRY(read_intent(pending)));
}

}  // namespace corvanta::archive_transaction
