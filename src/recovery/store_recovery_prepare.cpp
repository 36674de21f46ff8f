// Building and checking the isolated recovery profile of a pending rollback (Broker::prepare and
// Broker::verify). On disk the preparation moves through: a stage folder being filled; the
// verified exit copy (one rename of the stage); a profile folder being filled; the ready file
// (the profile is published); the profile's name in the selection. A repeated preparation resumes
// where the last one stopped: an exit copy is verified instead of rebuilt, a ready file skips the
// building of the profile, and a profile folder without a ready file is never used again (a new
// folder is taken). Nothing is ever removed, and after each stage the exit image's receipt is read
// again, so a rollback intent or library that moved meanwhile stops the work.
//
// Failpoints, one after each stage: recovery.prepare_staged, recovery.prepare_copied,
// recovery.prepare_profile_filled, recovery.prepare_published, recovery.prepare_selected.

#include <cerrno>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/legacy_exit_profile.hpp"
#include "recovery/legacy_exit_rehearsal.hpp"
#include "recovery/store_recovery_broker.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_recovery_broker {

namespace {

using legacy_exit::ExitImage;
using legacy_exit::LegacyExit;
using legacy_exit::Observation;
using paths::join;

Result<bool> exists_here(const std::string& path) {
  const fs::Stat st = TRY(fs::current().lstat(path));
  return st.exists;
}

// The receipt of the pending rollback read again must still be the one the work started from.
Status same_receipt(const std::string& flat_dir, const LegacyExit& exit, std::string_view changed) {
  const LegacyExit again = TRY(legacy_exit::resume_locked(flat_dir, store_split_scopes::scopes()));
  if (again.receipt != exit.receipt) return fail(std::string(changed));
  return ok();
}

// One <Entity>.json per table, each written anew with the durable file write.
Status write_tables(const std::string& dir, const legacy_exit::TableSet& tables) {
  for (const auto& [entity, rows] : tables)
    TRY(store_files::install(join(dir, entity + ".json"), legacy_exit::copy_bytes(rows)));
  return ok();
}

// Builds the exit copy of `image` at `copy` through a stage folder beside it.
Status build_exit_copy(const std::string& flat_dir, const std::string& parent, const std::string& copy,
                       const ExitImage& image) {
  const std::string stage = join(parent, std::string(legacy_exit::kExitStagePrefix) + uuid::new_v4());
  // Owner-only like every folder of the store: the stage receives the account's rows.
  TRY(fs::current().mkdir(stage, fs::owner_only_dir));
  TRY(write_tables(stage, image.tables));
  TRY(legacy_exit::verify_copy(stage, image.tables));
  TRY(store_split_stage::sync_tree(stage));
  failpoint::hit("recovery.prepare_staged");
  if (TRY(exists_here(copy))) return fail(std::string(kChangedDuringPreparation));
  TRY(same_receipt(flat_dir, image.exit, kChangedDuringPreparation));
  // Never onto an exit copy that appeared since the look above: that one was verified by nobody.
  if (Status renamed = fs::current().rename_noreplace(stage, copy); !renamed) {
    if (renamed.error() == fs::errno_message(copy, EEXIST) || TRY(exists_here(copy)))
      return fail(std::string(kChangedDuringPreparation));
    return renamed;
  }
  TRY(store_split_stage::sync_dir(parent));
  failpoint::hit("recovery.prepare_copied");
  TRY(legacy_exit::verify_copy(copy, image.tables));
  return same_receipt(flat_dir, image.exit, kChangedDuringReadback);
}

// Builds and publishes a new profile folder for `image`; the ready file is its last step.
Status build_profile(const std::string& flat_dir, const std::string& parent, const ExitImage& image) {
  const std::string copy = legacy_exit::candidate(parent, image.exit);
  TRY(legacy_exit::verify_copy(copy, image.tables));
  const std::string folder = uuid::new_v4();
  const std::string profile = legacy_exit::profile_folder(parent, folder);
  const std::string store = join(profile, legacy_exit::kProfileStore);
  TRY(fs::current().mkdir(profile, fs::owner_only_dir));
  TRY(fs::current().mkdir(store, fs::owner_only_dir));
  TRY(write_tables(store, image.tables));
  const std::string binding = join(profile, legacy_exit::kBindingFile);
  TRY(store_files::install(
      binding, legacy_exit::encode(legacy_exit::Binding{.version = 1, .receipt = image.exit.receipt, .folder = folder})));
  TRY(store_split_stage::sync_tree(profile));
  TRY(store_split_stage::sync_dir(parent));
  failpoint::hit("recovery.prepare_profile_filled");
  TRY(legacy_exit::verify_copy(store, image.tables));
  TRY(legacy_exit::verify_copy(copy, image.tables));
  TRY(same_receipt(flat_dir, image.exit, kChangedDuringStaging));
  TRY(fs::hard_link(binding, legacy_exit::ready_file(parent, image.exit)));
  TRY(store_split_stage::sync_dir(parent));
  failpoint::hit("recovery.prepare_published");
  return ok();
}

}  // namespace

