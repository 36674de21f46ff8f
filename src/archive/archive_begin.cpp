/*
 * Starts the archiving, removal or restoring of shows as a recorded transaction. The tables are
 * read and hashed, a rollback copy of them is published, each archive gets its own folder, and a
 * pending file naming all of this by id and hash is written before resume carries the change out.
 * The two entry points whose names end in _locked first compare the caller's selection with the
 * present library, then hand over to begin for one show or begin_group for several. A failure
 * before the pending file is written leaves no recorded intent.
 */
#include "archive/archive_begin.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "archive/archive_catalogue.hpp"
#include "archive/rollback_copy.hpp"
#include "archive/store_archive_transaction.hpp"
#include "platform/failpoint.hpp"
#include "platform/fork_join.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "storage/active_layout.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"
#include "storage/stage_support.hpp"
#include "storage/storage_identity.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;

constexpr std::string_view kNotCurrent = "Select a current, unrestored archive.";
constexpr std::string_view kAlreadyArchived = "This show already has a current archive.";
constexpr std::string_view kChosenArchived = "A chosen show already has a current archive.";
constexpr std::string_view kInvalidRollbackFolder = "Invalid rollback folder.";
constexpr std::string_view kReviewAgain = "Show or account changed. Review the library again.";
constexpr std::string_view kInvalidAction = "Invalid local maintenance action.";
constexpr std::string_view kShowsChanged = "Shows changed. Review the library again.";
constexpr std::string_view kNothingToArchive = "Every show is marked to keep. Nothing to archive.";
constexpr std::string_view kLegacyIncompatible =
    "This library needs archive refresh exclusions that Release R cannot enforce.";

// What the opening checks leave for the rest of a begin. The hash and the rollback copy both
// describe `before`, so it must not be changed after open has filled it.
struct Opened {
  std::string data_dir;
  Catalogue catalogue;
  store_split_stage::HeldTables held;  // the reading `before` was made from
  TableSet before;
  std::string before_hash;
  store_split_stage::Recovery recovery;
};

// The checks every begin makes before it builds anything. `plan` (which must not touch a file,
// and alone may throw) is handed the tables before while their hash is taken on a second thread;
// what it makes is for the caller to look at once these checks and its own have passed.
template <class Plan>
Result<Opened> open(const std::string& store_dir, const ScopeTable& scopes, Plan&& plan) {
  auto data_dir = paths::parent_of(store_dir);
  if (!data_dir) return fail(std::string(kMissingParent));
  TRY(require_idle(*data_dir));
  TRY(real_directory(store_dir));
  TRY(store_split_stage::backup_for(join(*data_dir, "local-first"), store_dir));
  Opened out{.data_dir = *data_dir};
  out.catalogue = TRY(catalogue(store_dir, scopes));
  // The held reading is kept beside the values made from it because publish_hashing passes it on
  // with the rollback copy.
  out.held = TRY(store_split_stage::active_rows(store_dir, scopes, nullptr));
  out.before = store_split_stage::values_of(out.held);
  // Both sides only read the tables, so they can share them without a lock. Both have ended when
  // this returns, which the next line needs: it looks for the recovery image by the finished hash.
  fork_join::both([&] { plan(std::as_const(out.before)); }, [&] { out.before_hash = hash(out.before); });
  out.recovery = TRY(store_split_stage::recovery_image_of(store_dir, out.before_hash));
  TRY(out.recovery.require_synced());
  return out;
}

// Publishes the rollback copy of the tables before; the hash of the tables after, which needs no
// file, is taken meanwhile on a second thread.
Result<std::string> publish_hashing(const Opened& opened, const ScopeTable& scopes,
                                    const TableSet& after, std::string& after_hash) {
  // Empty until the first task fills it; both tasks have ended before it is moved out. If
  // publishing fails, the hash is still set, but the callers return the error and do not use it.
  std::optional<Result<std::string>> rollback;
  fork_join::both(
      [&] {
        rollback = store_split_stage::publish_recovery(opened.data_dir, scopes, opened.before,
                                                       opened.recovery, [] { return ok(); },
                                                       &opened.held);
      },
      [&] { after_hash = hash(after); });
  return std::move(*rollback);
}

// The intents keep the rollback folder's last path component, not its full path, so a path without
// one is refused here.
Result<std::string> folder_name(const std::string& path) {
  auto name = paths::file_name(path);
  if (!name || name->empty()) return fail(std::string(kInvalidRollbackFolder));
  return std::string(*name);
}

