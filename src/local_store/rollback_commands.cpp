/*
 * Exports a rollback of the partitioned library to the flat folder, or rehearses one. Both
 * commands take the same path: the handler checks the window, and the body, run through
 * off_thread, gets the store writer, takes the replica gate and calls legacy_exit inside
 * maintenance_kind. Holding the gate to the end keeps journal requests out while that work runs.
 */
#include "local_store/rollback_commands.hpp"

#include <memory>
#include <string>

#include "local_store/local_store.hpp"
#include "local_store/local_store_state.hpp"
#include "local_store/replica_journal_command.hpp"
#include "local_store/show_library_commands.hpp"
#include "local_store/store_measurements.hpp"
#include "platform/paths.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_export.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/legacy_exit_observation.hpp"
#include "recovery/legacy_exit_rehearsal.hpp"
#include "recovery/storage_recovery.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::local_store {

namespace {

using store_writer::Data;
using store_writer::Layout;

Result<Json> export_rollback(AppHandle& app) {
  std::shared_ptr<Store> writer = TRY(store(app));
  auto gate = TRY(app.state<LocalStoreState>().replica_gate.lock(kReplicaGateFailed));
  const std::string flat = paths::join(TRY(storage_recovery::data_dir(app)), kFlatFolder);
  // The body leaves its Data argument alone and works from the flat path and the scopes;
  // maintenance_kind ties the export to a writer in the partitioned layout.
  return writer->maintenance_kind(Layout::partitioned, false, [&](Data&) -> Result<Json> {
    return Json(TRY(legacy_exit::export_rollback_locked(flat, store_split_scopes::scopes())));
  });
}

Result<Json> rehearse_rollback(AppHandle& app, const std::string& id,
                               const legacy_exit::Observation& observed) {
  std::shared_ptr<Store> writer = TRY(maintenance_store(app));
  auto gate = TRY(app.state<LocalStoreState>().replica_gate.lock(kReplicaGateFailed));
  const std::string data = TRY(storage_recovery::data_dir(app));
  const std::string flat = paths::join(data, kFlatFolder);
  // The parent returned by this check, not the plain data path, is what the idle test and the
  // comparison below use.
  const std::string checked = TRY(legacy_exit::checked_parent(flat));
  TRY(legacy_exit::require_idle(checked));
  // The writer's root must be the partitioned folder beside this flat one. A root elsewhere, or a
  // readback with its marker set, ends the rehearsal before maintenance starts.
  if (observed.marker || writer->root() != paths::join(checked, kPartitionedFolder))
    return fail(std::string(legacy_exit::kWrongLibrary));
  return writer->maintenance_kind(Layout::partitioned, false, [&](Data&) -> Result<Json> {
    return Json(TRY(legacy_exit::rehearse_locked(flat, store_split_scopes::scopes(), id, observed,
                                                 writer->root())));
  });
}

}  // namespace

void register_rollback_commands(command::Catalogue& catalogue) {
  catalogue.add("native_local_store_export_rollback", command::Kind::Async,
                [](command::Call& call) -> Result<Json> {
                  AppHandle& app = call.app();
                  // The layout is tested before any work is handed to the pool, so a library in
                  // another layout is refused without asking for its writer.
                  if (call.window() != "main" || !uses_partitioned_layout(app))
                    return fail(std::string(kExportWindow));
                  return TRY(store_measurements::off_thread([&] { return export_rollback(app); }));
                });
  catalogue.add("native_local_store_rehearse_rollback", command::Kind::Async,
                [](command::Call& call) -> Result<Json> {
                  const std::string id = TRY(call.arg<std::string>("id"));
                  const legacy_exit::Observation observed =
                      TRY(call.arg<legacy_exit::Observation>("observed"));
                  if (call.window() != "main") return fail(std::string(kDiagnosticsWindow));
                  AppHandle& app = call.app();
                  return TRY(store_measurements::off_thread(
                      [&] { return rehearse_rollback(app, id, observed); }));
                });
}

}  // namespace corvanta::local_store
