#include "tests/support/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace corvanta::testing {

int run_in_child(const std::function<void()>& work, ChildRules rules) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    work();
    // _exit: the parent's atexit handlers and buffered streams belong to the parent.
    ::_exit(rules.exit_code);
  }
  return wait_child(pid, rules.deadline);
}

int wait_child(int pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) std::abort();
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    // Most children end within a millisecond; back off so a slow one costs no CPU.
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace corvanta::testing
