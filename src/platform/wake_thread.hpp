#pragma once
// A thread that waits in poll() on its own descriptors plus a wake pipe, and an owner that ends it:
// stop() writes to the pipe and joins, so no waiting thread outlives what it serves.

#include <thread>
#include <utility>

#include "platform/result.hpp"

namespace corvanta {

class WakeThread {
 public:
  WakeThread() = default;
  WakeThread(const WakeThread&) = delete;
  WakeThread& operator=(const WakeThread&) = delete;
  ~WakeThread();

  // Opens the wake pipe (close-on-exec) and runs `body` on the thread. The body polls
  // wake_fd() beside its own descriptors and returns once it is readable. "pipe: <reason>"
  // when the pipe cannot be made; "already running" is the caller's to check.
  template <class F>
  Status start(F body) {
    TRY(open_pipe());
    thread_ = std::thread(std::move(body));
    return ok();
  }

  bool running() const { return thread_.joinable(); }
  int wake_fd() const { return wake_[0]; }
  // Wakes the thread and joins it; nothing when it never ran.
  void stop();

 private:
  Status open_pipe();
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace corvanta
