// Crash safety of the migration, shown by crashing: a forked child migrates the sample library
// under a fault file system that ends it at its N-th call that changes the disk, for every N up to
// the last such call of a whole migration, and drops on the way out what a power cut would. A
// crash at a read leaves nothing that the next changing call does not, so reads are no crash
// points. After every crash the parent checks that the flat store is byte-identical and that the
// next open ends in a fully verified partitioned store holding exactly the flat rows, with a
// complete storage identity.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "recovery/stage_test_fixture.hpp"
#include "recovery/store_split_stage.hpp"
#include "tests/support/child.hpp"

namespace corvanta::store_split_stage::testing {
namespace {

// The sample's entities and one unused entity of each kind. The full catalogue adds only more
// read-only probes of absent files (the same steps, a hundred times over), not other crash points.
ScopeTable crash_scopes() {
  const ScopeTable all = store_split_scopes::scopes();
  ScopeTable out;
  for (const char* name : {"AppSettings", "GameSession", "RoundState", "ScoreEvent", "Team", "User",
                           "ShowPreset", "HopperState"})
    out.emplace(name, all.at(name));
  return out;
}

// One of kShards interleaved slices of the crash points (so that no test process runs for long):
// shard k takes N = k+1, k+1+kShards, ...
constexpr int kShards = 8;

class MigrationCrashTest : public DataDir, public ::testing::WithParamInterface<int> {
 protected:
  Result<std::string> activate() { return activate_locked(flat, table); }
  TableSet flat_tables() { return load_flat(flat, inventory(flat).value(), table).value(); }
  TableSet verified_tables() {
    auto tables = active_tables(root, table);
    EXPECT_TRUE(tables) << error_of(tables);
    EXPECT_TRUE(active_marker(root));
    return tables.value_or(TableSet{});
  }

  // The child's exit status: the fault exit code when it was ended, else 0 (migrated) or 1.
  int migrate_in_child(int nth) {
    return corvanta::testing::run_in_child([&] {
      fs::FaultFs faults;
      faults.set_power_loss(true);
      faults.crash_at_change(nth);
      fs::ScopedFs scoped(faults);
      auto active = activate();
      return active ? 0 : 1;
    });
  }

  // Everything but the flat store goes, so the next child starts from an unmigrated folder.
  void reset_data_folder() {
    for (const std::string& name : fs::list_dir(data).value_or(std::vector<std::string>{}))
      if (name != "local-first") {
        ASSERT_TRUE(fs::remove_all(data + "/" + name));
      }
  }

  int changes_of_a_full_migration() {
    fs::FaultFs recorder;
    {
      fs::ScopedFs scoped(recorder);
      EXPECT_TRUE(activate());
    }
    reset_data_folder();
    return recorder.changes_seen();
  }

  const ScopeTable table = crash_scopes();
};

std::string shard_label(const ::testing::TestParamInfo<int>& info) {
  return "shard_" + std::to_string(info.param);
}

TEST_P(MigrationCrashTest, EveryCrashLeavesTheFlatStoreAndTheNextOpenMigrates) {
  put_sample();
  const Tree flat_before = tree(flat);
  const TableSet original = flat_tables();
  const int shard = GetParam();
  const int changes = changes_of_a_full_migration();
  ASSERT_GT(changes, 0);

  int crashes = 0;
  for (int nth = shard + 1;; nth += kShards) {
    SCOPED_TRACE("crash at disk change #" + std::to_string(nth) + " of " + std::to_string(changes));
    ASSERT_LE(nth, changes + kShards) << "a child still crashed past the last change of the migration";
    const int status = migrate_in_child(nth);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 0) break;
    ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode) << "the migration failed without a crash";
    ++crashes;

    ASSERT_EQ(tree(flat), flat_before);
    auto active = activate();
    ASSERT_TRUE(active) << active.error();
    EXPECT_TRUE(same_tables(verified_tables(), original));
    auto installed = installed_directory(root);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(*installed);
    EXPECT_EQ(slurp(root + ".installed"), slurp(in_root(".installation-id")));
    reset_data_folder();
  }
  // Every change of the migration was a crash point of exactly one shard.
  EXPECT_EQ(crashes, changes > shard ? (changes - shard - 1) / kShards + 1 : 0);
  ASSERT_EQ(tree(flat), flat_before);
  EXPECT_TRUE(same_tables(verified_tables(), original));
}

INSTANTIATE_TEST_SUITE_P(DiskChanges, MigrationCrashTest, ::testing::Range(0, kShards), shard_label);

}  // namespace
}  // namespace corvanta::store_split_stage::testing
