/*
 * Runs each crash in a child process and judges it from outside, by its exit code and by what it
 * left behind. Most tests collect letters that the child writes to a pipe as it passes each step;
 * write() has no user-space buffer, so the letters survive _exit. The environment test instead
 * executes this test binary again with a chosen variable and looks for files the new process
 * created.
 */
#include "platform/failpoint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvanta::failpoint {
namespace {

using corvanta::testing::exit_code;
using corvanta::testing::start_child;
using corvanta::testing::wait_child;

// Everything the pipe holds once the writer has gone.
std::string drain(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after ten seconds without data or end of file, so a child that hangs cannot block
    // the read forever.
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Child {
  int exit_code;
  std::string trace;  // one letter per step the child got past
};

// Forks a child that runs `body` with a function for reporting steps. The parent must close its
// own write end before it drains the pipe, or the end of file would never come.
template <class Body>
Child in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = start_child([&] {
    ::close(fds[0]);
    body([fd = fds[1]](char c) { (void)!::write(fd, &c, 1); });
  });
  ::close(fds[1]);
  std::string trace = drain(fds[0]);
  ::close(fds[0]);
  return {exit_code(wait_child(pid)), trace};
}

TEST(Failpoint, EndsTheProcessAtTheNthHitWithItsExitCode) {
  if (!enabled) GTEST_SKIP() << "failpoints are not compiled in";
  Child c = in_child([](auto step) {
    // The other name does not count towards the three. The first two hits of "test.step" return
    // and let 'a' and 'b' through; the third ends the child before 'c'.
    arm("test.step", 71, 3);
    hit("test.other");
    hit("test.step");
    step('a');
    hit("test.step");
    step('b');
    hit("test.step");
    step('c');
  });
  EXPECT_EQ(c.exit_code, 71);
  EXPECT_EQ(c.trace, "ab");
}

TEST(Failpoint, DisarmedAndUnarmedNamesDoNothing) {
  if (!enabled) GTEST_SKIP() << "failpoints are not compiled in";
  Child c = in_child([](auto step) {
    arm("test.step");
    arm("test.second", 5);
    disarm_all();
    hit("test.step");
    hit("test.second");
    step('a');
    // Arming again after disarm_all() must work, and the new exit code 9 shows that this arming
    // ended the child, not an earlier one.
    arm("test.step", 9);
    hit("test.step");
    step('b');
  });
  EXPECT_EQ(c.exit_code, 9);
  EXPECT_EQ(c.trace, "a");
}

TEST(Failpoint, ManyThreadsHittingCountEachHitOnce) {
  if (!enabled) GTEST_SKIP() << "failpoints are not compiled in";
  // 8 threads x 100 hits; armed at the 800th, so only the very last hit may end the process.
  Child c = in_child([](auto step) {
    arm("test.threads", 44, 800);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) hit("test.threads");
      });
    for (auto& t : threads) t.join();
    step('x');  // reached only when a hit went uncounted
  });
  EXPECT_EQ(c.exit_code, 44);
  EXPECT_EQ(c.trace, "");
}

// The crash handlers below report through this pipe (a plain function cannot capture).
int g_handler_fd = -1;

// Writes the last digit of the code, '3' for 73, and returns, so hit() goes on to its own _exit
// with 73.
void handler_returns(int exit_code) {
  char c = static_cast<char>('0' + exit_code % 10);
  (void)!::write(g_handler_fd, &c, 1);
}

// Adds one to the code, so 74 in place of the armed 73 proves that the handler ended the process
// before hit() could.
void handler_ends(int exit_code) { ::_exit(exit_code + 1); }

