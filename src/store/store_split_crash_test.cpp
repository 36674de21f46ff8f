// Crash safety of the partitioned commit, shown by crashing: a forked child runs the commit and is
// ended (by a named failpoint, or by the fault file system at one call) at each step; the parent
// then reopens the entity and checks what the files hold.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "store/store_test_files.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_test_fixture.hpp"
#include "tests/support/child.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

enum class Outcome { old_state, new_state };

struct CrashCase {
  const char* name;
  const char* failpoint;  // armed in the child
  int nth;
  Outcome outcome;
  std::size_t unnamed_generations;  // generation files that no manifest or backup names
  bool staged_manifest;             // a staged copy of the manifest is left in index/
  bool checkpoint_due;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class SplitCrashTest : public SplitRoot, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Ends the child wherever the case says and returns its exit status.
  int run_child(Disk& disk, const Json& next, const CrashCase& c) {
    return corvanta::testing::run_in_child([&] {
      failpoint::arm(c.failpoint, failpoint::kDefaultExitCode, c.nth);
      Status st = disk.commit(next);
      return st ? 0 : 1;
    });
  }
};

// s1 and s2 change, s3 loses its only row; the global part stays.
const Json kOld = rows({row("a1", "s1", 1), row("g1", ""), row("b1", "s2", 1), row("c1", "s3", 1)});
const Json kNew = rows({row("b1", "s2", 2), row("a1", "s1", 2), row("g1", "")});

TEST_P(SplitCrashTest, ReopeningGivesTheOldOrTheNewStateExactly) {
  const CrashCase& c = GetParam();
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  set_shows({"s1", "s2", "s3"});
  // Two commits, so that the parts the crashing commit supersedes are named by no backup and
  // are really deleted at its end.
  Disk disk = commit_fresh(rows({row("a1", "s1", 0), row("g1", ""), row("b1", "s2", 0), row("c1", "s3", 0)}));
  ASSERT_TRUE(disk.commit(kOld));
  if (c.checkpoint_due) disk.last_checkpoint_time -= std::chrono::seconds(61);
  const std::set<std::string> old_files = generation_files();

  int status = run_child(disk, kNew, c);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode) << "the child was not ended where asked";

  auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->rows, c.outcome == Outcome::new_state ? kNew : kOld);

  // Every generation that the manifest or either backup names is on disk...
  const std::set<std::string> on_disk = generation_files();
  const std::set<std::string> named = named_files();
  for (const std::string& f : named) EXPECT_TRUE(on_disk.contains(f)) << f;
  // ...and what is left over is found: unnamed generation files, a staged manifest copy.
  std::set<std::string> unnamed;
  for (const std::string& f : on_disk)
    if (!named.contains(f)) unnamed.insert(f);
  EXPECT_EQ(unnamed.size(), c.unnamed_generations);
  if (c.outcome == Outcome::old_state) {
    for (const std::string& f : unnamed) EXPECT_FALSE(old_files.contains(f)) << f;
  }
  auto candidates = store_files::candidates(manifest_path());
  ASSERT_TRUE(candidates) << candidates.error();
  EXPECT_EQ(candidates->size() > 3, c.staged_manifest);

  // The reopened entity takes the change (again) and keeps it.
  Disk reopened = std::move(loaded->disk);
  ASSERT_TRUE(reopened.commit(kNew));
  EXPECT_EQ(load().rows, kNew);
  for (const std::string& f : named_files()) EXPECT_TRUE(generation_files().contains(f)) << f;
}

