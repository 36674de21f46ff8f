#pragma once
// Forked children for crash tests: the work runs in a child that a failpoint or FaultFs may end
// mid-step; the parent answers how it ended. A child that hangs is killed at its deadline, so a
// test always ends.

#include <chrono>
#include <functional>

namespace corvanta::testing {

struct ChildRules {
  // Killed with SIGKILL when still running after this long.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
  // The child's exit status when `work` returns.
  int exit_code = 0;
};

// The wait status of the child that ran `work`.
int run_in_child(const std::function<void()>& work, ChildRules rules = {});

// Waits for `pid` until the deadline, then kills it; answers its wait status.
int wait_child(int pid, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The exit code of a child that exited, or -1 for one ended by a signal.
int exit_code(int status);

}  // namespace corvanta::testing
