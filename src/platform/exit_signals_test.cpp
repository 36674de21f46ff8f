#include "platform/exit_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// The child reports each signal it was handed over the pipe, and after the three of them leaves
// by itself with code 42: a default action would have ended it by the signal instead.
TEST(ExitSignals, LogoutSignalsBecomeCallsAndTheProcessLivesOn) {
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = start_child([&] {
    ::close(to_parent[0]);
    std::atomic<int> seen{0};
    auto watcher = Watcher::start([&](int signo) {
      unsigned char b = static_cast<unsigned char>(signo);
      (void)!::write(to_parent[1], &b, 1);
      ++seen;
    });
    if (!watcher) ::_exit(3);
    unsigned char ready = 0;
    (void)!::write(to_parent[1], &ready, 1);
    for (int i = 0; i < 1000 && seen < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(seen == 3 ? 42 : 4);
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
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = start_child([&] {
    ::close(to_parent[0]);
    std::atomic<int> seen{0};
    auto watcher = Watcher::start([&](int signo) {
      if (signo == SIGTERM) ++seen;
    });
    if (!watcher) ::_exit(3);
    std::thread unblocked([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      pthread_kill(pthread_self(), SIGTERM);
      for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    unblocked.join();
    ::_exit(seen == 1 ? 42 : 4);
  });
  ::close(to_parent[1]);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 42);
  ::close(to_parent[0]);
}

}  // namespace
}  // namespace corvanta::exit_signals