// One row per line of the interruption table, and the named steps inside them (every call that
// changes the disk is walked by the test after this table). The changed parts are s1 and s2
// (written in that order); the superseded ones are the old s1, s2 and s3.
INSTANTIATE_TEST_SUITE_P(
    InterruptionTable, SplitCrashTest,
    ::testing::Values(
        // Before the new generation files: the lock is held, nothing written.
        CrashCase{"locked", "disk.commit.locked", 1, Outcome::old_state, 0, false, false},
        // A due backup rotation before the commit proper, cut at each of its steps.
        CrashCase{"checkpoint_locked", "disk.checkpoint.locked", 1, Outcome::old_state, 0, false, true},
        CrashCase{"checkpoint_between_backups", "store.checkpoint.after_bak1", 1, Outcome::old_state, 0,
                  false, true},
        CrashCase{"checkpoint_rotated", "disk.checkpoint.rotated", 1, Outcome::old_state, 0, false, true},
        // During the generation files: one written, or one cut before its flush.
        CrashCase{"first_part_written", "disk.commit.part_written", 1, Outcome::old_state, 1, false, false},
        // After them, before the manifest.
        CrashCase{"parts_written", "disk.commit.parts_written", 1, Outcome::old_state, 2, false, false},
        // During the manifest's install: staged, verified, renamed but its folder not flushed.
        CrashCase{"manifest_staged", "store.install.after_write", 1, Outcome::old_state, 2, true, false},
        CrashCase{"manifest_verified", "store.install.after_verify", 1, Outcome::old_state, 2, true, false},
        CrashCase{"manifest_renamed", "store.install.after_rename", 1, Outcome::new_state, 3, false, false},
        CrashCase{"manifest_installed", "disk.commit.manifest_installed", 1, Outcome::new_state, 3, false,
                  false},
        // During the deletions: the superseded files not yet deleted remain.
        CrashCase{"between_deletions", "disk.prune.before_unlink", 2, Outcome::new_state, 2, false, false},
        CrashCase{"pruned", "disk.commit.pruned", 1, Outcome::new_state, 0, false, false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// The commit ended at every call that changes the disk, in power-loss mode, with and without a
// due backup rotation: the entity reopens in the old or the new state exactly, every generation
// that a manifest or backup names is there, and the reopened entity takes the change.
TEST_F(SplitRoot, EveryDiskChangeOfACommitLeavesTheOldOrTheNewState) {
  for (bool checkpoint_due : {false, true}) {
    SCOPED_TRACE(checkpoint_due ? "checkpoint due" : "no checkpoint due");
    auto start = [&] {
      TearDown();
      SetUp();
      set_shows({"s1", "s2", "s3"});
      Disk disk = commit_fresh(rows({row("a1", "s1", 0), row("g1", ""), row("b1", "s2", 0), row("c1", "s3", 0)}));
      EXPECT_TRUE(disk.commit(kOld));
      if (checkpoint_due) disk.last_checkpoint_time -= std::chrono::seconds(61);
      return disk;
    };
    Disk disk = start();
    auto work = [&] { (void)disk.commit(kNew); };
    const int changes = store_testing::count_changes(work);
    bool renewed = false;
    for (int n = 1; n <= changes; ++n) {
      SCOPED_TRACE("disk change " + std::to_string(n));
      disk = start();
      ASSERT_TRUE(store_testing::crash_at_change(n, work));

      auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
      ASSERT_TRUE(loaded) << loaded.error();
      ASSERT_TRUE(loaded->rows == kOld || loaded->rows == kNew) << loaded->rows.dump();
      // Once the new state was in place, a later crash never brings back the old one.
      if (renewed) {
        EXPECT_EQ(loaded->rows, kNew);
      }
      renewed = loaded->rows == kNew;
      const std::set<std::string> on_disk = generation_files();
      for (const std::string& f : named_files()) EXPECT_TRUE(on_disk.contains(f)) << f;

      Disk reopened = std::move(loaded->disk);
      ASSERT_TRUE(reopened.commit(kNew));
      EXPECT_EQ(load().rows, kNew);
      for (const std::string& f : named_files()) EXPECT_TRUE(generation_files().contains(f)) << f;
    }
  }
}

// The first commit of an entity writes its empty manifest and backup first; cut right there, the
// entity reopens empty and is no longer "generations without a manifest".
TEST_F(SplitRoot, CrashAfterTheFirstEmptyManifestReopensEmpty) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  set_shows({"s1"});
  Disk disk = load().disk;
  const int status = corvanta::testing::run_in_child([&] {
    failpoint::arm("disk.commit.empty_manifest");
    Status st = disk.commit(kOld);
    return st ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode);
  EXPECT_EQ(read_text(manifest_path()), manifest_bytes(empty_manifest(kEntity)));
  EXPECT_TRUE(generation_files().empty());
  Disk reopened = load().disk;
  ASSERT_TRUE(reopened.commit(kOld));
  EXPECT_EQ(load().rows, kOld);
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing
