#include "recovery/storage_recovery.hpp"

#include "platform/fs.hpp"
#include "platform/uuid.hpp"
#include "storage/stage_support.hpp"
#include "store/store_files.hpp"

namespace corvanta::storage_recovery {

namespace {

constexpr std::string_view kLockFailed = "Recovery lock failed.";

Status start(AppHandle& app, State& state) {
  const std::string root = TRY(app.app_data_dir());
  const std::string flat_dir = store_split_stage::detail::join(root, "local-first");
  TRY(fs::make_dirs(flat_dir, fs::owner_only_dir));
  // Neither folder may be a link: the lock and every store file must be where they appear.
  TRY(store_recovery_broker::plain(root, true));
  TRY(store_recovery_broker::plain(flat_dir, true));
  // Taken before the broker is built: a TRY inside an aggregate initializer would skip the
  // destructors of the members already built.
  store_files::InstanceLock lock = TRY(store_files::try_instance_lock(flat_dir));
  store_recovery_broker::Broker broker{root, uuid::new_v4(), std::move(lock), std::nullopt};
  if (!state.selection.set(std::nullopt)) return fail("Recovery initialized twice.");
  auto slot = TRY(state.broker.lock(kLockFailed));
  *slot = std::move(broker);
  return ok();
}

}  // namespace

bool is_production(const AppHandle& app) { return app.identity().identifier == kProductionIdentifier; }

Status ensure(AppHandle& app) {
  State& state = app.state<State>();
  return state.ensured.get_or_init([&] { return start(app, state); });
}

Result<std::string> data_dir(AppHandle& app) {
  if (!is_production(app)) return app.app_data_dir();
  TRY(ensure(app));
  State& state = app.state<State>();
  return state.data_folder.get_or_init([&]() -> Result<std::string> {
    auto slot = TRY(state.broker.lock(kLockFailed));
    if (!*slot) return fail("Recovery unavailable.");
    // Without a selection the broker serves no recovery profile.
    return app.app_data_dir();
  });
}

std::optional<store_recovery_broker::Selection> initial(AppHandle& app) {
  const auto* selection = app.state<State>().selection.get();
  if (!selection) return std::nullopt;
  return *selection;
}

bool pending(AppHandle& app) {
  auto selection = initial(app);
  return selection && selection->phase != "split" && selection->phase != "flat";
}

bool flat(AppHandle& app) {
  auto selection = initial(app);
  return selection && selection->phase == "flat";
}

}  // namespace corvanta::storage_recovery
