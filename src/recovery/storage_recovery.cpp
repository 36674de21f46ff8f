#include "recovery/storage_recovery.hpp"

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/system_version.hpp"
#include "store/store_files.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::storage_recovery {

namespace {

using store_recovery_broker::Broker;

// A rollback intent without a selection means the begin step stopped between the intent and the
// selection: the selection of that rollback is written now, so this process is already in
// recovery and nothing opens the library the intent has handed back.
Status adopt_intent_without_selection(Broker& broker) {
  if (TRY(store_recovery_broker::read(broker.root))) return ok();
  const fs::Stat intent = TRY(fs::current().stat(paths::join(broker.root, std::string(legacy_exit::kIntentFile))));
  if (!intent.exists) return ok();
  const legacy_exit::LegacyExit exit =
      TRY(legacy_exit::resume_locked(paths::join(broker.root, "local-first"), store_split_scopes::scopes()));
  return broker.adopt_pending(exit);
}

Status start(AppHandle& app, State& state) {
  const std::string root = TRY(app.app_data_dir());
  const std::string flat_dir = paths::join(root, "local-first");
  TRY(fs::make_dirs(flat_dir, fs::owner_only_dir));
  // Neither folder may be a link: the lock and every store file must be where they appear.
  TRY(store_recovery_broker::plain(root, true));
  TRY(store_recovery_broker::plain(flat_dir, true));
  // Taken before the broker is built: a TRY inside an aggregate initializer would skip the
  // destructors of the members already built.
  store_files::InstanceLock lock = TRY(store_files::try_instance_lock(flat_dir));
  Broker broker{root, uuid::new_v4(), std::move(lock), std::nullopt};

  // The selected profile is this process's library from now on: a second copy must not open it.
  if (auto selection = TRY(store_recovery_broker::read(root)); selection && selection->folder) {
    const std::string profile = TRY(broker.profile_path(*selection->folder));
    broker.profile_lock.emplace(TRY(store_files::try_instance_lock(paths::join(profile, "local-first"))));
  }
  TRY(adopt_intent_without_selection(broker));

  std::optional<store_recovery_broker::Selection> at_start = TRY(store_recovery_broker::read(root));
  if (!state.selection.set(std::move(at_start))) return fail(std::string(kInitializedTwice));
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
    if (!*slot) return fail(std::string(kUnavailable));
    std::optional<std::string> profile = TRY((*slot)->active_root());
    if (profile) return *std::move(profile);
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

std::string recovery_mode_script(std::string_view phase) {
  return "window.__KVX_STORAGE_RECOVERY_MODE__=" + json::compact(Json(std::string(phase))) + ";";
}

Result<shell::WindowBuilder> configure(AppHandle& app, shell::WindowBuilder builder) {
  const auto selection = initial(app);
  if (!selection) return builder;
  if (selection->phase != "split" && selection->phase != "flat") return fail(std::string(kFinishFirst));
  builder.init_scripts.push_back(recovery_mode_script(selection->phase));
  return browser(app, std::move(builder), selection->browser);
}

Result<shell::WindowBuilder> browser(AppHandle&, shell::WindowBuilder builder, std::string_view browser_id) {
  auto id = uuid::parse(browser_id);
  if (!id) return fail(std::string(kInvalidBrowser));
  const system_version::Probe answer = TRY(system_version::probe());
  if (!system_version::supported(answer)) return fail(std::string(system_version::kOlderSystem));
  builder.data_store = id->str();
  return builder;
}

Result<shell::WindowBuilder> window(AppHandle& app, std::string url) {
  shell::WindowConfig config;
  config.label = std::string(kKaraokeLabel);
  config.url = std::move(url);
  return configure(app, shell::WindowBuilder::from(std::move(config)));
}

}  // namespace corvanta::storage_recovery
