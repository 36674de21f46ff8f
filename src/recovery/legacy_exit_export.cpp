/*
 * Publishes a rollback copy of the partitioned library next to the flat store. Both idle checks
 * run first; then the layout seal, the flat backup, the tables and the recovery image are worked
 * out in that order, and a failure in one of them ends the export before publish_recovery is
 * called. The seal is taken once and compared again in the callback given to publish_recovery.
 */
#include "recovery/legacy_exit_export.hpp"

#include <optional>

#include "archive/archive_records.hpp"
#include "archive/rollback_copy.hpp"
#include "archive/store_archive_transaction.hpp"
#include "journal/replica_recovery.hpp"
#include "platform/failpoint.hpp"
#include "platform/paths.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/store_split_stage.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"
#include "storage/stage_support.hpp"

namespace corvanta::legacy_exit {

Result<std::string> export_rollback_locked(const std::string& flat_dir,
                                           const store_split_scopes::ScopeTable& scopes) {
  std::optional<std::string> data = paths::parent_of(flat_dir);
  if (!data) return fail(std::string(store_split_stage::detail::kMissingDataParent));
  TRY(require_idle(*data));
  TRY(archive_transaction::require_idle(*data));
  const std::string layout = TRY(rollback_layout(flat_dir));
  const std::string active = paths::join(*data, store_split_stage::kActiveDir);
  TRY(store_split_stage::backup_for(flat_dir, active));
  const store_split_stage::TableSet tables = TRY(store_split_stage::active_tables(active, scopes));
  // The hash covers the tables just loaded, so the image and the rows handed to publish_recovery
  // come from one read of the store.
  const store_replica_journal::Recovery recovery =
      TRY(store_replica_journal::recovery(active, layout, archive_transaction::hash(tables)));
  // The last look before the copy becomes visible: an installation swapped while the copy was
  // written must not get a copy sealed to the old one.
  return store_split_stage::publish_recovery(*data, scopes, tables, recovery, [&]() -> Status {
    TRY(check_layout(flat_dir, layout));
    failpoint::hit("rollback.export_sealed");
    return ok();
  });
}

}  // namespace corvanta::legacy_exit
