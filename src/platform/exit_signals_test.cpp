#include "platform/exit_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/child.hpp"

namespace corvanta::exit_signals {
namespace {

// Reads one byte within ten seconds; -1 when none came.
int read_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return -1;
  unsigned char b = 0;
  return ::read(fd, &b, 1) == 1 ? b : -1;
}

using corvanta::testing::start_child;
using corvanta::testing::wait_child;

// Forks a child that holds a Watcher: each signal handed to it goes to `on_signal`, which says
// whether to count it in `seen`; then `body(seen)` answers the child's exit code (3 when the
// watcher did not start).
pid_t start_watching(const std::function<bool(int)>& on_signal,
                     const std::function<int(std::atomic<int>&)>& body) {
  return start_child([&] {
    std::atomic<int> seen{0};
    auto watcher = Watcher::start([&](int signo) {
      if (on_signal(signo)) ++seen;
    });
    if (!watcher) return 3;
    return body(seen);
  });
}

// The child reports each signal it was handed over the pipe, and after the three of them leaves
// by itself with code 42: a default action would have ended it by the signal instead.
TEST(ExitSignals, LogoutSignalsBecomeCallsAndTheProcessLivesOn) {
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = start_watching(
      [&](int signo) {
        unsigned char b = static_cast<unsigned char>(signo);
        (void)!::write(to_parent[1], &b, 1);
        return true;
      },
      [&](std::atomic<int>& seen) {
        ::close(to_parent[0]);
        unsigned char ready = 0;
        (void)!::write(to_parent[1], &ready, 1);
        for (int i = 0; i < 1000 && seen < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen == 3 ? 42 : 4;
      });
  ::close(to_parent[1]);
  EXPECT_EQ(read_byte(to_parent[0]), 0);
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
    ::kill(child, signo);
    EXPECT_EQ(read_byte(to_parent[0]), signo);
  }
  int status = wait_child(child);
  ::close(to_parent[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(ExitSignals, AStoppedWatcherJoinsItsThread) {
  const pid_t child = start_child([] {
    for (int i = 0; i < 3; ++i) {
      auto watcher = Watcher::start([](int) {});
      if (!watcher) ::_exit(3);
      Watcher moved = std::move(*watcher);
    }
    return 42;
  });
  int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// A library thread started before the mask was set leaves the signals unblocked; a signal the
// kernel hands to it must still become a call, not the default action.
TEST(ExitSignals, ASignalTakenByAThreadThatDoesNotBlockItStillBecomesACall) {
  const pid_t child = start_watching([](int signo) { return signo == SIGTERM; }, [](std::atomic<int>& seen) {
    std::thread unblocked([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      pthread_kill(pthread_self(), SIGTERM);
      for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    unblocked.join();
    return seen == 1 ? 42 : 4;
  });
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
}  // namespace corvanta::exit_signals
