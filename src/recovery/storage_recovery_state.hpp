#pragma once
// The storage-recovery state, registered empty at start-up and filled by storage_recovery::ensure
// and storage_recovery::data_dir (the observation slot by the recovery target window's commands).
// Each cell is set at most once per process and never changes
// afterwards: a failure stored there is the answer for the rest of the process, and concurrent
// first callers wait for the one that does the work.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "recovery/legacy_exit_observation.hpp"
#include "recovery/store_recovery_broker.hpp"

namespace corvanta::storage_recovery {

template <class T>
class OnceCell {
 public:
  // The value, computed by `make` on the first call only.
  template <class F>
  const T& get_or_init(F&& make) {
    std::call_once(flag_, [&] {
      value_.emplace(std::forward<F>(make)());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }
  // False, changing nothing, when the cell was already set.
  bool set(T value) {
    bool placed = false;
    std::call_once(flag_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      placed = true;
    });
    return placed;
  }
  // Never waits: null until the cell is set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag flag_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

struct State {
  OnceCell<Status> ensured;
  OnceCell<std::optional<store_recovery_broker::Selection>> selection;
  Guarded<std::optional<store_recovery_broker::Broker>> broker;
  // The last readback of the original browser (the producer window's) that opening the recovery
  // target window accepted; replaced by the next one, never cleared.
  Guarded<std::optional<legacy_exit::Observation>> observation;
  OnceCell<Result<std::string>> data_folder;
};

}  // namespace corvanta::storage_recovery