Result<std::string> Broker::prepare(const Observation& observed, const Observation& target) {
  std::optional<Selection> selection = TRY(read(root));
  if (!selection) return fail(std::string(kMissingSelection));
  if (selection->phase != "preparing") return fail(std::string(kPreparationFinished));
  TRY(plan());

  const std::string flat_dir = join(root, "local-first");
  const auto scopes = store_split_scopes::scopes();
  const ExitImage image = TRY(legacy_exit::resume_image(flat_dir, scopes));
  // The target browser must hold the hand-back before a single folder is made for it.
  TRY(legacy_exit::check_target(image.exit, target));

  const std::string parent = TRY(legacy_exit::checked_parent(flat_dir));
  const std::string copy = legacy_exit::candidate(parent, image.exit);
  if (TRY(exists_here(copy))) {
    TRY(legacy_exit::verify_copy(copy, image.tables));
    TRY(same_receipt(flat_dir, image.exit, kChangedDuringReadback));
  } else {
    TRY(build_exit_copy(flat_dir, parent, copy, image));
  }

  const ExitImage again = TRY(legacy_exit::resume_image(flat_dir, scopes));
  TRY(legacy_exit::check_pair(again.exit, observed, target, false));
  const std::string parent_again = TRY(legacy_exit::checked_parent(flat_dir));
  if (!TRY(exists_here(legacy_exit::ready_file(parent_again, again.exit))))
    TRY(build_profile(flat_dir, parent_again, again));

  const std::string profile = TRY(legacy_exit::verify_profile_locked(flat_dir, scopes, observed, target, false));
  const std::optional<std::string> name = paths::file_name(profile);
  if (!name || name->empty()) return fail(std::string(kInvalidProfile));
  if (!selection->folder) selection->folder = *name;
  if (*selection->folder != *name) return fail(std::string(kSelectionChanged));
  TRY(save(root, *selection));
  failpoint::hit("recovery.prepare_selected");
  if (!profile_lock)
    profile_lock.emplace(TRY(store_files::try_instance_lock(join(profile, legacy_exit::kProfileStore))));
  return selection->receipt;
}

Result<std::string> Broker::verify(const Observation& observed, const Observation& target, bool cleared) {
  std::optional<Selection> selection = TRY(read(root));
  if (!selection) return fail(std::string(kMissingSelection));
  if (selection->phase != "preparing" && selection->phase != "prepared")
    return fail(std::string(kVerificationClosed));
  TRY(plan());
  const std::string profile = TRY(legacy_exit::verify_profile_locked(
      join(root, "local-first"), store_split_scopes::scopes(), observed, target, cleared));
  const std::optional<std::string> name = paths::file_name(profile);
  if (!selection->folder || !name || *name != *selection->folder) return fail(std::string(kWrongProfile));
  if (!cleared) return selection->receipt;
  if (selection->phase == "preparing") {
    selection->phase = "prepared";
    selection->prepared_process = process;
  } else if (selection->prepared_process != process) {
    // Only a verification after a restart opens the recovery library: the process that prepared
    // the profile has had the target window's browser open on it.
    selection->phase = "flat";
  }
  TRY(save(root, *selection));
  return selection->receipt;
}

}  // namespace corvanta::store_recovery_broker
