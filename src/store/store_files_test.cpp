/*
 * Drives the store's file layer on real files in temporary folders and checks what is left on disk
 * afterwards. Fixtures are written and results read back with plain streams and system calls, so
 * they neither use up an injected fault nor show among recorded calls. Fault tests put a
 * fault-injecting file system in place of the platform's for one scope, to fail a chosen call or
 * to record the order of calls. Crash tests run the work in a child process that ends part way,
 * after which the parent opens the same folder and checks that it still reads and saves. The lock
 * tests use threads and child processes as rival holders.
 */
#include "store/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "store/store_test_files.hpp"
#include "tests/support/child.hpp"
#include "tests/support/corrupting_reads.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_files {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

using corvanta::testing::TempDir;

// Writes through a standard stream, not the fs seam, so a fixture is not hit by an armed fault. It
// truncates the file in place and keeps its inode, so a second hard link to that file would change
// with it. A path that cannot be opened, such as one in a missing folder, ends the run, since the
// checks after a broken fixture would mean nothing.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) std::abort();
}

// Nullopt means the file could not be opened, while an empty file gives "". For an empty file the
// insertion puts the string stream in a failed state, which does no harm because str() still
// answers the empty text.
std::optional<std::string> get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, because a folder is listed in no fixed order and the tests compare the names one by one.
// Dot entries are included, so expecting exactly "Team.json" also shows that no .locks folder was
// made.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a symbolic link is described itself and not what it points to. A missing file
// ends the run, as no sensible value could be returned.
struct ::stat stat_of(const std::string& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) std::abort();
  return st;
}

// Sets the access time and the modification time to the same whole second, on a link itself if the
// path is one. Fixed times are needed where order by age is tested, since files created in a row
// may carry times too close to tell apart.
void set_mtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

// Builds a name only and creates no file. Each call draws a new UUID, so two calls for the same
// file give two different leftovers.
std::string leftover(const TempDir& dir, std::string_view file) {
  return dir / (std::string(file) + "." + uuid::new_v4() + ".tmp");
}

// Runs `body` in a forked child and answers its exit code (-1 when it did not exit).
int run_child(const std::function<int()>& body) {
  return corvanta::testing::exit_code(corvanta::testing::run_in_child(body));
}

// The exit code of a child ended by an armed failpoint. The bodies return 0 when they run to their
// end, so this must differ from 0 for a step that was not reached to be noticed.
constexpr int kCrashed = failpoint::kDefaultExitCode;

// ---- names ----

TEST(StoreFiles, StagedNameReplacesTheLastExtension) {
  struct Case {
    std::string target;
    std::string prefix;
  };
  // The folder stays and the last extension alone goes: Team.json.bak loses ".bak" and gains
  // ".json.", which doubles the "json". That doubled name is what keeps a backup's staged copy
  // from being listed as a leftover of Team.json.
  const Case cases[] = {
      {"/d/Team.json", "/d/Team.json."},
      {"/d/Team.json.bak", "/d/Team.json.json."},
      {"/d/Team", "/d/Team.json."},
      {"/d/index/Team.json", "/d/index/Team.json."},
  };
  for (const auto& c : cases) {
    std::string s = staged(c.target);
    ASSERT_THAT(s, StartsWith(c.prefix)) << c.target;
    ASSERT_THAT(s, EndsWith(".tmp"));
    // The 4 is the length of ".tmp". For /d/Team.json the prefix has 13 characters and the whole
    // name 53, so 53 - 13 - 4 = 36 remain, the length of a hyphenated UUID. The two assertions
    // above make sure the subtraction cannot wrap.
    std::string middle = s.substr(c.prefix.size(), s.size() - c.prefix.size() - 4);
    auto id = uuid::parse(middle);
    ASSERT_TRUE(id) << s;
    EXPECT_EQ(id->version(), 4);
    EXPECT_EQ(id->str(), middle) << "lower-case hyphenated";
  }
  // Two calls for one target must differ: a staged copy is created as a new file, so a repeated
  // name would collide with a leftover of an earlier crash.
  EXPECT_NE(staged("/d/Team.json"), staged("/d/Team.json"));
}

// ---- install ----

TEST(StoreFiles, InstallCreatesAndReplacesOwnerOnly) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  ASSERT_TRUE(install(target, "[1]"));
  EXPECT_EQ(get(target), "[1]");
  // The mask 07777 keeps the set-id and sticky bits as well as the permission bits, so the mode
  // must be exactly 0600 and nothing more.
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);
  ino_t first = stat_of(target).st_ino;

  // Identical bytes are still written: install is the plain durable write, no comparison.
  ASSERT_TRUE(install(target, "[1]"));
  // The old file still stands at the target while the staged copy exists, so the two cannot share
  // an inode number. A changed number therefore proves that a new file was renamed into place.
  EXPECT_NE(stat_of(target).st_ino, first);
  EXPECT_THAT(names(dir.path()), ElementsAre("Team.json"));
}

TEST(StoreFiles, InstallFlushesTheStagedFileBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  put(target, "[0]");
  fs::FaultFs faults;
  // Declared after the fault object, so it is destroyed first and the seam no longer refers to
  // that object when it goes.
  fs::ScopedFs scoped(faults);
  ASSERT_TRUE(install(target, "[1]"));

  // Four calls must come in this order: flush the staged copy, read it back, rename it, flush the
  // folder. If the rename came before the file's flush, a power loss could leave the target's name
  // on bytes that were not yet stored; without the last flush the rename itself could be lost.
  auto calls = faults.calls_of({fs::Op::fsync, fs::Op::read_all, fs::Op::rename});
  ASSERT_EQ(calls.size(), 4u);
  // The staged name holds a random UUID and cannot be known beforehand, so it is taken from the
  // first call. Comparing the later calls with it shows that the file flushed, the file read back
  // and the file renamed are the same one.
  const std::string staged_path = calls[0].path;
  EXPECT_THAT(staged_path, StartsWith(target + "."));
  EXPECT_EQ(calls[0], (fs::Call{fs::Op::fsync, staged_path, ""}));
  EXPECT_EQ(calls[1], (fs::Call{fs::Op::read_all, staged_path, ""}));
  EXPECT_EQ(calls[2], (fs::Call{fs::Op::rename, staged_path, target}));
  EXPECT_EQ(calls[3], (fs::Call{fs::Op::fsync, dir.path(), ""}));
}

