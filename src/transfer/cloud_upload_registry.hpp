#pragma once
// Long cloud operations (an upload, the hashing of a source for its description) can be stopped
// by the web application. It asks for a transfer id first, passes it as `cancelId` with the
// operation, and may cancel the id later; the process-wide registry ACTIVE joins the two sides.
//
// An id is registered (prepared, not yet used), then claimed by the one run that names it, then
// gone (the run ended, or it was cancelled). A gone id never runs again: a run naming an unknown,
// claimed or gone id answers "Upload canceled." without doing anything.
//
// The runtime has no coroutines, so "abandoning" a run is cooperative: an operation looks at its
// Token at every chunk and after every wait, and registers a waker for each wait it blocks in (a
// condition variable, the upload's network poll), which a cancel calls at once.
//
// Ids prepared and never used would otherwise pile up for the life of the process; when the map
// is full, a new preparation first drops entries that were registered more than ten minutes ago
// and never claimed. A claimed entry is never dropped, so a cancel can always reach a running
// operation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "shell/command.hpp"

namespace corvanta::cloud_upload {

inline constexpr std::string_view kStateUnavailable = "Transfer state unavailable";
inline constexpr std::string_view kTooManyTransfers = "Too many active media transfers.";
inline constexpr std::string_view kCanceled = "Upload canceled.";
inline constexpr std::size_t kMaxTransfers = 128;
inline constexpr std::chrono::minutes kUnclaimedLifetime{10};

// What the cancel side and the running operation share: the flag and the wakers of the waits the
// operation is blocked in right now.
class CancelState {
 public:
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  // Sets the flag and calls every registered waker (under the state's own lock, so a waker that
  // has been removed is never called afterwards).
  void abort();
  // A waker added after the flag was set is called at once.
  int add_waker(std::function<void()> waker);
  void remove_waker(int id);

 private:
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  int next_ = 0;
  std::map<int, std::function<void()>> wakers_;
};

// An operation's view of its cancellation; a run without a cancel id gets one that never fires.
class Token {
 public:
  Token() = default;
  explicit Token(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  bool aborted() const { return state_ && state_->aborted(); }
  const std::shared_ptr<CancelState>& state() const { return state_; }

 private:
  std::shared_ptr<CancelState> state_;
};

// Keeps a waker registered for the length of one wait.
class WakerScope {
 public:
  WakerScope(const Token& token, std::function<void()> waker);
  ~WakerScope();
  WakerScope(const WakerScope&) = delete;
  WakerScope& operator=(const WakerScope&) = delete;

 private:
  std::shared_ptr<CancelState> state_;
  int id_ = -1;
};

namespace transfers {

struct Entry {
  std::shared_ptr<CancelState> cancel;
  // The one-time registration: present until a run claims it.
  std::shared_ptr<CancelState> registration;
  std::chrono::steady_clock::time_point registered;
};

struct Registry {
  std::map<std::string, Entry, std::less<>> entries;
};

// The process's registry. Its lock is held for one lookup, insertion or removal, never while an
// operation runs.
inline Guarded<Registry> ACTIVE;

// A fresh id (UUID v4, lower case), registered at `now`.
Result<std::string> prepare(Guarded<Registry>& registry,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Removes the id and aborts whatever runs under it; an unknown id is no error.
Status cancel(Guarded<Registry>& registry, std::string_view id);
std::size_t count(Guarded<Registry>& registry);

}  // namespace transfers

// The claimed id of one run; removes it from the registry when the run ends, however it ends.
class Registration {
 public:
  static Result<Registration> claim(Guarded<transfers::Registry>& registry, const std::string& id);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  ~Registration();

  Token token() const { return Token(state_); }

 private:
  Registration(Guarded<transfers::Registry>& registry, std::string id, std::shared_ptr<CancelState> state)
      : registry_(&registry), id_(std::move(id)), state_(std::move(state)) {}
  Guarded<transfers::Registry>* registry_;
  std::string id_;
  std::shared_ptr<CancelState> state_;
};

// Runs `operation` under the cancel id: without one it runs as it is, unregistered; with one it
// runs only if it can claim the id, and ends with "Upload canceled." when it was aborted.
template <class T>
Result<T> cancellable(Guarded<transfers::Registry>& registry, const std::optional<std::string>& cancel_id,
                      const std::function<Result<T>(const Token&)>& operation) {
  if (!cancel_id) return operation(Token());
  Registration registration = TRY(Registration::claim(registry, *cancel_id));
  const Token token = registration.token();
  if (token.aborted()) return fail(std::string(kCanceled));
  Result<T> result = operation(token);
  // A run that was stopped part-way reports the stop, not whatever its interrupted step said.
  if (!result && token.aborted()) return fail(std::string(kCanceled));
  return result;
}

// Runs `job` on the blocking pool and waits for it, or for a cancel, whichever comes first. On a
// cancel it answers "Upload canceled." at once; the job, which owns everything it touches, sees
// the same token and stops at its next look.
template <class R>
Result<R> run_blocking(const Token& token, std::function<Result<R>()> job) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<Result<R>> result;
  };
  auto shared = std::make_shared<Shared>();
  if (token.aborted()) return fail(std::string(kCanceled));
  async::Runtime::get().spawn_blocking([shared, job = std::move(job)]() mutable {
    Result<R> r = job();
    std::lock_guard lock(shared->mutex);
    shared->result.emplace(std::move(r));
    shared->done_cv.notify_all();
  });
  WakerScope waker(token, [shared] {
    std::lock_guard lock(shared->mutex);
    shared->done_cv.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->done_cv.wait(lock, [&] { return shared->result.has_value() || token.aborted(); });
  if (!shared->result) return fail(std::string(kCanceled));
  return std::move(*shared->result);
}

// native_prepare_cloud_transfer and native_cancel_cloud_transfer.
void register_transfer_registry_commands(command::Catalogue& catalogue);

}  // namespace corvanta::cloud_upload
