/*
 * Carries out the commands that hand a library over to recovery, check the recovery profile from a
 * second window and restart the program. The handlers share storage_recovery::State: its broker
 * slot is held through each broker operation, and its observation slot carries the original
 * browser's readback from open_target to verify_body, so a target cannot be verified before one
 * readback has been accepted. Begin, finish and verify run their bodies through off_thread. Where
 * both the replica gate and the broker slot are needed, the gate is taken first.
 */
#include "local_store/recovery_commands.hpp"

#include <optional>
#include <string>

#include "local_store/local_store.hpp"
#include "local_store/local_store_service.hpp"
#include "local_store/local_store_state.hpp"
#include "local_store/replica_journal_command.hpp"
#include "local_store/store_measurements.hpp"
#include "platform/json.hpp"
#include "recovery/legacy_exit_image.hpp"
#include "recovery/legacy_exit_observation.hpp"
#include "recovery/storage_recovery.hpp"
#include "recovery/store_recovery_broker.hpp"
#include "recovery/system_version.hpp"
#include "store/store_writer.hpp"

namespace corvanta::local_store {

namespace {

using command::Call;
using command::Kind;

// A restart goes ahead with just these four phases; any other text, the empty string included,
// makes check_restart fail with kInvalidRecoveryPhase.
bool known_phase(std::string_view phase) {
  return phase == "flat" || phase == "split" || phase == "prepared" || phase == "preparing";
}

// A retired writer has nothing left to save and refuses every call, its close included; any other
// open writer is closed so that its deferred changes are on disk before the process goes.
Status close_open_writer(AppHandle& app) {
  // Null here means no writer is open, so there are no deferred changes to save and the restart
  // can go on.
  const auto* writer = service(app).writer.get();
  if (!writer) return ok();
  // A failed retired() query does not count as retired: control falls through to close, and its
  // result decides whether the restart happens.
  if (auto retired = (*writer)->retired(); retired && *retired) return ok();
  return close(app);
}

// Reads the selection from disk under the broker lock instead of using the one read at start, so a
// selection written earlier in this same run is enough to restart. The guard is local, so the slot
// is free again once this returns.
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

// The broker slot, held by the caller for the whole broker operation.
template <class Guard>
Result<store_recovery_broker::Broker*> broker_in(Guard& guard) {
  // The pointer leads into the guarded slot, so it must not be used after the caller's guard is
  // gone.
  if (!*guard) return fail(std::string(storage_recovery::kUnavailable));
  return &**guard;
}

// Only an explicit `running: false` counts as stopped.
Result<bool> lan_running(AppHandle& app) {
  // With no status function set there is nothing to ask, and the answer is "not running".
  auto status = app.state<LocalStoreState>().lan_status();
  if (!status) return false;
  const Json value = status();
  const Json* running = value.is_object() ? json::member(value, "running") : nullptr;
  // For example, {"running": false} gives false, while {}, {"running": 0} and a reply that is not
  // an object all give true, which makes finish_recovery refuse.
  return !(running && running->is_boolean() && !running->get<bool>());
}

Result<Json> begin_recovery(AppHandle& app, const std::string& id, const legacy_exit::Observation& observed) {
  std::shared_ptr<Store> writer = TRY(maintenance_store(app));
  // Held until the work ends: no replica-journal request runs while the library is handed back.
  auto gate = TRY(app.state<LocalStoreState>().replica_gate.lock(kReplicaGateFailed));
  // This looks at the selection read at start, so it turns away a process that was started in
  // recovery, before the broker is called.
  if (storage_recovery::initial(app)) return fail(std::string(kAlreadyInRecovery));
  const system_version::Probe answer = TRY(system_version::probe());
  if (!system_version::supported(answer)) return fail(std::string(system_version::kOlderSystemShort));
  auto slot = TRY(app.state<storage_recovery::State>().broker.lock(storage_recovery::kLockFailed));
  store_recovery_broker::Broker* broker = TRY(broker_in(slot));
  return legacy_exit::to_json(TRY(broker->begin(*writer, id, observed)));
}

Result<Json> finish_recovery(AppHandle& app, const legacy_exit::Observation& observed) {
  // Asked before the store and the broker slot are requested, so a running Local Wi-Fi is reported
  // first and nothing is promoted.
  if (TRY(lan_running(app))) return fail(std::string(kStopLanFirst));
  std::shared_ptr<Store> writer = TRY(store(app));
  auto slot = TRY(app.state<storage_recovery::State>().broker.lock(storage_recovery::kLockFailed));
  store_recovery_broker::Broker* broker = TRY(broker_in(slot));
  TRY(broker->promote(*writer, observed));
  return Json(nullptr);
}

Result<Json> recovery_plan(Call& call) {
  AppHandle& app = call.app();
  const bool target = call.window() == kTargetLabel;
  if (!storage_recovery::pending(app) || (call.window() != "main" && !target))
    return fail(std::string(kNotPending));
  // One hold of the slot covers both reads below, so no other holder of it can change the
  // selection between the plan and the reply.
  auto slot = TRY(app.state<storage_recovery::State>().broker.lock(storage_recovery::kLockFailed));
  store_recovery_broker::Broker* broker = TRY(broker_in(slot));
  const legacy_exit::LegacyExit plan = TRY(broker->plan());
  const auto selection = TRY(store_recovery_broker::read(broker->root));
  // A missing selection is reported as null here; open_target, which needs its browser value,
  // fails instead.
  return Json{{"plan", legacy_exit::to_json(plan)},
              {"selection", selection ? store_recovery_broker::to_json(*selection) : Json(nullptr)},
              {"target", target}};
}

// Checks the original browser's readback against the plan, keeps it for the verification and
// opens the hidden target window on the selection's isolated web data store.
Result<Json> open_target(AppHandle& app, const legacy_exit::Observation& observed) {
  auto& state = app.state<storage_recovery::State>();
  // Copied out of the selection so that the broker lock ends with the block below and is not held
  // while the window is built.
  std::string browser;
  {
    auto slot = TRY(state.broker.lock(storage_recovery::kLockFailed));
    store_recovery_broker::Broker* broker = TRY(broker_in(slot));
    const legacy_exit::LegacyExit plan = TRY(broker->plan());
    // A refused readback is never stored, so whatever an earlier call stored stays in place for
    // verify_body.
    if (observed.marker || observed.pair != plan.original) return fail(std::string(kOriginalChanged));
    {
      // Taken while the broker slot is held. verify_body lets the observation lock go before it
      // asks for the broker slot, so the two functions cannot block each other; keep it that way.
      auto stored = TRY(state.observation.lock(kObservationLockFailed));
      *stored = observed;
    }
    const auto selection = TRY(store_recovery_broker::read(broker->root));
    if (!selection) return fail(std::string(store_recovery_broker::kMissingSelection));
    browser = selection->browser;
  }
  auto& shell = app.shell();
  // Allows one target window at a time. The readback is already stored by now, so a repeated call
  // with a matching readback stores it again and then stops here.
  if (shell.has_window(kTargetLabel)) return fail(std::string(kAlreadyRunning));
  shell::WindowConfig config;
  config.label = std::string(kTargetLabel);
  config.url = std::string(kRecoveryPage);
  shell::WindowBuilder builder =
      TRY(storage_recovery::browser(app, shell::WindowBuilder::from(std::move(config)), browser));
  // Set on the builder that browser() returned, so these values hold whatever that call put into
  // the config.
  builder.config.title = std::string(kTargetTitle);
  builder.config.visible = false;
  TRY(shell.create_window(builder));
  return Json(nullptr);
}

// Needs a readback stored by open_target in this process; without one it fails before the broker
// is touched. The stored value is copied, so its lock is not held during the broker's work.
Result<Json> verify_body(AppHandle& app, const legacy_exit::Observation& target, bool prepare, bool cleared) {
  auto& state = app.state<storage_recovery::State>();
  legacy_exit::Observation observed;
  {
    auto stored = TRY(state.observation.lock(kObservationLockFailed));
    if (!*stored) return fail(std::string(kReadOriginalFirst));
    observed = **stored;
  }
  auto slot = TRY(state.broker.lock(storage_recovery::kLockFailed));
  store_recovery_broker::Broker* broker = TRY(broker_in(slot));
  // The cleared flag has no effect on this path; it is passed on by verify alone.
  if (prepare) return Json(TRY(broker->prepare(observed, target)));
  return Json(TRY(broker->verify(observed, target, cleared)));
}

}  // namespace

void register_recovery_commands(command::Catalogue& catalogue) {
  catalogue.add("native_recovery_mode", Kind::Sync, [](Call& call) -> Result<Json> {
    const auto selection = storage_recovery::initial(call.app());
    if (!selection) return Json(nullptr);
    return Json(selection->phase);
  });
  catalogue.add("native_local_store_begin_recovery", Kind::Async, [](Call& call) -> Result<Json> {
    // Arguments are decoded before the window is checked, so a malformed one gives its own error
    // whichever window calls.
    const std::string id = TRY(call.arg<std::string>("id"));
    const auto observed = TRY(call.arg<legacy_exit::Observation>("observed"));
    if (call.window() != "main") return fail(std::string(kBeginInMain));
    AppHandle& app = call.app();
    // The handler waits here for the body's result, so the locals captured by reference outlive
    // their use.
    return TRY(store_measurements::off_thread([&] { return begin_recovery(app, id, observed); }));
  });
  catalogue.add("native_local_store_finish_recovery", Kind::Async, [](Call& call) -> Result<Json> {
    const auto observed = TRY(call.arg<legacy_exit::Observation>("observed"));
    AppHandle& app = call.app();
    const auto windows = app.shell().windows();
    // The list must hold exactly one label, "main": with the target window also open its size is 2
    // and the command is refused.
    if (call.window() != "main" || !storage_recovery::flat(app) || windows.size() != 1 || windows.front() != "main")
      return fail(std::string(kFinishAlone));
    return TRY(store_measurements::off_thread([&] { return finish_recovery(app, observed); }));
  });
  catalogue.add("native_recovery_plan", Kind::Sync, [](Call& call) -> Result<Json> { return recovery_plan(call); });
  catalogue.add("native_recovery_target_finished", Kind::Sync, [](Call& call) -> Result<Json> {
    const bool finished = TRY(call.arg<bool>("ok"));
    if (call.window() != kTargetLabel || !storage_recovery::pending(call.app()))
      return fail(std::string(kWrongRecoveryWindow));
    // A failed send rejects the target window's call, so the result is not lost unnoticed.
    TRY(call.app().shell().emit_to("main", kFinishedEvent, Json(finished)));
    return Json(nullptr);
  });
  catalogue.add("native_recovery_open_target", Kind::Async, [](Call& call) -> Result<Json> {
    const auto observed = TRY(call.arg<legacy_exit::Observation>("observed"));
    if (call.window() != "main" || !storage_recovery::pending(call.app())) return fail(std::string(kBeginInMain));
    return open_target(call.app(), observed);
  });
  catalogue.add("native_recovery_verify", Kind::Async, [](Call& call) -> Result<Json> {
    const auto target = TRY(call.arg<legacy_exit::Observation>("target"));
    const bool prepare = TRY(call.arg<bool>("prepare"));
    const bool cleared = TRY(call.arg<bool>("cleared"));
    AppHandle& app = call.app();
    if (call.window() != kTargetLabel || !storage_recovery::pending(app))
      return fail(std::string(kWrongRecoveryWindow));
    return TRY(store_measurements::off_thread([&] { return verify_body(app, target, prepare, cleared); }));
  });
  catalogue.add("native_recovery_restart", Kind::Sync, [](Call& call) -> Result<Json> {
    TRY(check_restart(call));
    // The broker slot is released by now: the restart takes it again to drop the broker.
    TRY(close_open_writer(call.app()));
    // Given up only after both steps above succeeded, so a refused restart or a failed close still
    // answers the caller with its error.
    call.promise().forgo();
    call.app().shell().restart();
    return command::nothing();
  });
}

}  // namespace corvanta::local_store