struct Fault {
  const char* name;
  std::function<void(fs::FaultFs&)> arm;
  bool renamed;  // the fault comes after the rename: the new bytes are in place
};

TEST(StoreFiles, InstallFaultsLeaveTheTargetAndNoStagedCopy) {
  // One fault for each stage of an install. The first fsync is the staged copy's and the second
  // the folder's, so failing the second comes after the rename and is the one row where the new
  // bytes are expected.
  const Fault faults[] = {
      {"disk full", [](fs::FaultFs& f) { f.set_disk_full(true); }, false},
      {"create", [](fs::FaultFs& f) { f.fail_nth(fs::Op::open, 1, EACCES); }, false},
      {"file flush", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fsync, 1, EIO); }, false},
      {"close", [](fs::FaultFs& f) { f.fail_nth(fs::Op::close, 1, EIO); }, false},
      {"read-back", [](fs::FaultFs& f) { f.fail_nth(fs::Op::read_all, 1, EIO); }, false},
      {"rename", [](fs::FaultFs& f) { f.fail_nth(fs::Op::rename, 1, EXDEV); }, false},
      {"folder flush", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fsync, 2, EIO); }, true},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    TempDir dir;
    const std::string target = dir / "Team.json";
    put(target, "[\"old\"]");
    Status st;
    {
      fs::FaultFs f;
      fault.arm(f);
      fs::ScopedFs scoped(f);
      st = install(target, "[\"new\"]");
    }
    ASSERT_FALSE(st);
    // In the folder flush row install reports an error although the target already holds the new
    // bytes. A caller must therefore not read a failure as proof that the old content is still
    // there.
    EXPECT_EQ(get(target), fault.renamed ? "[\"new\"]" : "[\"old\"]");
    // The target must be the sole name left, so the staged copy was removed on every one of these
    // paths, even while the disk still counted as full.
    EXPECT_THAT(names(dir.path()), ElementsAre("Team.json"));
  }
}

TEST(StoreFiles, InstallOnAFullDiskReportsTheSystemError) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  put(target, "[\"old\"]");
  fs::FaultFs f;
  f.set_disk_full(true);
  fs::ScopedFs scoped(f);
  // 4,098 bytes that are still a readable array, though install does not look at what the bytes
  // mean. The check looks at the end of the message, where the system's text for a full disk
  // stands.
  auto st = install(target, std::string(4096, ' ') + "[]");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), EndsWith("No space left on device"));
}

// Answers every read of a staged copy with one byte changed, as a failing disk might.
class CorruptingFs : public fs::FaultFs {
 public:
  // Flips one bit of the first byte: '[' (0x5B) becomes '{' (0x7B). The length stays the same, so
  // comparing sizes would not notice it. The ".tmp" condition leaves reads of the target and its
  // backups as they are, and the base class still handles the call itself.
  Result<std::string> read_all(const std::string& path) override {
    auto bytes = FaultFs::read_all(path);
    if (bytes && path.ends_with(".tmp") && !bytes->empty()) (*bytes)[0] ^= 0x20;
    return bytes;
  }
};

TEST(StoreFiles, InstallRefusesAStagedCopyThatReadsBackDifferently) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  put(target, "[\"old\"]");
  CorruptingFs corrupting;
  fs::ScopedFs scoped(corrupting);
  auto st = install(target, "[\"new\"]");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Staged entity file failed verification.");
  EXPECT_EQ(get(target), "[\"old\"]");
  EXPECT_THAT(names(dir.path()), ElementsAre("Team.json"));
}

// The two-step install writes its pieces, then the tail, and checks every byte of both on the
// read-back; a piece over a mebibyte is written a mebibyte at a time. The staged copy is flushed
// before the rename and the folder after, as by install.
TEST(StoreFiles, StagedInstallWritesThePiecesThenTheTail) {
  TempDir dir;
  const std::string target = dir / "retry.json";
  put(target, "old");
  // 2,097,157 bytes, that is two full mebibytes and 5 bytes over, so the piece needs two full
  // writes and a short last one.
  const std::string large(2 * (std::size_t{1} << 20) + 5, 'x');
  // The views refer to string literals and to the string above, which live until the test ends.
  // StagedInstall keeps the views, not the bytes, and needs them again in finish() for the
  // comparison with the read-back.
  const std::string_view pieces[] = {"{\"a\":", large, ",\"b\":1"};
  fs::FaultFs faults;
  fs::ScopedFs scoped(faults);
  auto staged = StagedInstall::begin(target, pieces);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(get(target), "old");  // nothing replaced before finish
  ASSERT_TRUE(staged->finish("}"));
  EXPECT_EQ(get(target), "{\"a\":" + large + ",\"b\":1}");
  EXPECT_THAT(names(dir.path()), ElementsAre("retry.json"));
  EXPECT_EQ(faults.calls_of({fs::Op::write}).size(), 6u);  // 1 + 3 parts of the large piece + 1 + the tail
  const auto calls = faults.calls_of({fs::Op::fsync, fs::Op::read_all, fs::Op::rename});
  // Six writes, yet still one flush of the file, one read-back, one rename and one folder flush:
  // the flush waits until the tail has been written.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].op, fs::Op::read_all);
  EXPECT_EQ(calls[2], (fs::Call{fs::Op::rename, calls[0].path, target}));
  EXPECT_EQ(calls[3], (fs::Call{fs::Op::fsync, dir.path(), ""}));
}

