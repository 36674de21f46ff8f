/*
 * Rehearses the hand-back on a throwaway copy and answers the export id only if every comparison
 * held. Control runs from rehearse_locked(), which reads the exit image and checks the browser
 * state before it creates anything, through rehearse_in(), which does the work in the scratch
 * folder, and back for removal and a last look at the live library. The image's tables are the
 * reference throughout: the copied files, the writer's rows and the migrated store are each
 * compared with them. verify_copy() and copy_bytes() also serve as the strict check of any flat
 * copy.
 */
#include "recovery/legacy_exit_rehearsal.hpp"

#include <optional>

#include "archive/rollback_copy.hpp"
#include "journal/replica_engine.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/store_split_stage.hpp"
#include "storage/active_tables.hpp"
#include "storage/stage_support.hpp"
#include "store/store_files.hpp"
#include "store/store_writer.hpp"

namespace corvanta::legacy_exit {

namespace {

using paths::join;
namespace journal = store_replica_journal;

constexpr std::string_view kInstanceLockFile = ".corvanta-instance.lock";
// Bounded as every reader of a copy is; the reader also refuses anything that is not a plain file.
Result<std::string> entity_bytes(const std::string& path) {
  return fs::read_kept(path, {.max_bytes = store_split_stage::kCopyEntityLimit});
}

// All round trip comparisons share this one message, so a failure does not tell which of them it
// was.
Status require(bool holds) {
  if (!holds) return fail(std::string(kRoundTripFailed));
  return ok();
}

// The scratch writer reads exactly the image's rows, entity by entity.
Status read_through_writer(const std::string& flat, const TableSet& tables) {
  auto writer = store_writer::Store::flat(flat);
  for (const auto& [entity, rows] : tables) {
    store_writer::Snapshot snapshot = TRY(writer->read_snapshot(entity));
    // The sizes are compared first, which also keeps the index below in range. Rows must match in
    // order, not just as a set.
    bool same = snapshot.rows.size() == rows.size();
    for (std::size_t k = 0; same && k < rows.size(); ++k)
      same = json::equal(snapshot.rows[k]->tree(), rows[k]);
    if (!same) return fail(std::string(kFlatRowsDiffer));
  }
  TRY(writer->close());
  return ok();
}

// Everything between the scratch folder's creation and its removal; whatever this answers, the
// caller removes the folder.
Status rehearse_in(const std::string& scratch, const std::string& copy, const ExitImage& image,
                   const ScopeTable& scopes, const std::string& live_root) {
  const std::string flat = join(scratch, "local-first");
  // Owner-only like every folder of the store: it receives the account's rows.
  TRY(store_split_stage::detail::make_dir_new(flat));
  // Fresh files, never links into the copy: nothing the scratch store does can reach it.
  for (const auto& [entity, rows] : image.tables) {
    const std::string name = entity + ".json";
    TRY(store_files::install(join(flat, name), TRY(entity_bytes(join(copy, name)))));
  }
  failpoint::hit("rollback.rehearsal_copied");
  // Compares with the image's rows and not with the source copy, so a wrong byte is caught whether
  // it was in the copy already or came from installing.
  TRY(verify_copy(flat, image.tables));

  // Held until this function returns, so it covers both migration calls and is released before the
  // caller removes the folder.
  const store_files::InstanceLock lock = TRY(store_files::try_instance_lock(flat));
  TRY(read_through_writer(flat, image.tables));
  const std::string first = TRY(store_split_stage::activate_locked(flat, scopes));
  failpoint::hit("rollback.rehearsal_activated");
  const journal::ReplicaImage seeded =
      TRY(journal::execute(first, journal::Request{journal::OpenRequest{image.exit.target}}));
  // A second call on a store already migrated must change nothing: it has to answer the same
  // folder, and the rows and journal are compared only after it.
  const std::string second = TRY(store_split_stage::activate_locked(flat, scopes));
  failpoint::hit("rollback.rehearsal_reactivated");
  const journal::ReplicaImage live =
      TRY(journal::execute(live_root, journal::Request{journal::SnapshotRequest{}}));

  TRY(require(second == first));
  TRY(require(same_tables(TRY(store_split_stage::active_tables(second, scopes)), image.tables)));
  TRY(require(seeded.queue.is_array() && seeded.queue.empty()));
  TRY(require(json::equal(seeded.id_map, live.id_map)));
  // A snapshot, not another open, so it shows what the first open left in the journal.
  const journal::ReplicaImage reopened =
      TRY(journal::execute(second, journal::Request{journal::SnapshotRequest{}}));
  TRY(require(reopened == seeded));
  return ok();
}

}  // namespace

// Member order in memory does not matter: {"theme":"dark","id":"settings"} in an array gives
// [{"id":"settings","theme":"dark"}].
std::string copy_bytes(const Json& rows) { return json::compact(json::canonical(rows)); }

Status verify_copy(const std::string& dir, const TableSet& tables) {
  // lstat does not follow links, so a link to a good folder is refused as well.
  const fs::Stat st = TRY(fs::current().lstat(dir));
  if (!st.exists || st.kind != fs::Kind::dir) return fail(std::string(kRedirectedCandidate));
  std::size_t counted = 0;
  for (const std::string& name : TRY(fs::current().list_dir(dir))) {
    const std::string path = join(dir, name);
    const fs::Stat entry = TRY(fs::current().lstat(path));
    // Handled before the link and name checks and never counted, so a copy passes with or without
    // the lock.
    if (name == kInstanceLockFile) {
      if (entry.kind != fs::Kind::file) return fail(std::string(kUnexpectedLock));
      continue;
    }
    if (entry.kind != fs::Kind::file) return fail(std::string(kIrregularFile));
    if (entry.nlink > 1) return fail(std::string(kSharedFile));
    if (!utf8::valid(name) || !name.ends_with(".json")) return fail(std::string(kUnexpectedFile));
    // Drops the five characters of ".json": "GameLog.json" looks up "GameLog".
    auto table = tables.find(name.substr(0, name.size() - 5));
    if (table == tables.end()) return fail(std::string(kUnexpectedFile));
    if (TRY(entity_bytes(path)) != copy_bytes(table->second)) return fail(std::string(kCopyReadback));
    ++counted;
  }
  // Names in a folder are unique and each counted one matched a table, so equal counts mean no
  // table lacks its file.
  if (counted != tables.size()) return fail(std::string(kIncompleteCopy));
  return ok();
}

Result<std::string> rehearse_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                    std::string_view id, const Observation& observed,
                                    const std::string& live_root) {
  const ExitImage image = TRY(exit_image_locked(flat_dir, scopes, id));
  TRY(require_original(observed.pair, image.exit.original));
  // The image has checked the parent and the id, so both are safe to build paths from.
  const std::string data = *paths::parent_of(flat_dir);
  const std::string copy = join(data, std::string(store_split_stage::kRollbackPrefix) + image.exit.id);
  const std::string scratch = join(data, std::string(kScratchPrefix) + uuid::new_v4());
  TRY(store_split_stage::detail::make_dir_new(scratch));

  // Kept as a value instead of returned at once, so a failed rehearsal still reaches the removal.
  // If the removal fails too, that error is the one answered.
  const Status rehearsed = rehearse_in(scratch, copy, image, scopes, live_root);
  // remove_all never follows a link, so nothing outside the scratch folder can be removed.
  if (!fs::remove_all(scratch)) return fail(std::string(kCleanupFailed));
  TRY(rehearsed);

  TRY(require_idle(data));
  // Reads the exit again after all the work, since the earlier results only hold for a library
  // that stayed the same meanwhile.
  const LegacyExit again = TRY(legacy_exit_locked(flat_dir, scopes, image.exit.id));
  if (again.receipt != image.exit.receipt) return fail(std::string(kChangedDuringRehearsal));
  return image.exit.id;
}

}  // namespace corvanta::legacy_exit
