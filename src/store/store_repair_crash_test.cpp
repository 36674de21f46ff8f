// Crash safety of repair, shown by crashing: a forked child runs the repair and is ended at one of
// its named steps, or at each call that changes the disk in turn; the parent then looks at
// the files: the damaged bytes are still somewhere, the entity is either untouched or restored,
// a restored entity has a complete receipt, and repairing again finishes the job.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "store/store_test_files.hpp"
#include "store/store_repair.hpp"
#include "store/store_split_test_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/child.hpp"

namespace corvanta::store_repair {
namespace {

using store_split_disk::testing::read_text;
using store_split_disk::testing::write_text;

struct CrashCase {
  const char* name;
  const char* failpoint;  // armed in the child
  int nth;
  bool restored;  // the entity holds the restored content after the crash
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// Runs `work` in a child ended at the case's failpoint; answers its exit status.
int run_child(const CrashCase& c, const std::function<bool()>& work) {
  return corvanta::testing::run_in_child([&] {
    failpoint::arm(c.failpoint, failpoint::kDefaultExitCode, c.nth);
    return work() ? 0 : 1;
  });
}

std::vector<std::string> list(const std::string& dir) {
  auto names = fs::list_dir(dir);
  return names ? *names : std::vector<std::string>{};
}

// ---- single entity files ----

constexpr const char* kDamaged = "[{\"id\":\"t1\"";
const std::string kBak = R"([{"id":"t1","v":1},{"id":"t2","v":1}])";

class FileRepairCrash : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    dir_.emplace("repair-crash");
    data = dir_->path();
    file = *dir_ / "local-first/Team.json";
    recovery = *dir_ / "local-first-recovery";
    write_text(file, kDamaged);
    write_text(file + ".bak", kBak);
  }
  void TearDown() override { dir_.reset(); }

  // After a crash: a restored entity has its damaged bytes and its receipt beside it, the backup
  // is untouched, and repairing again finishes the job (or finds nothing left to do) with the
  // damaged bytes kept in a receipt folder.
  void expect_a_whole_outcome() {
    const bool restored = read_text(file) == kBak;
    EXPECT_EQ(read_text(file + ".bak"), kBak);
    const auto folders = list(recovery);
    EXPECT_LE(folders.size(), 1u);
    if (restored) {
      // The damaged bytes and the receipt were durable before the entity changed.
      ASSERT_EQ(folders.size(), 1u);
      const std::string folder = recovery + "/" + folders[0];
      EXPECT_EQ(read_text(folder + "/original.bin"), kDamaged);
      auto receipt = json::parse(read_text(folder + "/receipt.json"));
      ASSERT_TRUE(receipt) << receipt.error();
      EXPECT_EQ((*receipt)["operation"], "restore");
      EXPECT_EQ((*receipt)["source"], file + ".bak");
      EXPECT_EQ((*receipt)["rows"], 2);
    }

    auto again = store_files::repair(file, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, restored ? RepairState::healthy : RepairState::repaired);
    EXPECT_EQ(read_text(file), kBak);
    bool kept = false;
    for (const std::string& f : list(recovery))
      kept = kept || read_text(recovery + "/" + f + "/original.bin") == kDamaged;
    EXPECT_TRUE(kept);
  }

