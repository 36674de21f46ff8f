#pragma once
// The calls a shell has handed on and not yet answered, kept the same way by both shells.
//
// Every call's promise is made here. Whatever ends the call (the handler's answer, a refusal
// before the router, an async task's result, a task dropped unrun, the shell's own answer when
// the program stops or the calling page goes away) takes it out of the table, and a call is
// answered once only. An exit looks here to know what is still running: it waits a bounded time
// for those calls and then answers the rest with the stopping error, so a caller never waits on a
// program that has ended.
//
// In test builds a call unanswered for longer than `overdue` is named on stderr, once, by a
// watcher thread the table owns and joins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json_value.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell {

struct ReplyLimits {
  // How long an exit that has passed waits for calls still running before answering them itself.
  std::chrono::milliseconds stop_wait{10'000};
  // A call unanswered this long is named on stderr; zero: never.
  std::chrono::milliseconds overdue{0};

  // The program's limits: the defaults, or in a test build what its test settings give.
  static ReplyLimits program();
};

struct PendingCall {
  Json id;  // the caller's id, echoed as given (null when the channel has none)
  std::string command;
  std::string window;
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

class ReplyTable {
 public:
  // Where the watcher's lines go: stderr unless given.
  using Report = std::function<void(std::string_view line)>;
  explicit ReplyTable(ReplyLimits limits = {}, Report report = {});
  ~ReplyTable();
  ReplyTable(const ReplyTable&) = delete;
  ReplyTable& operator=(const ReplyTable&) = delete;

  const ReplyLimits& limits() const { return limits_; }

  // The promise of a call that has just come in; `sink` writes its one answer. The promise may
  // outlive the table (a task answering after the shell is gone).
  std::shared_ptr<Promise> open(PendingCall call, Promise::Sink sink);

  // Runs after every call leaves the table, on the thread that answered it, under the table's
  // lock: it may not call the table, and nothing may call the table while holding a lock the
  // hook takes. Set before the first call; cleared when the table goes.
  void on_settled(std::function<void()> hook);

  // Lock-free reads, safe under any lock.
  bool empty() const;
  std::size_t size() const;
  // The calls not answered yet, in the order they came (one whose answer is being written is not
  // among them, though it counts in size() until its answer is out).
  std::vector<PendingCall> pending() const;
  // {"pending":[{"id","cmd","window","ageMs"},..]}
  Json pending_json() const;

  // Answers every open call (or those of one window) with `error`; how many it answered. A call
  // its task is answering at this very moment is left to that answer.
  std::size_t close_all(const Json& error);
  std::size_t close_window(std::string_view label, const Json& error);

 private:
  struct Core;
  const ReplyLimits limits_;
  std::shared_ptr<Core> core_;
  Report report_;
  // Started with the first call, under the table's lock: a table that never holds a call (and a
  // process that forks right after making one) has no thread that could be starting at the fork.
  std::thread watcher_;
};

}  // namespace corvanta::shell