// A staged copy that is given up, fails, or reads back differently anywhere (in a piece or in the
// tail) never replaces the target and is removed.
TEST(StoreFiles, StagedInstallThatIsNotFinishedLeavesTheTarget) {
  // With the tail "]" these make ["new",1], so neither the pieces nor the tail is readable JSON
  // alone.
  const std::string_view pieces[] = {"[\"new\"", ",1"};
  struct Case {
    const char* name;
    std::function<void(fs::FaultFs&)> arm;  // none: given up before finish
    bool corrupt_tail = false;
    std::string error;  // the end of the error; empty when given up
  };
  // Each piece is small enough for one write, so write 1 and write 2 are the pieces and write 3 is
  // the tail. Failing write 2 therefore makes begin() fail, and failing write 3 makes finish()
  // fail. The read-back row arms an empty function, not none, because a row without a function
  // stops before finish().
  const Case cases[] = {
      {"given up", nullptr},
      {"write of a piece", [](fs::FaultFs& f) { f.fail_nth(fs::Op::write, 2, EIO); }, false, "Input/output error"},
      {"write of the tail", [](fs::FaultFs& f) { f.fail_nth(fs::Op::write, 3, ENOSPC); }, false,
       "No space left on device"},
      {"file flush", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fsync, 1, EIO); }, false, "Input/output error"},
      {"read-back of the tail", [](fs::FaultFs&) {}, true, "Staged entity file failed verification."},
      {"rename", [](fs::FaultFs& f) { f.fail_nth(fs::Op::rename, 1, EXDEV); }, false, "Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "retry.json";
    put(target, "[\"old\"]");
    corvanta::testing::CorruptingReads corrupting(".tmp", 0x20);  // each read of a staged copy
    fs::FaultFs plain;
    // The conditional gives an lvalue of the base type, so f refers to the chosen object itself
    // with its overrides, and no copy is made.
    fs::FaultFs& f = c.corrupt_tail ? corrupting : plain;
    {
      fs::ScopedFs scoped(f);
      if (c.arm) c.arm(f);
      // Declared after the scoped seam, so it is destroyed while the fault object is still in
      // place. It keeps a pointer to the file system it began with and uses that to remove an
      // unfinished copy, so the file system has to outlive it.
      auto staged = StagedInstall::begin(target, pieces);
      // Three outcomes are told apart: begin() succeeded and finish() has to fail, begin() itself
      // failed, or the copy was begun and is simply dropped, in which case there is no error to
      // compare.
      if (staged && c.arm) {
        Status st = staged->finish("]");
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error(), EndsWith(c.error));
      } else if (!staged) {
        EXPECT_THAT(staged.error(), EndsWith(c.error));
      }
    }
    EXPECT_EQ(get(target), "[\"old\"]");
    EXPECT_THAT(names(dir.path()), ElementsAre("retry.json"));
  }
}

TEST(StoreFiles, InstallGenerationNeverOverwrites) {
  TempDir dir;
  const std::string path = dir / "Team.1.json";
  ASSERT_TRUE(install_generation(path, "[1]"));
  EXPECT_EQ(get(path), "[1]");
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);

  auto again = install_generation(path, "[2]");
  ASSERT_FALSE(again);
  // The final path is created as a new file, so a second generation of the same name fails with
  // the system's own error before a byte of the first is touched.
  EXPECT_THAT(again.error(), EndsWith("File exists"));
  EXPECT_EQ(get(path), "[1]");
}

TEST(StoreFiles, InstallGenerationFlushesItsFolder) {
  TempDir dir;
  fs::FaultFs f;
  fs::ScopedFs scoped(f);
  ASSERT_TRUE(install_generation(dir / "Team.1.json", "[1]"));
  // Asking for renames as well makes the exact list say more: two flushes, file then folder, and
  // no rename between them, so the bytes went straight to the final name.
  EXPECT_THAT(f.calls_of({fs::Op::fsync, fs::Op::rename}),
              ElementsAre(fs::Call{fs::Op::fsync, dir / "Team.1.json", ""},
                          fs::Call{fs::Op::fsync, dir.path(), ""}));
}

// ---- crash safety ----

// Every file in the folder other than the target must be a recovery candidate of it, except
// those of the backups (`strays`: name prefixes).
void expect_leftovers_are_candidates(const TempDir& dir, const std::string& target,
                                     std::initializer_list<std::string_view> strays = {}) {
  // A failed assertion here leaves this helper but not the test that called it, so the caller goes
  // on with its next check.
  auto listed = candidates(target);
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& name : names(dir.path())) {
    if (dir / name == target) continue;
    // Prefixes and not whole names, since a staged copy carries a random UUID. "Team.json.bak"
    // covers both backups.
    if (std::any_of(strays.begin(), strays.end(), [&](std::string_view p) { return name.starts_with(p); }))
      continue;
    EXPECT_THAT(*listed, ::testing::Contains(dir / name)) << name;
  }
}

