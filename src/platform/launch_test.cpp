/*
 * Runs real system programs through Reaper and checks what they were given and what becomes of
 * them once they end. The first test has a shell script write what it sees of its descriptors,
 * environment, session and signal mask to a file, which the test then reads line by line. The
 * others cover failed starts, a batch of short programs, and stopping while one still runs.
 * Collection happens on the reaper's thread, so tests poll for it with a deadline, and pending()
 * is compared directly where no collection can be under way.
 */
#include "platform/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace corvanta::launch {
namespace {

using namespace std::chrono_literals;

// Waits for a condition; false when it still does not hold after a generous while.
bool eventually(const std::function<bool()>& holds) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    if (holds()) return true;
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return holds();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A zombie keeps its /proc entry, so this turns true only once the process has been waited for,
// not merely when it has exited.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Launch, AStartedProgramIsOffOurOutputInItsOwnSessionAndCollectedWhenItEnds) {
  testing::TempDir dir("launch");
  const std::string report = dir / "report";
  // A descriptor of ours without close-on-exec must not reach the program.
  const int stray = ::open((dir / "stray").c_str(), O_WRONLY | O_CREAT, 0600);
  // Numbers 0 to 2 are reopened on /dev/null in the program, so a stray descriptor down there
  // would look open whatever start() did.
  ASSERT_GE(stray, 3);
  ::setenv("CORVANTA_LAUNCH_TEST", "inherited", 1);
  // The report is written under a temporary name and then renamed, so once the file exists it is
  // complete. The order of the echoes is the order of the getline calls below.
  const std::string script =
      "echo to-stdout; echo to-stderr >&2; "
      // A child of the shell inherits the mask the program was started with (the shell itself may
      // block signals for a moment around each fork).
      "blocked=$(grep SigBlk /proc/self/status); "
      "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); "
      "{ echo \"$in\"; echo \"$out\"; echo \"$err\"; "
      "  [ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo stray-open || echo stray-closed; "
      "  echo \"$CORVANTA_LAUNCH_TEST $CORVANTA_LAUNCH_OWN\"; "
      "  echo \"$(cut -d' ' -f6 /proc/$$/stat) $$\"; "
      "  echo \"$blocked\"; "
      "} > '" + report + ".tmp' && mv '" + report + ".tmp' '" + report + "'";
  // A signal the calling thread blocks stays unblocked in the program.
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The mask is blocked before start() so that the program would inherit SIGUSR1 as blocked if the
  // spawn attributes did not set an empty mask. It is put back right after the start, ahead of the
  // assertions that could leave the test early.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  Reaper reaper;
  auto pid = reaper.start({"/bin/sh", {"sh", "-c", script},
                           {"CORVANTA_LAUNCH_TEST=replaced", "CORVANTA_LAUNCH_OWN=own"}});
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ::unsetenv("CORVANTA_LAUNCH_TEST");
  ::close(stray);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  std::stringstream lines(read_text(report));
  std::string in, out, err, stray_state, env, session, blocked;
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, err);
  std::getline(lines, stray_state);
  std::getline(lines, env);
  std::getline(lines, session);
  std::getline(lines, blocked);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(stray_state, "stray-closed");
  EXPECT_EQ(env, "replaced own");
  // Field 6 of /proc/PID/stat is the session id; a session leader's equals its own pid, so the
  // script prints the same number twice.
  EXPECT_EQ(session, std::to_string(*pid) + " " + std::to_string(*pid)) << "the program leads a session of its own";
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // Collected by the reaper: no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return reaper.pending() == 0 && gone(*pid); }));
}

TEST(Launch, AProgramThatCannotStartIsAnErrorAndLeavesNothingToCollect) {
  testing::TempDir dir("launch");
  const std::string data = dir / "notes.txt";
  std::ofstream(data) << "not a program\n";
  ::chmod(data.c_str(), 0644);
  // Files with a slash go to posix_spawn, the bare name goes through the PATH search, and the
  // empty name is refused before any spawn. The directory and the file without an execute bit both
  // fail in exec with a permission error.
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"/nonexistent/program", "No such file or directory"},
      {"corvanta-no-such-program-anywhere", "No such file or directory"},
      {data, "Permission denied"},
      {dir.path(), "Permission denied"},
      {"", "No such file or directory"},
  };
  Reaper reaper;
  for (const auto& c : cases) {
    auto pid = reaper.start({c.file, {}, {}});
    ASSERT_FALSE(pid) << c.file;
    EXPECT_EQ(pid.error(), c.error) << c.file;
  }
  EXPECT_EQ(reaper.pending(), 0u);
}

TEST(Launch, ManyProgramsAreCollectedAndABareNameIsFoundOnThePath) {
  Reaper reaper;
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    // Odd rounds use the bare name and even rounds the absolute path, so both spawn calls feed the
    // same reaper.
    auto pid = reaper.start({i % 2 ? "true" : "/bin/true", {}, {}});
    ASSERT_TRUE(pid) << pid.error();
    pids.push_back(*pid);
  }
  EXPECT_TRUE(eventually([&] { return reaper.pending() == 0; }));
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
}

TEST(Launch, StopDoesNotWaitForARunningProgram) {
  Reaper reaper;
  auto pid = reaper.start({"/bin/sleep", {"sleep", "600"}, {}});
  ASSERT_TRUE(pid) << pid.error();
  reaper.stop();  // returns with the program still running
  // The last sweep on stop asks without blocking, finds sleep still running and keeps its entry.
  EXPECT_EQ(reaper.pending(), 1u);
  EXPECT_FALSE(gone(*pid));
  // A start after the stop still starts its program.
  auto later = reaper.start({"/bin/true", {}, {}});
  EXPECT_TRUE(later) << later.error();
  // With the reaper stopped nobody else waits for these two, so the test kills and collects them
  // itself; otherwise sleep would run on for ten minutes. Killing an already ended program is
  // harmless here, as its pid stays reserved until waitpid.
  for (pid_t child : {*pid, later ? *later : pid_t{0}}) {
    if (child <= 0) continue;
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
  }
}

}  // namespace
}  // namespace corvanta::launch
