#include "tests/support/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace corvanta::testing {

namespace detail {

pid_t start(const std::function<int()>& work, const ChildRules& rules) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(rules.deadline).count();
    ::alarm(static_cast<unsigned>(seconds) + 1);
    // _exit: the parent's atexit handlers and buffered streams belong to the parent.
    ::_exit(work());
  }
  return pid;
}

}  // namespace detail

int wait_child(pid_t pid, std::chrono::milliseconds deadline) {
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