// Ended at each named step of the install (the calls that change the disk are walked below).
TEST(StoreFilesCrash, InstallLeavesTheOldOrTheNewContentAtEveryStep) {
  // Without compiled failpoints the child would run to its end and each step would look like a
  // failure, so the test is skipped instead.
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are not compiled in";
  struct Step {
    const char* failpoint;
    bool renamed;
  };
  const Step steps[] = {
      {"store.install.after_write", false},
      {"store.install.after_verify", false},
      {"store.install.after_rename", true},
  };
  const std::string old_bytes = R"([{"id":"a","n":1}])";
  const std::string new_bytes = R"([{"id":"b","n":2}])";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failpoint);
    TempDir dir;
    const std::string target = dir / "Team.json";
    put(target, old_bytes);
    // The failpoint is armed inside the child, so it does not stay armed in the test process for
    // the steps that follow.
    int code = run_child([&] {
      failpoint::arm(step.failpoint);
      (void)install(target, new_bytes);
      return 0;
    });
    ASSERT_EQ(code, kCrashed);

    // Reopen: the target is exactly one of the two contents, and it reads.
    EXPECT_EQ(get(target), step.renamed ? new_bytes : old_bytes);
    auto rows = read(target);
    ASSERT_TRUE(rows) << rows.error();
    expect_leftovers_are_candidates(dir, target);
    // A staged copy that got past its flush holds the new bytes in full.
    auto listed = candidates(target).value();
    // The first three entries are the fixed names, listed whether they exist or not, so the staged
    // leftovers begin at index 3. Those are listed because they are regular files, which is why
    // their content can be taken without a check.
    for (std::size_t k = 3; k < listed.size(); ++k) {
      auto bytes = get(listed[k]).value();
      EXPECT_TRUE(bytes.empty() || bytes == new_bytes) << bytes;
    }
  }
}

// Ended at every call that changes the disk, with what a power cut drops dropped: the target
// holds the old content until the new one is in place, never a mix, and it always reads.
TEST(StoreFilesCrash, InstallLeavesTheOldOrTheNewContentAtEveryDiskChange) {
  const std::string old_bytes = R"([{"id":"a","n":1}])";
  const std::string new_bytes = R"([{"id":"b","n":2}])";
  TempDir dir;
  const std::string target = dir / "Team.json";
  auto work = [&] { (void)install(target, new_bytes); };
  put(target, old_bytes);
  // Gives the number of disk changes in one run of the install, which bounds the crash points
  // below.
  const int changes = store_testing::count_changes(work);
  bool renamed = false;
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("disk change " + std::to_string(n));
    // Each pass starts again from the old content alone. A leftover or an already installed file
    // from the pass before would be mistaken for the result of this crash.
    for (const auto& name : names(dir.path())) std::filesystem::remove_all(dir / name);
    put(target, old_bytes);
    ASSERT_TRUE(store_testing::crash_at_change(n, work));

    const auto now = get(target);
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << now.value_or("<missing>");
    // The first change belongs to the staged copy, long before the rename, so the old content must
    // still stand. This also ties the start of the walk to a known state.
    if (n == 1) {
      EXPECT_EQ(now, old_bytes);
    }
    // Once the new content was seen in place, a later crash never brings the old one back.
    if (renamed) {
      EXPECT_EQ(now, new_bytes);
    }
    renamed = now == new_bytes;
    auto rows = read(target);
    ASSERT_TRUE(rows) << rows.error();
    expect_leftovers_are_candidates(dir, target);
    auto listed = candidates(target).value();
    for (std::size_t k = 3; k < listed.size(); ++k) {
      auto bytes = get(listed[k]).value();
      // A crash here can fall between writing and flushing, so a staged copy may hold just the
      // start of the new bytes: [{"id":"b" would be accepted, while any byte that is not from the
      // new content would not.
      EXPECT_TRUE(bytes.empty() || new_bytes.starts_with(bytes)) << bytes;
    }
  }
}

TEST(StoreFilesCrash, RotationLeavesTheTargetAndAWorkingStore) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are not compiled in";
  struct Step {
    const char* failpoint;
    bool renamed;
  };
  // In the order a save passes them: the older backup, the newer backup, then the steps of the
  // install. Until the last one the target must still hold the rows of the second save.
  const Step steps[] = {
      {"store.write.after_bak1", false},    {"store.write.after_bak", false},
      {"store.install.after_write", false}, {"store.install.after_verify", false},
      {"store.install.after_rename", true},
  };
  const Json a = Json::array({Json{{"id", "a"}}});
  const Json b = Json::array({Json{{"id", "b"}}});
  const Json c = Json::array({Json{{"id", "c"}}});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failpoint);
    TempDir dir;
    const std::string target = dir / "Team.json";
    // After these two saves the target holds b, .bak holds a, and .bak.1 does not exist yet. The
    // save of c is thus the first that has to fill .bak.1.
    ASSERT_TRUE(write(target, a));
    ASSERT_TRUE(write(target, b));
    int code = run_child([&] {
      failpoint::arm(step.failpoint);
      (void)write(target, c);
      return 0;
    });
    ASSERT_EQ(code, kCrashed);

    EXPECT_EQ(read(target).value(), step.renamed ? c : b);
    for (const auto& backup : {dir / "Team.json.bak", dir / "Team.json.bak.1"}) {
      // read() answers an empty array for a file that never existed, and an empty array is neither
      // a nor b. This check thus also requires both backups to be present at each of these steps,
      // so no step leaves a gap where .bak was.
      auto rows = read(backup);
      ASSERT_TRUE(rows) << rows.error();
      EXPECT_TRUE(*rows == a || *rows == b) << backup << ": " << rows->dump();
    }
    expect_leftovers_are_candidates(dir, target, {"Team.json.bak"});

    // The next save rotates again and installs (or, when the crash came after the rename, finds
    // nothing to do).
    ASSERT_TRUE(write(target, c));
    EXPECT_EQ(read(target).value(), c);
    // Holds on both paths. After a crash before the rename the target still held b, which the
    // repeated save moves to .bak. After a crash behind the rename the target already held c, so
    // the repeated save changes nothing and .bak keeps the b it had received.
    EXPECT_EQ(read(dir / "Team.json.bak").value(), b);
  }
}

