// The store service's opening: the instance claim, the layout choice and its roots, the one writer
// of the process with its flush thread, close and health.

#include "local_store/local_store.hpp"

#include <set>
#include <thread>
#include <utility>

#include "local_store/local_store_service.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "recovery/storage_recovery.hpp"
#include "recovery/store_split_stage.hpp"
#include "store/store_files.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta {

LocalStoreState::LocalStoreState() : service_(std::make_unique<local_store::Service>()) {}

LocalStoreState::~LocalStoreState() {
  local_store::FlushControl& flush = *service_->flush;
  std::thread thread;
  {
    // The flush thread holds this lock for a whole cycle: once we have it, no cycle is running
    // and none will start, so nothing it uses (the shell, the writer) can go away under it.
    std::lock_guard lock(flush.mutex);
    flush.stop = true;
    thread = std::move(flush.thread);
  }
  flush.wake.notify_all();
  if (thread.joinable()) thread.join();
}

void LocalStoreState::set_phone_change(std::function<void(std::string_view)> callback) {
  std::lock_guard lock(callbacks_mutex_);
  phone_change_ = std::move(callback);
}

void LocalStoreState::set_lan_status(std::function<Json()> callback) {
  std::lock_guard lock(callbacks_mutex_);
  lan_status_ = std::move(callback);
}

std::function<void(std::string_view)> LocalStoreState::phone_change() const {
  std::lock_guard lock(callbacks_mutex_);
  return phone_change_;
}

std::function<Json()> LocalStoreState::lan_status() const {
  std::lock_guard lock(callbacks_mutex_);
  return lan_status_;
}

void LocalStoreState::set_flush_interval(std::chrono::milliseconds interval) {
  service_->flush_interval_ms = interval.count();
}

int LocalStoreState::flush_threads_started() const { return service_->flush_threads.load(); }

}  // namespace corvanta

namespace corvanta::local_store {

namespace {

void start_flush_thread(AppHandle& app, Service& svc, const std::shared_ptr<Store>& writer) {
  svc.flush_threads.fetch_add(1);
  const std::chrono::milliseconds interval(svc.flush_interval_ms.load());
  // Started under the control's lock, so the state's destructor finds it there to join; the
  // thread's first step waits for that lock.
  std::lock_guard started(svc.flush->mutex);
  if (svc.flush->stop) return;
  svc.flush->thread = std::thread([app = &app, control = svc.flush.get(),
                                   weak = std::weak_ptr<Store>(writer), interval] {
    std::unique_lock lock(control->mutex);
    for (;;) {
      // The next sleep starts when a cycle ends: cycles do not keep to a fixed clock.
      if (control->wake.wait_for(lock, interval, [&] { return control->stop; })) return;
      std::shared_ptr<Store> strong = weak.lock();
      if (!strong) return;
      // A failure shows in the next health report (lastError, consecutiveFailures).
      (void)strong->flush(false);
      publish_health(*app, *strong);
    }
  });
}

Result<std::shared_ptr<Store>> open_writer(AppHandle& app, const std::string& root) {
  if (!uses_partitioned_layout(app)) return Store::flat(root);
  store_split_scopes::ScopeTable scopes = store_split_scopes::scopes();
  TRY(fs::make_dirs(paths::join(root, "global")));
  TRY(fs::make_dirs(paths::join(root, "index")));
  std::set<std::string> required = TRY(store_split_stage::required_entities(root));
  for (const std::string& name : required)
    if (!scopes.contains(name)) return fail("Unclassified entity in active layout.");
  return Store::partitioned(root, std::move(scopes), std::move(required));
}

}  // namespace

Service& service(AppHandle& app) { return app.state<LocalStoreState>().service(); }

bool uses_partitioned_layout(AppHandle& app) {
  return storage_recovery::is_production(app) && !storage_recovery::flat(app);
}

Status claim_instance(AppHandle& app) {
  if (storage_recovery::is_production(app)) return storage_recovery::ensure(app);
  Service& svc = service(app);
  std::lock_guard lock(svc.claim_mutex);
  if (!svc.claim) {
    auto data = app.app_data_dir();
    if (!data) {
      svc.claim = fail(data.error());
    } else if (Status made = fs::make_dirs(paths::join(*data, kFlatFolder)); !made) {
      svc.claim = fail(made.error());
    } else if (auto lock_file = store_files::try_instance_lock(paths::join(*data, kFlatFolder)); !lock_file) {
      svc.claim = fail(lock_file.error());
    } else {
      svc.instance_lock.emplace(std::move(*lock_file));
      svc.claim = ok();
    }
  }
  return *svc.claim;
}

Result<std::string> active_storage_root(AppHandle& app) {
  TRY(claim_instance(app));
  const std::string data = TRY(storage_recovery::data_dir(app));
  const std::string flat_root = paths::join(data, kFlatFolder);
  if (!uses_partitioned_layout(app)) return flat_root;
  auto layout = TRY(service(app).layout.lock());
  // Held while the activation runs: concurrent callers wait, then see its remembered outcome.
  if (!*layout) *layout = store_split_stage::activate_locked(flat_root, store_split_scopes::scopes());
  return **layout;
}

Result<std::shared_ptr<Store>> store(AppHandle& app) {
  TRY(claim_instance(app));
  Service& svc = service(app);
  if (const auto* existing = svc.writer.get()) return *existing;
  const std::string root = TRY(active_storage_root(app));
  std::shared_ptr<Store> built = TRY(open_writer(app, root));
  auto [held, won] = svc.writer.offer(built);
  if (won) start_flush_thread(app, svc, *held);
  return *held;
}

Status close(AppHandle& app) {
  const auto* writer = service(app).writer.get();
  if (!writer) return ok();
  auto closed = (*writer)->close();
  publish_health(app, **writer);
  if (!closed) return fail(std::move(closed).error());
  return ok();
}

Status reopen(AppHandle& app) {
  const auto* writer = service(app).writer.get();
  if (!writer) return ok();
  {
    auto guard = TRY((*writer)->lock());
    TRY((*writer)->wait(guard));
    guard->closing = false;
    guard->open_show.reset();
    guard->health.live_show.reset();
  }
  publish_health(app, **writer);
  return ok();
}

void publish_health(AppHandle& app, Store& writer) {
  auto health = writer.status();
  if (!health) return;
  (void)app.shell().emit(kHealthEvent, store_writer::to_json(*health));
}

}  // namespace corvanta::local_store
