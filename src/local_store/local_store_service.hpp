#pragma once
// The store service's own part of LocalStoreState, shared by the local_store/*.cpp files only.
//
// Locks, in the order they may nest: the layout lock (held across an activation, which may take
// the writer's lock of nobody: no writer exists yet) -> the writer's lock (inside Store) -> the
// notice queue's lock (a leaf, taken by the notifier while the writer holds its lock). The emit
// lock is taken with no store lock held and only serialises the sending of notices, so that they
// leave in the order the writer queued them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "local_store/local_store_state.hpp"
#include "shell/app_handle.hpp"
#include "platform/result.hpp"
#include "store/store_files.hpp"
#include "store/store_writer.hpp"

namespace corvanta::local_store {

inline constexpr std::string_view kLayoutLockFailed = "Local storage layout lock failed.";

// The remembered outcome of the partitioned activation behind its own mutex. Unlike Guarded it
// can be tried without waiting (retry_storage_layout must never wait for an activation).
class LayoutCell {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)), lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Lock& operator=(Lock&&) = delete;
    // An activation that threw may have left the disk half-done: nobody gets the cell again.
    ~Lock() {
      if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) cell_->poisoned_ = true;
    }
    std::optional<Result<std::string>>& operator*() const { return cell_->outcome_; }
    std::optional<Result<std::string>>* operator->() const { return &cell_->outcome_; }

   private:
    friend class LayoutCell;
    Lock(LayoutCell* cell, std::unique_lock<std::mutex> lock)
        : cell_(cell), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    LayoutCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Result<Lock> lock() {
    std::unique_lock l(mutex_);
    if (poisoned_) return fail(std::string(kLayoutLockFailed));
    return Lock(this, std::move(l));
  }
  // None when another thread holds it or it is poisoned.
  std::optional<Lock> try_lock() {
    std::unique_lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock() || poisoned_) return std::nullopt;
    return Lock(this, std::move(l));
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::optional<Result<std::string>> outcome_;  // none: not activated yet
};

// What the flush thread shares with the state: the state's destructor sets `stop` under `mutex`,
// which the thread holds for a whole cycle, so no cycle runs once the state is going, and then
// joins the thread, which is the state's own.
struct FlushControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;  // set under `mutex` by the one opening that stored the writer
};

struct Service {
  // The instance claim (non-production identities): decided once, under its mutex, so that two
  // first calls can never both try the lock and keep the refusal of the loser.
  std::mutex claim_mutex;
  std::optional<Status> claim;
  std::optional<store_files::InstanceLock> instance_lock;

  OnceCell<std::shared_ptr<store_writer::Store>> writer;
  LayoutCell layout;

  std::mutex notices_mutex;
  std::deque<store_writer::Change> notices;
  std::mutex emit_mutex;

  std::shared_ptr<FlushControl> flush = std::make_shared<FlushControl>();
  std::atomic<int> flush_threads{0};
  std::atomic<std::chrono::milliseconds::rep> flush_interval_ms{10'000};
};

Service& service(AppHandle& app);

}  // namespace corvanta::local_store
