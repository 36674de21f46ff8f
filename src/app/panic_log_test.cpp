/*
 * Checks that each kind of panic leaves exactly one log record and still reaches the hook that was
 * there before. Every test panics inside a child process, since the panic ends it, and the parent
 * then reads the log and the marker file the earlier hooks wrote. Exit status 7 comes from the
 * child's own terminate hook, so seeing it proves the chain was followed to its end.
 */
#include "app/panic_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/async.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::app {
namespace {

std::string read_all(const std::string& path) {
  // A file that was never created reads as an empty string, so a missing log shows up as a count
  // of 0.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PanicLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = root_ + "/native-panic.log";
    marker_ = root_ + "/previous-hook";
  }

  // Runs `panic` in a child that installed the hook over a previous one; answers the exit status.
  int run_child(void (*panic)()) {
    const int status = corvanta::testing::run_in_child([&] {
      // Static, because std::set_terminate takes a plain function pointer and its lambda therefore
      // cannot capture the path.
      static std::string marker;
      marker = marker_;
      std::set_terminate([] {
        std::ofstream(marker, std::ios::app) << "terminate\n";
        _exit(7);
      });
      async::set_panic_handler([](std::string_view, std::string_view) {
        std::ofstream(marker, std::ios::app) << "task\n";
      });
      // Must follow the two hooks above: install() keeps whatever is set at that moment as the
      // previous hooks.
      panic_log::install(log_);
      panic();
    });
    // A child killed by a signal is reported as 128 plus its number, so signal 10 gives 138.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const corvanta::testing::TempDir dir_{"panic"};
  // Initialised from dir_, so it has to stay declared after it.
  const std::string root_ = dir_.path();
  std::string log_, marker_;
};

TEST_F(PanicLog, AnEscapedExceptionLeavesOneRecordAndReachesThePreviousHook) {
  // An exception leaving a std::thread goes straight to std::terminate, so the marker holds no
  // "task" line.
  EXPECT_EQ(run_child([] { std::thread([] { throw std::runtime_error("boom"); }).join(); }), 7);
  const std::string log = read_all(log_);
  EXPECT_EQ(count(log, "SystemTime { tv_sec: "), 1u) << log;
  EXPECT_NE(log.find(" } panicked at std::terminate: boom\n"), std::string::npos) << log;
  EXPECT_EQ(read_all(marker_), "terminate\n");
}

TEST_F(PanicLog, ATaskPanicIsRecordedOnceThroughBothHooks) {
  EXPECT_EQ(run_child([] { async::panic("store flush", "disk vanished"); }), 7);
  const std::string log = read_all(log_);
  EXPECT_EQ(count(log, "SystemTime { tv_sec: "), 1u) << log;
  EXPECT_NE(log.find("panicked at store flush: disk vanished\n"), std::string::npos) << log;
  // The task hook runs first and writes the record; terminate follows, skips its own record
  // because one exists, and still calls the earlier hook.
  EXPECT_EQ(read_all(marker_), "task\nterminate\n");
}

// The headless shell's main thread treats an escaping exception as the async runtime does. The
// exit request posted after the throwing task would end the run normally if the task's exception
// were only reported.
TEST_F(PanicLog, AnExceptionEscapingAMainThreadTaskIsAPanic) {
  EXPECT_EQ(run_child([] {
              // The write end is never closed in the child, so the shell's input does not reach
              // end of file and end the run by itself.
              static int in[2];
              if (::pipe(in) != 0) _exit(2);
              int out = ::open("/dev/null", O_WRONLY);
              shell::HeadlessShell shell(in[0], out);
              shell::Handlers handlers;
              handlers.setup = [&shell]() -> Status {
                shell.post([] { throw std::runtime_error("cue list gone"); });
                shell.request_exit(0);
                return ok();
              };
              (void)shell.run(std::move(handlers));
            }),
            7);
  const std::string log = read_all(log_);
  EXPECT_EQ(count(log, "SystemTime { tv_sec: "), 1u) << log;
  EXPECT_NE(log.find("panicked at main-thread task: cue list gone\n"), std::string::npos) << log;
  EXPECT_EQ(read_all(marker_), "task\nterminate\n");
}

TEST_F(PanicLog, AFatalSignalIsRecordedAndStillEndsTheProcess) {
  // SIGBUS has different numbers on different platforms, so the exact status varies.
  EXPECT_NE(run_child([] { raise(SIGBUS); }), 0);
  const std::string log = read_all(log_);
  EXPECT_EQ(count(log, "SystemTime { tv_sec: "), 1u) << log;
  EXPECT_NE(log.find("panicked at fatal signal: "), std::string::npos) << log;
}

}  // namespace
}  // namespace corvanta::app
