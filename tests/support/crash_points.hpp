#pragma once
// Crash tables over the calls that change the disk. A crash at a read leaves no state that the
// next changing call does not, so a table ends the work at each call that changes the disk and
// nowhere else, in power-loss mode. Every run forks, so the caller's files are the starting state
// of every run and the caller sets that state up again before each. Header-only: FaultFs lives in
// the platform library, which every test program links.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "tests/support/child.hpp"

namespace corvanta::testing {

// Runs `work` in a forked child under a FaultFs that `arm` sets up; answers the child's wait
// status, and the number of disk-changing calls it made when it ended by itself. A child that
// hangs is ended at its deadline (60 s).
struct ChildRun {
  int status = 0;
  int changes = -1;
};

inline ChildRun run_under_faults(const std::function<void(fs::FaultFs&)>& arm,
                                 const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = start_child([&] {
    ::close(pipe_fds[0]);
    fs::FaultFs faults;
    arm(faults);
    {
      fs::ScopedFs scoped(faults);
      work();
    }
    const int changes = faults.changes_seen();
    (void)!::write(pipe_fds[1], &changes, sizeof changes);
  });
  ::close(pipe_fds[1]);
  ChildRun run;
  int changes = 0;
  if (::read(pipe_fds[0], &changes, sizeof changes) == static_cast<ssize_t>(sizeof changes))
    run.changes = changes;
  ::close(pipe_fds[0]);
  run.status = wait_child(pid);
  return run;
}

// How many calls that change the disk `work` makes from the current state (which it leaves as
// it was: the run is a child's).
inline int count_changes(const std::function<void()>& work) {
  ChildRun run = run_under_faults([](fs::FaultFs&) {}, work);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_GT(run.changes, 0);
  return run.changes;
}

// Ends a child running `work` at its nth call that changes the disk, as a power cut would: in
// power-loss mode, what was not yet flushed is dropped. True when it ended right there.
inline bool crash_at_change(int n, const std::function<void()>& work) {
  ChildRun run = run_under_faults(
      [n](fs::FaultFs& faults) {
        faults.set_power_loss(true);
        faults.crash_at_change(n);
      },
      work);
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == failpoint::kDefaultExitCode;
}


// One part of a long crash table, so its parts run side by side: part `index` of `count` takes
// the changes index+1, index+1+count, ...
struct TablePart {
  int index = 0;
  int count = 1;
};

// restore(), then for every disk-changing call of `work` (counted once) in `part`: restore(), a
// child running `work` ended by a power cut before that call, then check(n).
inline void crash_at_every_change(const std::function<void()>& restore,
                                  const std::function<void()>& work,
                                  const std::function<void(int)>& check, TablePart part = {}) {
  restore();
  const int changes = count_changes(work);
  for (int n = part.index + 1; n <= changes; n += part.count) {
    SCOPED_TRACE("crash before change " + std::to_string(n) + " of " + std::to_string(changes));
    restore();
    ASSERT_TRUE(crash_at_change(n, work));
    check(n);
  }
}

}  // namespace corvanta::testing
