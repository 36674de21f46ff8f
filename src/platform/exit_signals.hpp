#pragma once
// Logout and shutdown on a Linux desktop send SIGTERM and SIGHUP (a terminal sends SIGINT). Left
// to their default action they kill the process mid-write; here they become ordinary exit
// requests that the run-event handler can hold until the store is flushed.
//
// start() blocks the three signals in the calling thread and reads them on a thread of its own
// (signalfd). Threads inherit the signal mask, so call it from main before any other thread
// starts: a thread that still has them unblocked would take the default action for the process.
// The signals stay blocked after the Watcher is gone, so a late one cannot kill a process that
// is already shutting down in order.

#include <functional>
#include <memory>

#include "platform/result.hpp"

namespace corvanta::exit_signals {

class Watcher {
 public:
  // `on_signal` runs on the watcher's thread, once per signal received (the program posts an
  // exit request from there).
  static Result<Watcher> start(std::function<void(int signo)> on_signal);

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvanta::exit_signals
