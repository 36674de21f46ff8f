#pragma once
// Guarded<T> pairs a mutex with the data it protects. A lock released while an exception unwinds
// marks the data poisoned: it may be half-changed, so every later lock() answers the owner's fixed
// message instead of handing it out. lock_anyway() is for the few readers that use poisoned data.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.hpp"

namespace corvanta {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
        owner_->poisoned_.store(true);
    }
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }
    // For condition variables that wait on this mutex.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    Lock(Guarded* owner, std::try_to_lock_t)
        : owner_(owner), lock_(owner->mutex_, std::try_to_lock), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // The poisoned case answers `message`, the caller's own fixed sentence.
  Result<Lock> lock(std::string_view message) {
    Lock l(this);
    if (poisoned_.load()) return fail(std::string(message));
    return l;
  }
  // One attempt that never waits: nullopt while someone else holds the lock (the caller's own
  // "busy" answer), `message` when it is poisoned. Not recursive: a holder must not try again
  // (std::mutex leaves that undefined).
  Result<std::optional<Lock>> try_lock(std::string_view message) {
    Lock l(this, std::try_to_lock);
    if (!l.lock_.owns_lock()) return std::optional<Lock>{};
    if (poisoned_.load()) return fail(std::string(message));
    return std::optional<Lock>(std::move(l));
  }
  Lock lock_anyway() { return Lock(this); }
  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvanta
