#pragma once
// Forked children for crash tests: the work runs in a child that a failpoint or FaultFs may end
// mid-step; the parent answers how it ended. A child that hangs is ended at its deadline, so a
// test always ends.

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <type_traits>

namespace corvanta::testing {

struct ChildRules {
  // Killed with SIGKILL by the waiting parent when still running after this long. The child also
  // sets an alarm a second past it, so it ends by itself while the parent is busy elsewhere (say
  // blocked reading a pipe from it) rather than waiting.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
  // The child's exit status when `work` returns nothing; work that returns an int exits with it.
  int exit_code = 0;
};

namespace detail {
pid_t start(const std::function<int()>& work, const ChildRules& rules);
}

// Forks a child that runs `work` and then _exits; answers its pid, for a parent that talks to the
// child before it waits for it with `wait_child`.
template <class Work>
  requires std::invocable<Work&>
pid_t start_child(Work&& work, ChildRules rules = {}) {
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    return detail::start([&work, code = rules.exit_code] { work(); return code; }, rules);
  } else {
    return detail::start([&work] { return static_cast<int>(work()); }, rules);
  }
}

// Waits for `pid` until the deadline, then kills it; answers its wait status.
int wait_child(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The wait status of the child that ran `work` (see start_child).
template <class Work>
  requires std::invocable<Work&>
int run_in_child(Work&& work, ChildRules rules = {}) {
  return wait_child(start_child(std::forward<Work>(work), rules), rules.deadline);
}

// The exit code of a child that exited, or -1 for one ended by a signal.
int exit_code(int status);

}  // namespace corvanta::testing