// The save with its backup rotation, ended at every call that changes the disk (power-loss
// mode): the target holds the old or the new rows, each backup an earlier complete content, and
// the next save works.
TEST(StoreFilesCrash, RotationLeavesTheTargetAndAWorkingStoreAtEveryDiskChange) {
  const Json a = Json::array({Json{{"id", "a"}}});
  const Json b = Json::array({Json{{"id", "b"}}});
  const Json c = Json::array({Json{{"id", "c"}}});
  TempDir dir;
  const std::string target = dir / "Team.json";
  // Empties the folder and saves twice, so that each crash starts from b in the target and a in
  // .bak. An assertion that fails in here ends the lambda, not the test.
  auto start = [&] {
    for (const auto& name : names(dir.path())) std::filesystem::remove_all(dir / name);
    ASSERT_TRUE(write(target, a));
    ASSERT_TRUE(write(target, b));
  };
  auto work = [&] { (void)write(target, c); };
  // The count is taken from the same starting state as each pass below. Rotation makes different
  // calls depending on which backups exist, so another state could give another number of changes.
  start();
  const int changes = store_testing::count_changes(work);
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("disk change " + std::to_string(n));
    start();
    ASSERT_TRUE(store_testing::crash_at_change(n, work));
    auto now = read(target);
    ASSERT_TRUE(now) << now.error();
    EXPECT_TRUE(*now == b || *now == c) << now->dump();
    for (const auto& backup : {dir / "Team.json.bak", dir / "Team.json.bak.1"}) {
      auto rows = read(backup);
      ASSERT_TRUE(rows) << rows.error();
      // Empty rows are accepted here, unlike in the failpoint test: .bak.1 does not exist at the
      // start, and a crash before it is made finds no such file, which read() answers with an
      // empty array.
      EXPECT_TRUE(*rows == a || *rows == b || rows->empty()) << backup << ": " << rows->dump();
    }
    // A backup's staged copy (a link to the file it backs up) is no candidate of the target.
    expect_leftovers_are_candidates(dir, target, {"Team.json.bak", "Team.json.json."});
    ASSERT_TRUE(write(target, c));
    EXPECT_EQ(read(target).value(), c);
  }
}

// ---- write with rotation ----

TEST(StoreFiles, WriteRotatesTwoBackups) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  ASSERT_TRUE(write(target, Json::array({"A"})));
  EXPECT_THAT(names(dir.path()), ElementsAre("Team.json"));
  ASSERT_TRUE(write(target, Json::array({"B"})));
  // Taken while B is current. The next save gives this file the name .bak and renames a new file
  // over the target, so the same number must turn up at the backup.
  ino_t b_inode = stat_of(target).st_ino;
  ASSERT_TRUE(write(target, Json::array({"C"})));

  EXPECT_EQ(get(target), R"(["C"])");
  EXPECT_EQ(get(dir / "Team.json.bak"), R"(["B"])");
  EXPECT_EQ(get(dir / "Team.json.bak.1"), R"(["A"])");
  // The backup is the previous file itself, not a copy.
  EXPECT_EQ(stat_of(dir / "Team.json.bak").st_ino, b_inode);
  EXPECT_THAT(names(dir.path()), ElementsAre("Team.json", "Team.json.bak", "Team.json.bak.1"));
}

TEST(StoreFiles, WriteStoresCanonicalCompactRows) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  Json rows = json::parse(R"([{"z":1,"a":{"y":"\u00e9","b":1.5}}, 2])").value();
  ASSERT_TRUE(write(target, rows));
  EXPECT_EQ(get(target), "[{\"a\":{\"b\":1.5,\"y\":\"\xc3\xa9\"},\"z\":1},2]");
}

TEST(StoreFiles, WriteOfUnchangedRowsTouchesNothing) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  ASSERT_TRUE(write(target, Json::array({"A"})));
  ASSERT_TRUE(write(target, Json::array({"B"})));
  ASSERT_TRUE(write(target, Json::array({"C"})));
  // Inode numbers reveal a file that was replaced by another with the same bytes, which a
  // comparison of contents would miss. Three saves come first so that both backups exist and a
  // needless rotation would show.
  auto inodes = [&] {
    return std::vector<ino_t>{stat_of(target).st_ino, stat_of(dir / "Team.json.bak").st_ino,
                              stat_of(dir / "Team.json.bak.1").st_ino};
  };
  auto before = inodes();

  fs::FaultFs f;
  {
    fs::ScopedFs scoped(f);
    // Member order differs, the stored bytes do not.
    ASSERT_TRUE(write(target, Json::array({"C"})));
  }
  // No write, link, unlink or rename at all: the comparison with the stored bytes has to come
  // before any rotation. Otherwise saving the same rows twice would push the older contents out of
  // both backups.
  EXPECT_TRUE(f.calls_of({fs::Op::rename, fs::Op::link, fs::Op::unlink, fs::Op::write}).empty());
  EXPECT_EQ(inodes(), before);
  EXPECT_EQ(get(dir / "Team.json.bak.1"), R"(["A"])");
}

TEST(StoreFiles, WriteDoesNotRotateADamagedBackup) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  put(target, R"(["B"])");
  put(dir / "Team.json.bak", "not json");
  put(dir / "Team.json.bak.1", R"(["A"])");
  // B is saved to .bak over the damaged bytes, and .bak.1 keeps A. Had the damaged backup been
  // moved on, it would have replaced the one good older content.
  ASSERT_TRUE(write(target, Json::array({"C"})));
  EXPECT_EQ(get(target), R"(["C"])");
  EXPECT_EQ(get(dir / "Team.json.bak"), R"(["B"])");
  EXPECT_EQ(get(dir / "Team.json.bak.1"), R"(["A"])");
}

