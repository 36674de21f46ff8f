// Crash safety of repair, shown by crashing: a forked child runs the repair and is ended at one of
// its steps (a named failpoint, or the fault file system at one call); the parent then looks at
// the files: the damaged bytes are still somewhere, the entity is either untouched or restored,
// a restored entity has a complete receipt, and repairing again finishes the job.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "store/store_repair.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_repair {
namespace {

using store_split_disk::testing::read_text;
using store_split_disk::testing::write_text;

struct CrashCase {
  const char* name;
  const char* failpoint;  // armed in the child, or null when `crash` ends it
  int nth;
  std::function<void(fs::FaultFs&)> crash;
  bool restored;  // the entity holds the restored content after the crash
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

auto crash_at(fs::Op op, int nth, std::string path) {
  return [=](fs::FaultFs& faults) { faults.crash_at(op, nth, failpoint::kDefaultExitCode, path); };
}

// Runs `work` in a child ended where the case says; answers its exit status.
int run_child(const CrashCase& c, const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);  // a child that hangs must not hang the suite
    fs::FaultFs faults;
    if (c.crash) c.crash(faults);
    fs::ScopedFs scoped(faults);
    if (c.failpoint) failpoint::arm(c.failpoint, failpoint::kDefaultExitCode, c.nth);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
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
    char pattern[] = "/tmp/corvanta-repair-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data = pattern;
    file = data + "/local-first/Team.json";
    recovery = data + "/local-first-recovery";
    write_text(file, kDamaged);
    write_text(file + ".bak", kBak);
  }
  void TearDown() override { (void)fs::remove_all(data); }
  std::string data, file, recovery;
};

TEST_P(FileRepairCrash, LeavesTheDamagedFileOrARestoredFileWithItsReceipt) {
  const CrashCase& c = GetParam();
  if (c.failpoint && !failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  int status = run_child(c, [&] { return store_files::repair(file, false).has_value(); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode) << "the child was not ended where asked";

  EXPECT_EQ(read_text(file), c.restored ? kBak : kDamaged);
  EXPECT_EQ(read_text(file + ".bak"), kBak);
  const auto folders = list(recovery);
  EXPECT_LE(folders.size(), 1u);
  if (c.restored) {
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

  // Repairing again finishes the job, or finds nothing left to do.
  auto again = store_files::repair(file, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, c.restored ? RepairState::healthy : RepairState::repaired);
  EXPECT_EQ(read_text(file), kBak);
  // Whatever happened, the damaged bytes are kept in a receipt folder.
  bool kept = false;
  for (const std::string& f : list(recovery))
    kept = kept || read_text(recovery + "/" + f + "/original.bin") == kDamaged;
  EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FileRepairCrash,
    ::testing::Values(
        CrashCase{"receipt_folder_made", "repair.receipt_folder", 1, {}, false},
        CrashCase{"writing_original", nullptr, 0, crash_at(fs::Op::write, 1, "original.bin"), false},
        CrashCase{"original_unflushed", nullptr, 0, crash_at(fs::Op::fsync, 1, "original.bin"), false},
        CrashCase{"original_written", "repair.files.original_written", 1, {}, false},
        CrashCase{"writing_receipt", nullptr, 0, crash_at(fs::Op::write, 1, "receipt.json"), false},
        CrashCase{"receipt_written", "repair.receipt_written", 1, {}, false},
        CrashCase{"install_staged", "store.install.after_write", 1, {}, false},
        CrashCase{"install_verified", "store.install.after_verify", 1, {}, false},
        CrashCase{"install_rename", nullptr, 0, crash_at(fs::Op::rename, 1, "/local-first/Team.json"), false},
        CrashCase{"install_renamed", "store.install.after_rename", 1, {}, true},
        CrashCase{"installed", "repair.files.installed", 1, {}, true}),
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
};

TEST_P(ManifestRepairCrash, LeavesTheDamagedManifestOrARestoredOneWithItsReceipt) {
  const CrashCase& c = GetParam();
  if (c.failpoint && !failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  set_shows({"s1", "s2"});
  Disk disk = load().disk;
  ASSERT_TRUE(disk.commit(kA));
  ASSERT_TRUE(disk.checkpoint());
  ASSERT_TRUE(disk.commit(kB));
  const std::string bak = read_text(manifest_path() + ".bak");
  write_text(manifest_path(), "damaged");
  const auto parts = generation_files();

  int status = run_child(c, [&] {
    return store_split_disk::repair(root, kEntity, Scope::ByGameSession, false).has_value();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), failpoint::kDefaultExitCode) << "the child was not ended where asked";

  EXPECT_EQ(read_text(manifest_path()), c.restored ? bak : "damaged");
  EXPECT_EQ(read_text(manifest_path() + ".bak"), bak);
  EXPECT_EQ(generation_files(), parts);  // repair never touches a part file
  const auto folders = list(recovery());
  EXPECT_LE(folders.size(), 1u);
  if (c.restored) {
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
  EXPECT_EQ(again->state, c.restored ? RepairState::healthy : RepairState::repaired);
  EXPECT_EQ(load().rows, kA);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestRepairCrash,
    ::testing::Values(
        CrashCase{"receipt_folder_made", "repair.receipt_folder", 1, {}, false},
        CrashCase{"first_copy", "repair.disk.preserved", 1, {}, false},
        CrashCase{"copying_a_part", nullptr, 0, crash_at(fs::Op::write, 1, "-recovery/Team-"), false},
        CrashCase{"copies_made", "repair.disk.preserved", 4, {}, false},
        CrashCase{"writing_receipt", nullptr, 0, crash_at(fs::Op::write, 1, "receipt.json"), false},
        CrashCase{"receipt_written", "repair.receipt_written", 1, {}, false},
        CrashCase{"manifest_rename", nullptr, 0,
                  crash_at(fs::Op::rename, 1, "local-first-v2/index/Team.json"), false},
        CrashCase{"manifest_installed", "repair.disk.installed", 1, {}, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta::store_repair