TEST(Failpoint, CrashHandlerRunsFirstAndMayEndTheProcessItself) {
  if (!enabled) GTEST_SKIP() << "failpoints are not compiled in";
  struct Case {
    const char* name;
    CrashHandler handler;
    bool removed;
    int exit_code;
    const char* handled;  // what the handler wrote
  } cases[] = {
      {"returns", &handler_returns, false, 73, "3"},
      {"ends the process", &handler_ends, false, 74, ""},
      {"removed again", &handler_returns, true, 73, ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Set before the fork so that the child inherits the value. This pipe is separate from the
    // trace, which keeps the handler's output apart from the steps.
    g_handler_fd = fds[1];
    Child child = in_child([&](auto step) {
      set_crash_handler(c.handler);
      if (c.removed) set_crash_handler(nullptr);
      arm("test.handled", 73);
      step('a');
      hit("test.handled");
      step('x');
    });
    ::close(fds[1]);
    EXPECT_EQ(child.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(child.trace, "a") << c.name;
    EXPECT_EQ(drain(fds[0]), c.handled) << c.name;
    ::close(fds[0]);
  }
}

// Run by EnvironmentArmsAtFirstUse in a fresh process (the variable is read once per process).
TEST(FailpointChild, HitsTwice) {
  // An ordinary run of the whole suite has no such variable and skips this test.
  const char* dir = std::getenv("CORVANTA_FAILPOINT_TEST_DIR");
  if (!dir) GTEST_SKIP() << "only run as the child of EnvironmentArmsAtFirstUse";
  hit("test.env");
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // hit can end the process. Each file proves that the hit above it returned.
  std::ofstream(std::string(dir) + "/first") << "x";
  hit("test.env");
  std::ofstream(std::string(dir) + "/second") << "x";
}

TEST(Failpoint, EnvironmentArmsAtFirstUse) {
  if (!enabled) GTEST_SKIP() << "failpoints are not compiled in";
  // `first` and `second` say which marker files must exist. With "test.env@2" the first hit only
  // counts and its file is written; the second ends the process with the default code, so the
  // other file is missing.
  struct Case {
    const char* value;
    int exit_code;
    bool first;
    bool second;
  } cases[] = {
      {"test.env", kDefaultExitCode, false, false},
      {"test.env@1", kDefaultExitCode, false, false},
      {"test.env@2", kDefaultExitCode, true, false},
      {"test.env@3", 0, true, true},
      {"test.other", 0, true, true},
      {"test.env@0", 0, true, true},   // malformed: arms nothing
      {"test.env@x", 0, true, true},
      {"test.env@2x", 0, true, true},
      {"@2", 0, true, true},
      {"", 0, true, true},
  };
  for (const auto& c : cases) {
    const corvanta::testing::TempDir temp("failpoint");
    const std::string& dir = temp.path();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      // An inherited failpoint entry could hide the one added below, and inherited GTEST_ settings
      // could change how the child runs its test.
      if (entry.starts_with("CORVANTA_FAILPOINT=") || entry.starts_with("GTEST_")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back(std::string("CORVANTA_FAILPOINT=") + c.value);
    env_text.push_back("CORVANTA_FAILPOINT_TEST_DIR=" + dir);
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, so they are taken only once it is
    // complete: a later push_back could move the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=FailpointChild.HitsTwice";
    char* argv[] = {const_cast<char*>("failpoint_child"), filter.data(), nullptr};

    // The child sends standard output to /dev/null and replaces itself with this same program,
    // which starts with no failpoint state. If execve fails it returns 127, a code that no case
    // expects.
    const int status = corvanta::testing::run_in_child([&] {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execve("/proc/self/exe", argv, envp.data());
      return 127;
    });
    // A code of 0 means that both hits returned and the child's test run passed.
    EXPECT_EQ(exit_code(status), c.exit_code) << "CORVANTA_FAILPOINT=" << c.value;
    EXPECT_EQ(std::filesystem::exists(dir + "/first"), c.first) << c.value;
    EXPECT_EQ(std::filesystem::exists(dir + "/second"), c.second) << c.value;
  }
}

}  // namespace
}  // namespace corvanta::failpoint