TEST(StoreFiles, WriteNeverOverwritesAnUnreadableFile) {
  // A cut-off array, a value that is no array, text after the array, and an empty file. The last
  // counts as damage and not as "no rows", so a file that lost its content is kept for repair
  // instead of being saved over.
  for (std::string_view damaged : {"[1,", "{\"a\":1}", "[] x", ""}) {
    SCOPED_TRACE(damaged);
    TempDir dir;
    const std::string target = dir / "Team.json";
    put(target, damaged);
    put(dir / "Team.json.bak", R"(["B"])");
    put(dir / "Team.json.bak.1", R"(["A"])");
    auto st = write(target, Json::array({"C"}));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), StartsWith("Saved data " + target + " is unreadable: "));
    EXPECT_EQ(get(target), std::string(damaged));
    EXPECT_EQ(get(dir / "Team.json.bak"), R"(["B"])");
    EXPECT_EQ(get(dir / "Team.json.bak.1"), R"(["A"])");
  }
}

TEST(StoreFiles, BackupFallsBackToACopyWhenLinkingFails) {
  TempDir dir;
  const std::string source = dir / "Team.json";
  put(source, R"(["B"])");
  fs::FaultFs f;
  // Fails the first link and every later one, so the backup must be made from the bytes passed in.
  // The different inode below shows that it is a separate file.
  f.fail_from(fs::Op::link, 1, EPERM);
  fs::ScopedFs scoped(f);
  ASSERT_TRUE(backup_from(source, dir / "Team.json.bak", R"(["B"])"));
  EXPECT_EQ(get(dir / "Team.json.bak"), R"(["B"])");
  EXPECT_NE(stat_of(dir / "Team.json.bak").st_ino, stat_of(source).st_ino);
  EXPECT_THAT(names(dir.path()), ElementsAre("Team.json", "Team.json.bak"));
}

TEST(StoreFiles, BackupOverItsOwnLinkLeavesNoStagedName) {
  TempDir dir;
  const std::string source = dir / "Team.json";
  put(source, R"(["B"])");
  ASSERT_TRUE(::link(source.c_str(), (dir / "Team.json.bak").c_str()) == 0);
  // rename(2) between two names of one file does nothing; the staged name must still go.
  ASSERT_TRUE(backup_from(source, dir / "Team.json.bak", R"(["B"])"));
  EXPECT_THAT(names(dir.path()), ElementsAre("Team.json", "Team.json.bak"));
}

// ---- reading ----

TEST(StoreFiles, ParseAcceptsAnyArrayAndNamesTheFileOtherwise) {
  const std::string path = "/data/Team.json";
  EXPECT_EQ(parse("[1,\"a\",null,{},[]]  \n", path).value(),
            json::parse("[1,\"a\",null,{},[]]").value());
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // "[1," ends after three characters, hence column 3. A row with an empty reason checks just the
  // frame of the message, its start with the path and its closing full stop. The last row is a
  // byte that is not valid UTF-8.
  const Case cases[] = {
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{}", "invalid type: map, expected a sequence"},
      {"\"x\"", "invalid type: string \"x\", expected a sequence"},
      {"", ""},
      {"[] []", ""},
      {"[\"\xff\"]", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes, path);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_THAT(r.error(), StartsWith("Saved data /data/Team.json is unreadable: "));
    EXPECT_THAT(r.error(), EndsWith("."));
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error(), "Saved data /data/Team.json is unreadable: " + c.reason + ".");
    }
  }
}

