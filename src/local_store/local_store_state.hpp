#pragma once
// The store service's managed state, corvanta::LocalStoreState. It is registered empty at start-up
// and lives as long as the process. It holds, for the whole process:
//   - the single-instance claim of the local data (its outcome, kept success or failure),
//   - the one writer, set by the first successful opening and never replaced, and its flush thread,
//   - the remembered outcome of activating the partitioned layout,
//   - the replica gate: a mutex over the replica journal's decoded cache, which show maintenance
//     and recovery also hold while they work,
//   - the show catalogue cell of the show archive service,
//   - the two callbacks that the Local Wi-Fi server installs at assembly (the store service sits
//     below it and must not call it directly).
// Only local_store/*.cpp reaches the service part; the gate, the catalogue cell and the callbacks
// are for the neighbouring services.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "journal/replica_engine.hpp"
#include "platform/guarded.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta {

namespace local_store {

// A cell written at most once: concurrent writers may all compute, the first value offered is
// kept and the others are dropped. A value, once there, never changes.
template <class T>
class OnceCell {
 public:
  const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }
  // Keeps `value` when the cell is empty; answers the value the cell holds and whether it was
  // this one.
  std::pair<const T*, bool> offer(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return {&*value_, false};
    value_.emplace(std::move(value));
    return {&*value_, true};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// The store service's own part of the state (local_store.cpp).
struct Service;

}  // namespace local_store

class LocalStoreState {
 public:
  LocalStoreState();
  // Stops the flush thread before anything it uses goes away.
  ~LocalStoreState();
  LocalStoreState(const LocalStoreState&) = delete;
  LocalStoreState& operator=(const LocalStoreState&) = delete;

  // Raises the phones' revision after a change of a phone entity (installed by the Local Wi-Fi
  // server). Without it, no revision is raised.
  void set_phone_change(std::function<void(std::string_view entity)> callback);
  // The Local Wi-Fi status as JSON (`running` is what store maintenance reads). Without it, Local
  // Wi-Fi counts as not running.
  void set_lan_status(std::function<Json()> callback);
  std::function<void(std::string_view)> phone_change() const;
  std::function<Json()> lan_status() const;

  // The replica journal's verified cache, empty until a journal open has filled it (and again
  // after a failed open, commit or acknowledgement other than a revision conflict); the mutex is
  // also the replica gate. A poisoned gate is the callers' "Replica gate failed.".
  Guarded<std::optional<store_replica_journal::Cache>> replica_gate;
  // The show archive service's catalogue (as std::any) or the message of building it.
  local_store::OnceCell<Result<std::any>> show_catalogue;

  // The period of the background flush; tests shorten it before the writer is opened.
  void set_flush_interval(std::chrono::milliseconds interval);
  // How many flush threads this state has started (never more than one).
  int flush_threads_started() const;

  local_store::Service& service() { return *service_; }

 private:
  mutable std::mutex callbacks_mutex_;
  std::function<void(std::string_view)> phone_change_;
  std::function<Json()> lan_status_;
  std::unique_ptr<local_store::Service> service_;
};

}  // namespace corvanta