  std::optional<corvanta::testing::TempDir> dir_;
  std::string data, file, recovery;
};

TEST_P(FileRepairCrash, LeavesTheDamagedFileOrARestoredFileWithItsReceipt) {
  const CrashCase& c = GetParam();
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  int status = run_child(c, [&] { return store_files::repair(file, false).has_value(); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode) << "the child was not ended where asked";
  EXPECT_EQ(read_text(file), c.restored ? kBak : kDamaged);
  expect_a_whole_outcome();
}

// Every call of the repair that changes the disk, as a crash point in power-loss mode.
TEST_F(FileRepairCrash, EveryDiskChangeLeavesTheDamagedFileOrARestoredFileWithItsReceipt) {
  auto work = [&] { (void)store_files::repair(file, false); };
  const int changes = store_testing::count_changes(work);
  bool restored = false;
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("disk change " + std::to_string(n));
    TearDown();
    SetUp();
    ASSERT_TRUE(store_testing::crash_at_change(n, work));
    const std::string now = read_text(file);
    ASSERT_TRUE(now == kDamaged || now == kBak) << now;
    // Once restored, a later crash never brings the damage back.
    if (restored) {
      EXPECT_EQ(now, kBak);
    }
    restored = now == kBak;
    expect_a_whole_outcome();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FileRepairCrash,
    ::testing::Values(
        CrashCase{"receipt_folder_made", "repair.receipt_folder", 1, false},
        CrashCase{"original_written", "repair.files.original_written", 1, false},
        CrashCase{"receipt_written", "repair.receipt_written", 1, false},
        CrashCase{"install_staged", "store.install.after_write", 1, false},
        CrashCase{"install_verified", "store.install.after_verify", 1, false},
        CrashCase{"install_renamed", "store.install.after_rename", 1, true},
        CrashCase{"installed", "repair.files.installed", 1, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// ---- show-scoped manifests ----

using store_split_disk::Disk;
using store_split_disk::Scope;
using store_split_disk::testing::kEntity;
using store_split_disk::testing::row;
using store_split_disk::testing::rows;

const Json kA = rows({row("a1", "s1", 1), row("g1", "")});
const Json kB = rows({row("a1", "s1", 2), row("g1", ""), row("b1", "s2", 2)});

class ManifestRepairCrash : public store_split_disk::testing::SplitRoot,
                            public ::testing::WithParamInterface<CrashCase> {
 protected:
  std::string recovery() const { return temp + "/local-first-recovery"; }

  // A manifest with two checkpointed states, then damaged.
  void damage() {
    set_shows({"s1", "s2"});
    Disk disk = load().disk;
    ASSERT_TRUE(disk.commit(kA));
    ASSERT_TRUE(disk.checkpoint());
    ASSERT_TRUE(disk.commit(kB));
    bak = read_text(manifest_path() + ".bak");
    write_text(manifest_path(), "damaged");
    parts = generation_files();
  }
  Result<RepairReport> repair() { return store_split_disk::repair(root, kEntity, Scope::ByGameSession, false); }

  // After a crash: a restored manifest has the damaged one and its receipt kept beside it,
  // repair never touched a part file, and repairing again finishes the job.
  void expect_a_whole_outcome() {
    const bool restored = read_text(manifest_path()) == bak;
    EXPECT_EQ(read_text(manifest_path() + ".bak"), bak);
    EXPECT_EQ(generation_files(), parts);
    const auto folders = list(recovery());
    EXPECT_LE(folders.size(), 1u);
    if (restored) {
      ASSERT_EQ(folders.size(), 1u);
      const std::string folder = recovery() + "/" + folders[0];
      EXPECT_EQ(read_text(folder + "/index/Team.json"), "damaged");
      auto receipt = json::parse(read_text(folder + "/receipt.json"));
      ASSERT_TRUE(receipt) << receipt.error();
      EXPECT_EQ((*receipt)["operation"], "restorePartitionManifest");
      EXPECT_EQ((*receipt)["rows"], 2);
      EXPECT_EQ(load().rows, kA);
    }
    auto again = store_split_disk::repair(root, kEntity, Scope::ByGameSession, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, restored ? RepairState::healthy : RepairState::repaired);
    EXPECT_EQ(load().rows, kA);
  }

  std::string bak;
  std::set<std::string> parts;
};

TEST_P(ManifestRepairCrash, LeavesTheDamagedManifestOrARestoredOneWithItsReceipt) {
  const CrashCase& c = GetParam();
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  damage();
  int status = run_child(c, [&] { return repair().has_value(); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode) << "the child was not ended where asked";
  EXPECT_EQ(read_text(manifest_path()), c.restored ? bak : "damaged");
  expect_a_whole_outcome();
}

// Every call of the repair that changes the disk, as a crash point in power-loss mode.
TEST_F(ManifestRepairCrash, EveryDiskChangeLeavesTheDamagedManifestOrARestoredOne) {
  damage();
  auto work = [&] { (void)repair(); };
  const int changes = store_testing::count_changes(work);
  bool restored = false;
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("disk change " + std::to_string(n));
    TearDown();
    SetUp();
    damage();
    ASSERT_TRUE(store_testing::crash_at_change(n, work));
    const std::string now = read_text(manifest_path());
    ASSERT_TRUE(now == "damaged" || now == bak) << now;
    if (restored) {
      EXPECT_EQ(now, bak);
    }
    restored = now == bak;
    expect_a_whole_outcome();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestRepairCrash,
    ::testing::Values(
        CrashCase{"receipt_folder_made", "repair.receipt_folder", 1, false},
        CrashCase{"first_copy", "repair.disk.preserved", 1, false},
        CrashCase{"copies_made", "repair.disk.preserved", 4, false},
        CrashCase{"receipt_written", "repair.receipt_written", 1, false},
        CrashCase{"manifest_installed", "repair.disk.installed", 1, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta::store_repair