TEST(StoreFiles, ReadOptionalTellsAbsenceFromFailure) {
  TempDir dir;
  EXPECT_EQ(read_optional(dir / "none.json").value(), std::nullopt);
  put(dir / "Team.json", "[]");
  EXPECT_EQ(read_optional(dir / "Team.json").value(), "[]");

  auto folder = read_optional(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Cannot read " + dir.path() + ": Is a directory");

  // Something put in an entity file's place neither hangs the reader (a FIFO nobody writes) nor
  // exhausts it (a device without end); the file is refused and left where it is.
  ASSERT_EQ(::mkfifo((dir / "Fifo.json").c_str(), 0600), 0);
  // The link is followed and the device behind it judged, so a link does not get round the check
  // for a regular file.
  std::filesystem::create_symlink("/dev/zero", dir / "Zero.json");
  for (const std::string name : {"Fifo.json", "Zero.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store_testing::error_of(read(dir / name)), "Cannot read " + (dir / name) + ": Not a regular file");
    EXPECT_EQ(store_testing::error_of(write(dir / name, Json::array())),
              "Cannot read " + (dir / name) + ": Not a regular file");
    // Uses symlink_status, which looks at the entry itself, so this asks whether the link or FIFO
    // is still there and not whether its target is.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name)));
  }

  fs::FaultFs f;
  // A read that is refused must come back as an error. If it passed for an absent file, read()
  // would answer an empty array and the saved rows would seem to be gone.
  f.fail_from(fs::Op::read_all, 1, EACCES);
  fs::ScopedFs scoped(f);
  auto denied = read(dir / "Team.json");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Cannot read " + (dir / "Team.json") + ": Permission denied");
}

// One file of a fixture folder: its name and content; "DIR" makes a folder, "->x" a symlink to x.
struct Entry {
  std::string name;
  std::string content;
};

// A link gets an absolute target inside the folder, made from the text after "->". The target need
// not exist, so "->gone" gives a dangling link.
void build(const TempDir& dir, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (e.content == "DIR")
      std::filesystem::create_directory(dir / e.name);
    else if (e.content.starts_with("->"))
      std::filesystem::create_symlink(dir / e.content.substr(2), dir / e.name);
    else
      put(dir / e.name, e.content);
  }
}

TEST(StoreFiles, MissingFileNeedsRepairOnlyWhenTracesShowItExisted) {
  // One row whose game_session_id is a string that is not empty, which is what makes a row a sign
  // of a show. The table also tries rows without the member, with "" and with the number 7, and
  // none of those count.
  const std::string show_rows = R"([{"id":"t1","game_session_id":"s1"}])";
  struct Case {
    const char* name;
    std::string file;
    std::vector<Entry> entries;
    bool needs_repair;
  };
  // A backup counts if it leads to a regular file, even through a link and whatever its bytes are:
  // "x" and an empty .tmp are enough. A folder or a dangling link does not count. Show traces
  // matter for GameSession.json alone, as the User.json row shows, while a file's own backup
  // matters for Team.json too. An unreadable Team.json is no trace and no error either.
  const Case cases[] = {
      {"nothing beside it", "GameSession.json", {}, false},
      {"backup", "GameSession.json", {{"GameSession.json.bak", "[]"}}, true},
      {"older backup", "GameSession.json", {{"GameSession.json.bak.1", "x"}}, true},
      {"tmp copy", "GameSession.json", {{"GameSession.json.tmp", ""}}, true},
      {"staged leftover", "GameSession.json",
       {{"GameSession.json." + uuid::new_v4() + ".tmp", "[]"}}, true},
      {"backup symlink to a file", "GameSession.json",
       {{"real", "[]"}, {"GameSession.json.bak", "->real"}}, true},
      {"backup that is a folder", "GameSession.json", {{"GameSession.json.bak", "DIR"}}, false},
      {"dangling backup symlink", "GameSession.json", {{"GameSession.json.bak", "->gone"}}, false},
      {"old copy of the show file", "GameSession.json", {{"gamesession-old.json", "x"}}, true},
      {"upper-case copy", "GameSession.json", {{"GAMESESSION.json.orig", "x"}}, true},
      {"copy that is a folder", "GameSession.json", {{"gamesession-old.json", "DIR"}}, false},
      {"lower-case namesake", "GameSession.json", {{"gamesession.json", "[]"}}, false},
      {"team rows of a show", "GameSession.json", {{"Team.json", show_rows}}, true},
      {"lower-case team file", "GameSession.json", {{"team.json", show_rows}}, true},
      {"hopper rows", "GameSession.json", {{"HopperState.json", show_rows}}, true},
      {"feud rows", "GameSession.json", {{"FeudGameConfig.json", show_rows}}, true},
      {"module rows", "GameSession.json", {{"GameModuleAV.json", show_rows}}, true},
      {"team rows without show", "GameSession.json",
       {{"Team.json", R"([{"id":"t1"},{"id":"t2","game_session_id":""},7])"}}, false},
      {"team rows with a numeric show", "GameSession.json",
       {{"Team.json", R"([{"id":"t1","game_session_id":7}])"}}, false},
      {"unreadable team file", "GameSession.json", {{"Team.json", "[{"}}, false},
      {"show rows in another entity", "GameSession.json", {{"Message.json", show_rows}}, false},
      {"other entity with a backup", "Team.json", {{"Team.json.bak", "[]"}}, true},
      {"other entity beside show traces", "User.json",
       {{"gamesession-old.json", "x"}, {"Team.json", show_rows}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    build(dir, c.entries);
    const std::string path = dir / c.file;
    auto needs = missing_needs_repair(path);
    ASSERT_TRUE(needs) << needs.error();
    EXPECT_EQ(*needs, c.needs_repair);

    // Taken before read() and write() so that a refused save can be shown to have created nothing.
    // read() has to come before write(), because a save that succeeds creates the file and would
    // end the case being tested.
    auto before = names(dir.path());
    auto rows = read(path);
    auto written = write(path, Json::array({Json{{"id", "x"}}}));
    if (c.needs_repair) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), "Saved data " + path + " is missing and recovery files exist.");
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "Repair " + path + " before saving.");
      EXPECT_EQ(names(dir.path()), before);
    } else {
      ASSERT_TRUE(rows) << rows.error();
      EXPECT_EQ(*rows, Json::array());
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(get(path), R"([{"id":"x"}])");
    }
  }
}

TEST(StoreFiles, CandidatesListFixedNamesThenLeftoversNewestFirst) {
  TempDir dir;
  const std::string target = dir / "Team.json";
  const std::string oldest = leftover(dir, "Team.json");
  const std::string newest = leftover(dir, "Team.json");
  std::string tie1 = leftover(dir, "Team.json");
  std::string tie2 = leftover(dir, "Team.json");
  for (const auto& p : {oldest, newest, tie1, tie2}) put(p, "[]");
  // The expected order follows from these times: 3000, then the two at 2000, then 1000.
  set_mtime(oldest, 1000);
  set_mtime(newest, 3000);
  set_mtime(tie1, 2000);
  set_mtime(tie2, 2000);
  // The UUIDs are random, so either name may be the larger one. After the swap tie1 is the larger
  // path, which has to come first among equal times.
  if (tie1 < tie2) std::swap(tie1, tie2);

  // Not leftovers of Team.json.
  build(dir, {
                 {"Team.json.not-a-uuid.tmp", "[]"},
                 {"Team.json." + uuid::new_v4() + ".tmp", "DIR"},
                 {"Team.json." + uuid::new_v4() + ".tmp", "->Team.json.not-a-uuid.tmp"},
                 {"Teams.json." + uuid::new_v4() + ".tmp", "[]"},
                 {"Team.json." + uuid::new_v4() + ".tmpx", "[]"},
                 {"Team.json.json." + uuid::new_v4() + ".tmp", "[]"},
                 {"Team.json..tmp", "[]"},
             });

  // Each entry built above breaks one rule: a middle that is no UUID, a folder, a link, another
  // stem, a wrong ending, a backup's staged copy, an empty middle. A staged leftover that is a
  // link is refused even though it leads to a regular file, whereas a .bak link to a file does
  // count as a trace. The fixed names are expected although none of them exists here.
  auto listed = candidates(target);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, ElementsAre(dir / "Team.json.bak", dir / "Team.json.bak.1",
                                   dir / "Team.json.tmp", newest, tie1, tie2, oldest));
}