// A new archive folder holding show.json; its id.
Result<std::string> create_archive(const std::string& data_dir, const Archive& archive) {
  // A new id for each archive, also for a restore, which therefore gets its own folder and leaves
  // the folder it restores from in place.
  const std::string id = uuid::new_v4();
  const std::string dir = TRY(folder(data_dir, id));
  TRY(store_split_stage::detail::make_dir_new(dir));
  TRY(write(join(dir, kShowFile), archive));
  failpoint::hit("archive.show_written");
  return id;
}

Status write_pending(const std::string& data_dir, const auto& intent) {
  // The rollback copy and the archive folders must be durable before the intent names them.
  TRY(store_split_stage::sync_dir(data_dir));
  // From here on the intent is on disk. Anything it names must be complete before this line.
  TRY(write(join(data_dir, kPendingFile), intent));
  failpoint::hit("archive.pending_written");
  return ok();
}

}  // namespace

// For archive and remove `target_id` is a show id, for restore it is an archive id. Archive and
// remove build the same split; they differ only in the intent's version and in the flag given to
// archive_hash.
Result<std::string> begin(const std::string& store_dir, const ScopeTable& scopes, Operation op,
                          const std::string& target_id) {
  const bool restoring = op == Operation::restore;
  std::optional<Result<store_show_archive::PreparedArchive>> split;
  Opened opened = TRY(open(store_dir, scopes, [&](const TableSet& before) {
    // The result is stored, not looked at, so the catalogue checks below come first: a show that
    // is already archived gets that message, not an error of the split.
    if (!restoring) split = store_show_archive::prepare_archive(before, scopes, target_id);
  }));
  if (restoring) {
    bool current = false;
    for (const ArchivedShow& entry : opened.catalogue.entries) {
      // Only an archive that is still listed and not marked deleted can be restored; a show id
      // passed by mistake matches nothing.
      if (entry.archive_id == target_id && !entry.deleted) current = true;
    }
    if (!current) return fail(std::string(kNotCurrent));
  } else {
    for (const ArchivedShow& entry : opened.catalogue.entries) {
      // Deleted entries are not skipped here, unlike above: any entry for the show blocks a second
      // one.
      if (entry.show_id == target_id) return fail(std::string(kAlreadyArchived));
    }
  }
  Archive archive;
  TableSet after;
  if (restoring) {
    // A restore makes no split. It loads the stored archive and computes the tables after from the
    // present tables and that archive.
    archive = TRY(original_archive(opened.data_dir, target_id, std::nullopt));
    after = TRY(target(opened.before, scopes, archive, true));
  } else {
    // Set whenever this branch is reached, because open succeeds only after the plan has run.
    auto prepared = TRY(std::move(*split));
    // Must come before the next line, which moves the archive out of `prepared`.
    after = TRY(target(prepared, scopes));
    archive = std::move(prepared.archive);
  }
  std::string after_hash;
  const std::string rollback = TRY(publish_hashing(opened, scopes, after, after_hash));
  const std::string id = TRY(create_archive(opened.data_dir, archive));
  const auto layout = TRY(store_split_stage::active_marker(store_dir));
  // Version 3 marks a removal; archive and restore write 2. Only a restore fills restore_from,
  // with the archive it came from, while `id` names the folder just created.
  Intent intent{.version = op == Operation::remove ? 3u : 2u,
                .id = id,
                .rollback = TRY(folder_name(rollback)),
                .recovery = store_replica_journal::recovery_hash(opened.recovery),
                .layout = store_split_stage::layout_hash(layout),
                .restoring = restoring,
                .restore_from = restoring ? std::optional<std::string>(target_id) : std::nullopt,
                .before = opened.before_hash,
                .after = after_hash,
                .archive = archive_hash(archive, op == Operation::remove)};
  TRY(write_pending(opened.data_dir, intent));
  // An error here comes after the intent was written, so a failed begin does not mean that nothing
  // on disk has changed.
  TRY(resume(store_dir, scopes));
  return id;
}

