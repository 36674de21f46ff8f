/*
 * Computes one hash over the layout marker and the two storage identities found beside a flat
 * folder, and compares it with an earlier value. rollback_layout runs checked_parent first, so the
 * folders and the marker are checked before sealed_id reads the identities of the active folder
 * and of the journal folder inside it. The first failing step decides the refusal text. No state
 * is kept between calls, so each call reads the disk again.
 */
#include "recovery/legacy_exit_layout.hpp"

#include <optional>

#include "journal/store_replica_journal.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "recovery/store_split_stage.hpp"
#include "storage/active_layout.hpp"
#include "storage/storage_identity.hpp"

namespace corvanta::legacy_exit {

namespace {

using paths::join;
using store_split_stage::optional_metadata;

using store_split_stage::kActiveDir;

// A path that is there as this kind itself, not through a link; a missing path is not.
Result<bool> is_kind(const std::string& path, fs::Kind kind) {
  std::optional<fs::Stat> st = TRY(optional_metadata(path));
  return st && st->kind == kind;
}

// One identity file, held to a plain file first so a link or folder in its place is named as a
// redirected receipt rather than a damaged identity.
Result<std::string> identity_in(const std::string& path) {
  if (!TRY(is_kind(path, fs::Kind::file))) return fail(std::string(kRedirectedReceipt));
  std::optional<std::string> id = TRY(store_split_stage::installation_id(path));
  if (!id) return fail(std::string(kMissingReceipt));
  return *id;
}

}  // namespace

Result<std::string> checked_parent(const std::string& flat_dir) {
  std::optional<std::string> data = paths::parent_of(flat_dir);
  if (!data) return fail(std::string(kMissingLibraryParent));
  const std::string active = join(*data, kActiveDir);
  // The checks run left to right and stop at the first miss. A system error inside is_kind leaves
  // through TRY with its own text, not as a redirected input.
  if (!TRY(is_kind(flat_dir, fs::Kind::dir)) || !TRY(is_kind(active, fs::Kind::dir)) ||
      !TRY(is_kind(join(active, store_split_stage::kLayoutFile), fs::Kind::file)))
    return fail(std::string(kRedirectedInput));
  // The marker has to be read before the backup check, because the backup's folder name comes from
  // it.
  const store_split_stage::ActiveLayout layout = TRY(store_split_stage::active_marker(active));
  if (!TRY(is_kind(join(*data, layout.backup_folder), fs::Kind::dir)))
    return fail(std::string(kRedirectedBackup));
  return *data;
}

Result<std::string> sealed_id(const std::string& migrated_dir) {
  if (!TRY(is_kind(migrated_dir, fs::Kind::dir))) return fail(std::string(kRedirectedStore));
  // The marker beside the folder is read before the inner file, so when both are damaged the outer
  // one's fault is reported.
  const std::string outer = TRY(identity_in(TRY(store_split_stage::installed_marker(migrated_dir))));
  const std::string inner = TRY(identity_in(join(migrated_dir, store_split_stage::kIdentityFile)));
  if (outer != inner) return fail(std::string(kIdentityMismatch));
  return inner;
}

Result<std::string> rollback_layout(const std::string& flat_dir) {
  const std::string data = TRY(checked_parent(flat_dir));
  const std::string active = join(data, kActiveDir);
  const store_split_stage::ActiveLayout layout = TRY(store_split_stage::active_marker(active));
  const std::string store_id = TRY(sealed_id(active));
  const std::string journal_id =
      TRY(sealed_id(join(active, store_replica_journal::kJournalFolder)));
  // The raw pieces supply the punctuation, and hash_form goes in raw because it is already JSON
  // text; quoting it would change the value. Identities A and B end the hashed text as ,"A","B"].
  json::CompactHasher hasher;
  hasher.raw("[");
  hasher.value(Json("legacy-exit-v1"));
  hasher.raw(",");
  hasher.raw(store_split_stage::hash_form(layout));
  hasher.raw(",");
  hasher.value(Json(store_id));
  hasher.raw(",");
  hasher.value(Json(journal_id));
  hasher.raw("]");
  return hasher.finish();
}

Status check_layout(const std::string& flat_dir, const std::string& expected) {
  // A layout that cannot be computed keeps its own error; this text is only for one that was
  // computed and differs.
  if (TRY(rollback_layout(flat_dir)) != expected) return fail(std::string(kInstallationChanged));
  return ok();
}

}  // namespace corvanta::legacy_exit