TEST(StoreFiles, CandidatesNeedAFileNameAndAFolder) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  // The root and ".." name no file, and the last name is not valid UTF-8. All three are refused
  // with the same message.
  const Case cases[] = {
      {"/", "Missing entity filename"},
      {dir / "..", "Missing entity filename"},
      {dir / "bad\xff.json", "Missing entity filename"},
  };
  for (const auto& c : cases) {
    auto r = candidates(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
  auto missing_folder = candidates(dir / "gone/Team.json");
  ASSERT_FALSE(missing_folder);
  EXPECT_THAT(missing_folder.error(), HasSubstr("No such file or directory"));
}

// ---- locks ----

TEST(StoreFiles, LockCreatesItsFileBesideTheGuardedOne) {
  TempDir dir;
  std::filesystem::create_directory(dir / "index");
  auto guard = lock(dir / "index/Team.json");
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_TRUE(guard->held());
  EXPECT_EQ(guard->path(), dir / "index/.locks/Team.json");
  EXPECT_EQ(stat_of(dir / "index/.locks").st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(dir / "index/.locks/Team.json").st_mode & 07777, 0600u);
  // A lock can be taken for a file that does not exist yet, and taking it must not create that
  // file, since its mere presence would change what read() answers.
  EXPECT_FALSE(std::filesystem::exists(dir / "index/Team.json"));

  // "" and "/" have no parent folder and fail on that first, while a path ending in ".." has a
  // parent but no name. candidates() words the case of "/" differently, as a missing file name.
  EXPECT_EQ(lock("").error(), "Missing entity directory");
  EXPECT_EQ(lock("/").error(), "Missing entity directory");
  EXPECT_EQ(lock(dir / "..").error(), "Missing entity name");
}

TEST(StoreFiles, TwoThreadsLockingOneFileWaitForEachOther) {
  TempDir dir;
  const std::string path = dir / "Team.json";

  // While one holder keeps the lock, another thread does not get it.
  auto held = lock(path);
  ASSERT_TRUE(held);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto g = lock(path);
    if (g) acquired = true;
  });
  // The pause can hide a fault but not invent one: if the waiter has not even started by then, the
  // flag is still false and the check passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  // Must come before the join, because the waiter blocks in lock() until the holder lets go and
  // the join would otherwise not return.
  ASSERT_TRUE(held->release());
  waiter.join();
  EXPECT_TRUE(acquired.load());

  // Under contention the holders never overlap.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      auto g = lock(path);
      if (!g) {
        ++failures;
        continue;
      }
      // fetch_add answers the count before the addition, so anything but 0 means that another
      // holder was inside. The guard lives to the end of the loop body, so the count is taken back
      // before the lock is released.
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Gives the other threads a chance to run while the lock is held, which makes an overlap
      // likelier to show if the lock failed to exclude them.
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread t1(worker), t2(worker), t3(worker);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(overlapped.load());
}

TEST(StoreFiles, SecondProcessIsRefusedTheInstanceLockAtOnce) {
  TempDir dir;
  const std::string owned =
      "Another Corvanta instance owns this local data. Close it before reopening.";
  // 0: refused with the message; 1: got the lock; 2: another message.
  auto try_in_child = [&] {
    return run_child([&] {
      auto l = try_instance_lock(dir.path());
      if (l) return 1;
      return l.error() == owned ? 0 : 2;
    });
  };

  auto mine = try_instance_lock(dir.path());
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(mine->path(), dir / ".corvanta-instance.lock");
  EXPECT_EQ(try_in_child(), 0);
  // The same process opening it again is refused too.
  auto again = try_instance_lock(dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), owned);

  { auto released = std::move(*mine); }
  // The lock was moved into an object that ended with its block, which closed the file and so
  // released the lock. The object it was moved from is still alive and must no longer hold
  // anything, or the child would be refused.
  EXPECT_EQ(try_in_child(), 1);
  // The child's lock ended with the child, so the lock can be taken once more; the lock file left
  // in the folder is no obstacle.
  EXPECT_TRUE(try_instance_lock(dir.path()));
}

TEST(StoreFiles, InstanceLockReportsAFolderItCannotUse) {
  TempDir dir;
  const std::string prefix =
      "Another Corvanta instance or a folder permission is preventing local storage: ";
  // The store folder is not created on demand: a missing one is reported with the lock file's path
  // and the system's text.
  auto missing = try_instance_lock(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            prefix + (dir / "gone/.corvanta-instance.lock") + ": No such file or directory");

  fs::FaultFs f;
  // Fails the first open, which is the lock file's. The error must differ from the one for a lock
  // held elsewhere, since closing another instance would not help here.
  f.fail_nth(fs::Op::open, 1, EACCES);
  fs::ScopedFs scoped(f);
  auto denied = try_instance_lock(dir.path());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), prefix + (dir / ".corvanta-instance.lock") + ": Permission denied");
}

}  // namespace
}  // namespace corvanta::store_files