// Archives several shows as one change: each gets its own folder, but one rollback copy and one
// pending file cover them together. Returns how many archives were made.
Result<std::size_t> begin_group(const std::string& store_dir, const ScopeTable& scopes,
                                const std::vector<std::string>& show_ids) {
  std::optional<Result<store_show_archive::PreparedArchives>> split;
  Opened opened = TRY(open(store_dir, scopes, [&](const TableSet& before) {
    split = store_show_archive::prepare_archives(before, scopes, show_ids);
  }));
  const std::set<std::string> chosen(show_ids.begin(), show_ids.end());
  for (const ArchivedShow& entry : opened.catalogue.entries) {
    // One chosen show with an entry in the catalogue refuses the whole group before anything is
    // written.
    if (chosen.contains(entry.show_id)) return fail(std::string(kChosenArchived));
  }
  auto prepared = TRY(std::move(*split));
  // Guards each archive before the rollback copy is published, so a refused one leaves no folders
  // behind.
  for (const Archive& archive : prepared.archives) TRY(guard(archive, scopes));
  std::string after_hash;
  // The tables after are what remains once every chosen show has been taken out, so this one hash
  // covers the group.
  const std::string rollback = TRY(publish_hashing(opened, scopes, prepared.remaining, after_hash));
  GroupIntent intent{.bulk = 1};
  const std::vector<std::string> hashes = archive_hashes(prepared.archives);
  // hashes[k] belongs to archives[k], so both lists must keep the same order. If creating a later
  // folder fails, the function returns before the pending file is written, and no intent names a
  // partial group.
  for (std::size_t k = 0; k < prepared.archives.size(); ++k) {
    const Archive& archive = prepared.archives[k];
    const std::string id = TRY(create_archive(opened.data_dir, archive));
    intent.archives.push_back(GroupShow{.id = id, .show_id = archive.show_id, .archive = hashes[k]});
  }
  const auto layout = TRY(store_split_stage::active_marker(store_dir));
  intent.id = uuid::new_v4();
  intent.rollback = TRY(folder_name(rollback));
  intent.recovery = store_replica_journal::recovery_hash(opened.recovery);
  intent.layout = store_split_stage::layout_hash(layout);
  intent.before = opened.before_hash;
  intent.after = after_hash;
  TRY(write_pending(opened.data_dir, intent));
  TRY(resume(store_dir, scopes));
  return prepared.archives.size();
}

// Acts on one library choice. The choices are read again and the selection must equal one of them,
// so a choice made from an outdated list is refused instead of being applied to a changed show.
Result<std::string> manage_locked(const std::string& store_dir, const std::string& owner,
                                  const Choice& selection, const std::string& operation) {
  const ScopeTable scopes = store_split_scopes::scopes();
  auto choices = TRY(choices_locked(store_dir, scopes, owner));
  if (std::find(choices.begin(), choices.end(), selection) == choices.end()) {
    return fail(std::string(kReviewAgain));
  }
  const bool archived = selection.archive_id.has_value();
  // Archive and delete need a choice without an archive id, restore needs one with it. Other
  // pairs, such as restoring a show that is not archived, end in the invalid action error.
  if ((operation == "archive" || operation == "delete") && !archived) {
    return begin(store_dir, scopes, operation == "archive" ? Operation::archive : Operation::remove,
                 selection.show_id);
  }
  if (operation == "restore" && archived) {
    return begin(store_dir, scopes, Operation::restore, *selection.archive_id);
  }
  return fail(std::string(kInvalidAction));
}

Result<std::size_t> archive_all_except_locked(const std::string& store_dir,
                                              const std::string& owner,
                                              const std::vector<LibraryShow>& reviewed,
                                              const std::vector<std::string>& keep) {
  const ScopeTable scopes = store_split_scopes::scopes();
  LibraryReview library = TRY(library_locked(store_dir, scopes, owner));
  // Compares the whole lists, order included, so a show added, removed, altered or moved since the
  // review stops the action.
  if (library.shows != reviewed) return fail(std::string(kShowsChanged));
  std::set<std::string> kept(keep.begin(), keep.end());
  // An unknown id in `keep` is refused rather than ignored, since ignoring it could archive a show
  // that was meant to stay.
  for (const std::string& id : kept) {
    bool known = false;
    for (const LibraryShow& show : reviewed) known = known || show.show_id == id;
    if (!known) return fail(std::string(kShowsChanged));
  }
  std::vector<std::string> chosen;
  // Keeps the reviewed order. With A, B and C reviewed and B kept, A and C are archived.
  for (const LibraryShow& show : reviewed) {
    if (!kept.contains(show.show_id)) chosen.push_back(show.show_id);
  }
  // Stops here so that an empty group never publishes a rollback copy or writes an intent.
  if (chosen.empty()) return fail(std::string(kNothingToArchive));
  return begin_group(store_dir, scopes, chosen);
}

Status require_legacy_compatible(const std::string& store_dir, const ScopeTable& scopes) {
  Catalogue found = TRY(catalogue(store_dir, scopes));
  // Any catalogue entry is enough to refuse, including one marked deleted, because the flag is not
  // looked at.
  if (!found.entries.empty()) return fail(std::string(kLegacyIncompatible));
  return ok();
}

}  // namespace corvanta::archive_transaction
