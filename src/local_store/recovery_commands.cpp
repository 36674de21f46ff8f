#include "local_store/recovery_commands.hpp"

#include <optional>
#include <string>

#include "local_store/local_store.hpp"
#include "local_store/local_store_service.hpp"
#include "recovery/storage_recovery.hpp"
#include "recovery/store_recovery_broker.hpp"

namespace corvanta::local_store {

namespace {

using command::Call;
using command::Kind;

bool known_phase(std::string_view phase) {
  return phase == "flat" || phase == "split" || phase == "prepared" || phase == "preparing";
}

// A retired writer has nothing left to save and refuses every call, its close included; any other
// open writer is closed so that its deferred changes are on disk before the process goes.
Status close_open_writer(AppHandle& app) {
  const auto* writer = service(app).writer.get();
  if (!writer) return ok();
  if (auto retired = (*writer)->retired(); retired && *retired) return ok();
  return close(app);
}

Status check_restart(Call& call) {
  if (call.window() != "main") return fail(std::string(kRestartFromMain));
  auto& state = call.app().state<storage_recovery::State>();
  auto slot = TRY(state.broker.lock(storage_recovery::kLockFailed));
  if (!*slot) return fail(std::string(storage_recovery::kUnavailable));
  const auto selection = TRY(store_recovery_broker::read((*slot)->root));
  if (!selection) return fail(std::string(kNoRecoverySelection));
  if (!known_phase(selection->phase)) return fail(std::string(kInvalidRecoveryPhase));
  return ok();
}

}  // namespace

void register_recovery_commands(command::Catalogue& catalogue) {
  catalogue.add("native_recovery_mode", Kind::Sync, [](Call& call) -> Result<Json> {
    const auto selection = storage_recovery::initial(call.app());
    if (!selection) return Json(nullptr);
    return Json(selection->phase);
  });
  catalogue.add("native_recovery_restart", Kind::Sync, [](Call& call) -> Result<Json> {
    TRY(check_restart(call));
    // The broker slot is released by now: the restart takes it again to drop the broker.
    TRY(close_open_writer(call.app()));
    call.promise().forgo();
    call.app().shell().restart();
    return command::nothing();
  });
}

}  // namespace corvanta::local_store
