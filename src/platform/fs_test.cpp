/*
 * Tests the corvanta::fs functions on real temporary folders, from fitting names and staged writes
 * to reading, folders, locks and a simulated power cut. A FaultFs installed through ScopedFs
 * becomes current(), so the same free functions run over a layer that records calls, fails chosen
 * ones or ends the process at one. Crash tests fork a child, let it die partway and then inspect
 * the folder from the parent over the real file system. The power-loss tests repeat that at
 * successive disk-changing calls while FaultFs takes back what was not synced. A ScopedFs usually
 * ends before the results are read, so that injected faults cannot disturb the checks.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"
#include "platform/utf8.hpp"
#include "tests/support/child.hpp"
#include "tests/support/corrupting_reads.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using corvanta::testing::exit_code;
using corvanta::testing::run_in_child;
using corvanta::testing::start_child;
using corvanta::testing::TempDir;
using corvanta::testing::wait_child;

// One byte from the pipe within 10 s, or '\0'.
char read_byte(int fd, int timeout_ms = 10000) {
  // A timeout, a closed pipe and a failed read all come back as '\0', so the callers signal with
  // letters and never send '\0' as a message.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return '\0';
  char c = '\0';
  if (::read(fd, &c, 1) != 1) return '\0';
  return c;
}

// The result is dropped on purpose: a byte that was not delivered shows up at the other end, where
// read_byte gives '\0' after its timeout.
void write_byte(int fd, char c) { (void)!::write(fd, &c, 1); }

// A failed read becomes "<message>" instead of ending the test, so a comparison with the expected
// bytes fails and prints the reason.
std::string slurp(const std::string& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "<" + bytes.error() + ">";
}

// The two contents differ in length and in every byte, and the new one closes with "end". A
// mixture of both, or a new file cut short (300,003 bytes when whole), therefore matches neither.
const std::string kOld(100'000, 'o');
const std::string kNew = std::string(300'000, 'n') + "end";

// ---- names that fit a folder entry ----

std::string times(std::string_view unit, std::size_t n) {
  // The count is in units, not bytes: 85 repeats of a 3-byte character make a 255-byte name.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The limit counts bytes while the cut must fall between characters, so a fitted name may end up
// shorter than the limit.
TEST(FitName, CutsAtACharacterBoundaryKeepingTheExtension) {
  const std::string kan = "\u6f22";         // 3 bytes
  const std::string clap = "\U0001F3AC";    // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the mixed row one pair takes 7 bytes: 36 pairs fill 252 and one more 3-byte character
  // reaches exactly 255. In the ".webm" row the extension leaves 250 bytes, which hold 62
  // characters of 4 bytes (248), giving 253 in all.
  const Case cases[] = {
      {"fits as it is", times(kan, 85), times(kan, 85)},
      {"ASCII cut at the limit", std::string(300, 'a'), std::string(255, 'a')},
      // 251 bytes of stem room: the 84th character would end at byte 252.
      {"boundary inside a 3-byte character, extension kept", times(kan, 100) + ".mp4", times(kan, 83) + ".mp4"},
      // 63 characters are 252 bytes, one more would pass 255.
      {"boundary inside a 4-byte character", times(clap, 70), times(clap, 63)},
      {"4-byte characters with an extension", times(clap, 70) + ".webm", times(clap, 62) + ".webm"},
      {"only multi-byte characters, mixed widths", times(kan + clap, 40), times(kan + clap, 36) + kan},
      {"a dotted stem keeps only its last extension", times(kan, 90) + ".part.mp4", times(kan, 83) + ".mp4"},
      {"an extension of half the limit is not kept", "a." + std::string(300, 'x'), "a." + std::string(253, 'x')},
      {"a leading dot starts no extension", "." + times(kan, 100), "." + times(kan, 84)},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_name(c.text);
    // The expected text pins the exact cut, and the size check below ties these hand-counted rows
    // to kMaxNameBytes.
    EXPECT_EQ(fitted, c.expected) << c.name;
    EXPECT_LE(fitted.size(), kMaxNameBytes) << c.name;
  }
}

TEST(FitName, DerivedNamesKeepTheirMarkWholeAndTheStemGivesWay) {
  const std::string kan = "\u6f22";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A 253-byte name leaves its partial form ".<id>.part" (42 bytes) 213 bytes for the rest.
  const std::string partial = name_with_tail(times(kan, 83) + ".mp4", "." + id + ".part");
  // Of the 213 bytes, ".mp4" takes 4 and leaves 209 for the stem. That is 69 characters of 3 bytes
  // (207), so the whole name comes to 253 bytes.
  EXPECT_EQ(partial, times(kan, 69) + ".mp4." + id + ".part");
  EXPECT_LE(partial.size(), kMaxNameBytes);
  EXPECT_EQ(name_with_tail("Clip.mp4", ".tmp-1"), "Clip.mp4.tmp-1");

  const std::string folder = "/media/Game Media/";
  // Here the new extension replaces ".mp4" instead of following it. With its dot it is 48 bytes
  // long, leaving 207, which is exactly 69 characters. The folder part does not count against the
  // limit.
  EXPECT_EQ(fitted_with_extension(folder + times(kan, 83) + ".mp4", "unverified-" + id),
            folder + times(kan, 69) + ".unverified-" + id);
  EXPECT_EQ(fitted_with_extension(folder + "Clip.mp4", id + ".part"), folder + "Clip." + id + ".part");
  // A name without an extension just gains one, and a path with no last name to change comes back
  // as it was.
  EXPECT_EQ(fitted_with_extension("Clip", "download"), "Clip.download");
  EXPECT_EQ(fitted_with_extension("/", "x"), "/");
}

TEST(FitName, AStagedWriteBesideALongNameWorks) {
  TempDir dir;
  // The target itself fits, but a staged name adds a dot in front and a tail behind, so both
  // writes below would fail with a name too long if the stem were not cut for it.
  const std::string path = dir.path() + "/" + times("\u6f22", 84) + ".j";  // 254 bytes
  ASSERT_TRUE(durable_write(path, "one"));
  ASSERT_TRUE(atomic_replace(path, "two"));
  EXPECT_EQ(slurp(path), "two");
  auto names = list_dir(dir.path());
  ASSERT_TRUE(names);
  // One entry means that both staged files were renamed onto the target and none stayed beside it.
  EXPECT_EQ(names->size(), 1u);
}

// ---- durable write ----

TEST(DurableWrite, WritesReplacesAndLeavesNoStagedFile) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  EXPECT_EQ(slurp(target), kOld);
  ASSERT_TRUE(durable_write(target, kNew));
  EXPECT_EQ(slurp(target), kNew);
  // Empty contents are a valid write: the target becomes an empty file and is not removed.
  ASSERT_TRUE(durable_write(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("state.json"));
  EXPECT_EQ(stat(target)->mode, 0600u);
}

TEST(DurableWrite, ModeIsExactlyTheOneAsked) {
  TempDir dir;
  std::string target = dir / "shared.txt";
  ::mode_t old_mask = ::umask(077);
  // Under this umask a mode given only when the file is created would come out as 0600, so 0644
  // here proves that the mode is set explicitly. The old mask goes back before the first
  // assertion, because the mask belongs to the whole process and a failed ASSERT leaves the test
  // at once.
  auto st = durable_write(target, "x", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(stat(target)->mode, 0644u);
}

TEST(DurableWrite, MissingFolderNamesThePath) {
  TempDir dir;
  auto st = durable_write(dir / "absent/state.json", "x");
  ASSERT_FALSE(st);
  // The call that fails is the creation of the staged file, so the message names a path inside the
  // absent folder and not exactly the target.
  EXPECT_THAT(st.error(), StartsWith(dir / "absent/"));
  EXPECT_THAT(st.error(), HasSubstr(": No such file or directory"));
}

TEST(DurableWrite, RecordedOrderIsWriteFsyncRenameFsyncFolder) {
  TempDir dir;
  std::string target = dir / "state.json";
  FaultFs faults;
  ScopedFs scoped(faults);
  ASSERT_TRUE(durable_write(target, kNew));
  auto calls = faults.calls_of({Op::write, Op::fsync, Op::rename});
  ASSERT_EQ(calls.size(), 4u);
  // The staged name holds a pid and changing parts, so it is taken from the first recorded call
  // and the later calls are compared with it.
  std::string staged = calls[0].path;
  EXPECT_THAT(staged, StartsWith(dir / ".state.json.tmp-"));
  EXPECT_EQ(calls[0], (Call{Op::write, staged, ""}));
  EXPECT_EQ(calls[1], (Call{Op::fsync, staged, ""}));
  EXPECT_EQ(calls[2], (Call{Op::rename, staged, target}));
  EXPECT_EQ(calls[3], (Call{Op::fsync, dir.path(), ""}));
  // The read-back comes after the file's fsync and before the rename.
  auto all = faults.calls();
  // Gives the position of a call in the full record. A call that was never made gives the record's
  // size, which fails the "before the rename" check below.
  auto at = [&](Call c) { return std::find(all.begin(), all.end(), c) - all.begin(); };
  auto read_back = at(Call{Op::read_all, staged, ""});
  EXPECT_GT(read_back, at(calls[1]));
  EXPECT_LT(read_back, at(calls[2]));
}

// ---- staged files ----

// A pid that names no process: a child that has already been waited for.
int gone_pid() {
  // Waiting for the child reaps it. Until then it would remain a zombie whose pid still counts as
  // existing.
  const pid_t pid = start_child([] {});
  (void)wait_child(pid);
  return static_cast<int>(pid);
}

TEST(StagedName, FollowsTheOneRuleAndNamesItsWriter) {
  const std::string name = staged_name("state.json");
  EXPECT_THAT(name, StartsWith(".state.json.tmp-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(staged_writer(name, "state.json"), static_cast<int>(::getpid()));
  // Two names from the same process for the same stem differ, so two writes of one target do not
  // share a staged file.
  EXPECT_NE(staged_name("state.json"), name);
  EXPECT_EQ(staged_writer(name, "state"), std::nullopt) << "another stem's file";
  // The accepted form is a dot, the stem, ".tmp-", the pid, a number and eight lowercase hex
  // digits. Each name in the list below breaks one part of it, such as seven or nine digits, a pid
  // of zero or one too large for an int.
  EXPECT_EQ(staged_writer(".state.json.tmp-12-3-0badf00d", "state.json"), 12);
  for (std::string_view foreign :
       {"state.json.tmp-12-3-0badf00d", ".state.json.tmp-12-3-0BADF00D", ".state.json.tmp-12-3-0badf00", ".state.json.tmp-12-3-0badf00dd",
        ".state.json.tmp-12-0badf00d", ".state.json.tmp--3-0badf00d", ".state.json.tmp-0-3-0badf00d", ".state.json.tmp-x-3-0badf00d",
        ".state.json.tmp-99999999999-3-0badf00d", ".state.json.tmp-12-3-0badf00d.bak", ".state.json.tmp-backup", ".state.json"})
    EXPECT_EQ(staged_writer(foreign, "state.json"), std::nullopt) << foreign;
}

// A stem too long for the disk is cut to leave the tail its room, and the cut name is still
// recognised as the stem's, so a sweep finds it.
TEST(StagedName, ALongStemIsCutToFitAndStillNamesItsWriter) {
  const std::string stem = times("\xe6\x9b\xb2", 90) + ".json";  // 270 bytes of a 3-byte letter
  // Whole, the stem is 275 bytes with its extension and already over the limit before the tail is
  // added.
  const std::string name = staged_name(stem);
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(utf8::valid(name)) << "cut at a character boundary";
  // The writer is looked up with the uncut stem, so the lookup has to apply the same cut before it
  // compares.
  EXPECT_EQ(staged_writer(name, stem), static_cast<int>(::getpid()));
  EXPECT_EQ(staged_writer(name, "other" + stem), std::nullopt) << "another stem's file";
}

// What a sweep removes: only regular files of its stem whose writer is gone (or that nobody has
// changed for the bound); every other name, kind and stem stays.
TEST(SweepStaged, RemovesOnlyItsOwnStaleFiles) {
  TempDir dir;
  const int dead = gone_pid();
  const std::string tail = "-1-0badf00d";
  auto staged_of = [&](const std::string& stem, int pid) { return "." + stem + ".tmp-" + std::to_string(pid) + tail; };
  struct Case {
    std::string name;
    bool removed;
    enum { file, folder, link } kind = file;
  };
  // Each row but the first differs from a removable file in one respect. The folder and the link
  // carry well-formed names of the dead writer, so only their kind keeps them. Pid 1 and this
  // process are alive, so their files stay while they are fresh.
  const std::vector<Case> cases = {
      {staged_of("list.json", dead), true},
      {staged_of("list.json", dead) + "x", false},
      {"list.json.tmp-" + std::to_string(dead) + tail, false},
      {".list.json.tmp-" + std::to_string(dead) + "-1-0BADF00D", false},
      {".list.json.tmp-backup", false},
      {staged_of("other.json", dead), false},
      {staged_of("list.json", ::getpid()), false},
      {staged_of("list.json", 1), false},
      {"list.json", false},
      {".list.json.tmp-" + std::to_string(dead) + "-2-0badf00d", false, Case::folder},
      {".list.json.tmp-" + std::to_string(dead) + "-3-0badf00d", false, Case::link},
  };
  // The rows go in through durable_write, whose own staged files are renamed away, so the folder
  // ends up holding just the listed names.
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    if (c.kind == Case::folder) std::filesystem::create_directory(path);
    else if (c.kind == Case::link) std::filesystem::create_symlink("list.json", path);
    else ASSERT_TRUE(durable_write(path, "bytes"));
  }
  EXPECT_EQ(sweep_staged(dir.path(), "list.json"), 1u);
  // symlink_status looks at the entry itself. Following the link would test whether list.json
  // exists instead.
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), !c.removed) << c.name;

  // Past the bound, a live pid (reused, or this very process) no longer keeps a file.
  std::int64_t changed = 0, first = INT64_MAX;
  // For each of the two live writers the later of mtime and ctime counts as the last change.
  // `changed` becomes the newest of these and `first` the oldest.
  for (int pid : {static_cast<int>(::getpid()), 1}) {
    const auto st = *lstat(dir / staged_of("list.json", pid));
    changed = std::max({changed, st.mtime_ns, st.ctime_ns});
    first = std::min(first, std::max(st.mtime_ns, st.ctime_ns));
  }
  const std::int64_t later = changed + kStagedBoundNs + 1;
  // At exactly the bound after the older file's last change nothing is removed yet. One nanosecond
  // past the bound of the newer file both go, which is why `later` adds 1.
  EXPECT_EQ(sweep_staged(dir.path(), "list.json", first + kStagedBoundNs), 0u);
  EXPECT_EQ(sweep_staged(dir.path(), "list.json", later), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / staged_of("list.json", ::getpid())));
  EXPECT_FALSE(std::filesystem::exists(dir / staged_of("list.json", 1)));
  // Age does not widen the sweep to other stems, even though this file's writer is gone as well.
  EXPECT_TRUE(std::filesystem::exists(dir / staged_of("other.json", dead)));
  EXPECT_EQ(sweep_staged(dir / "missing", "list.json"), 0u) << "a folder that is not there is nothing to sweep";
}

// A durable write killed right after it created its staged file leaves it; the next sweep of the
// target's stem removes it and the target is as it was.
TEST(SweepStaged, ClearsWhatAKilledDurableWriteLeft) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are compiled out";
  TempDir dir;
  const std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  const int status = run_in_child([&] {
    // Armed without a code, the failpoint ends the child with kDefaultExitCode, and the exit check
    // below uses that to prove the write was really cut there.
    failpoint::arm("fs.durable_write.after_write");
    (void)durable_write(target, kNew);
  });
  ASSERT_EQ(exit_code(status), failpoint::kDefaultExitCode);
  // Makes sure there is something to sweep: the target and one staged file. Without this the sweep
  // could look right on a folder that was already tidy.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  EXPECT_EQ(sweep_staged(dir.path(), "state.json"), 1u);
  EXPECT_EQ(list_dir(dir.path()).value(), std::vector<std::string>{"state.json"});
  EXPECT_EQ(slurp(target), kOld);
}

TEST(AtomicReplace, RenamesWithoutAnySync) {
  TempDir dir;
  std::string target = dir / "cache.json";
  ASSERT_TRUE(atomic_replace(target, kOld));
  FaultFs faults;
  ScopedFs scoped(faults);
  // The first replace ran before the FaultFs was installed, so the record holds only this one. It
  // must show one rename and neither an fsync nor a read-back, in contrast to durable_write.
  ASSERT_TRUE(atomic_replace(target, kNew));
  EXPECT_TRUE(faults.calls_of({Op::fsync, Op::read_all}).empty());
  EXPECT_EQ(faults.calls_of({Op::rename}).size(), 1u);
  EXPECT_EQ(slurp(target), kNew);
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("cache.json"));
}

// Crash safety by crashing: the child stops dead at a step; the target must hold exactly the old
// bytes (before the rename) or exactly the new ones (after it). Each step is cut twice: as a killed
// process, and as a power cut, which also takes back what was not synced.
struct CrashCase {
  const char* failpoint;
  bool holds_new;             // after a killed process
  bool holds_new_power_loss;  // after a power cut: the rename lives once its folder is synced
};

// GoogleTest finds this by argument lookup and prints the failpoint's name instead of the struct's
// raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.failpoint; }

// The bool in the parameter chooses between a killed process (false) and a power cut (true).
class DurableWriteCrash : public ::testing::TestWithParam<std::tuple<CrashCase, bool>> {};

TEST_P(DurableWriteCrash, TargetHoldsOldOrNewNeverAMix) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are not compiled in";
  const auto& [c, power_loss] = GetParam();
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  int status = run_in_child([&] {
    FaultFs faults;
    ScopedFs scoped(faults);
    // Tracking starts before the write, so that the crash can take back what the write had not
    // synced by then.
    faults.set_power_loss(power_loss);
    failpoint::arm(c.failpoint, 86);
    (void)durable_write(target, kNew);
    ::_exit(0);  // the failpoint was never reached
  });
  // Code 86 can only come from the armed failpoint, since a write that runs to its end exits with
  // 0.
  ASSERT_EQ(exit_code(status), 86);
  // The two outcomes differ only after the rename: a killed process leaves the new bytes, while a
  // power cut undoes a rename whose folder was not synced and brings the old ones back.
  EXPECT_EQ(slurp(target), (power_loss ? c.holds_new_power_loss : c.holds_new) ? kNew : kOld);
  // Nothing of the unsynced staged file survives a power cut.
  if (power_loss) {
    EXPECT_THAT(*list_dir(dir.path()), ElementsAre("state.json"));
  }
  // A staged file left by the crash does not get in the way of the next write.
  ASSERT_TRUE(durable_write(target, "after"));
  EXPECT_EQ(slurp(target), "after");
  auto names = list_dir(dir.path());
  ASSERT_TRUE(names);
  // A killed writer cannot tidy up and durable_write does not sweep, so an extra entry is allowed
  // here as long as it has the form of a staged name.
  for (const auto& name : *names)
    if (name != "state.json") {
      EXPECT_THAT(name, StartsWith(".state.json.tmp-"));
    }
}

// Five steps, each with and without power loss, give ten tests.
INSTANTIATE_TEST_SUITE_P(
    EachStep, DurableWriteCrash,
    ::testing::Combine(::testing::Values(CrashCase{"fs.durable_write.after_create", false, false},
                                         CrashCase{"fs.durable_write.after_write", false, false},
                                         CrashCase{"fs.durable_write.after_fsync", false, false},
                                         CrashCase{"fs.durable_write.after_verify", false, false},
                                         CrashCase{"fs.durable_write.after_rename", true, false}),
                       ::testing::Bool()),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the text up to the last dot
      // goes: "fs.durable_write.after_fsync" becomes "after_fsync", or "after_fsync_power_loss".
      std::string name = std::get<0>(info.param).failpoint;
      return name.substr(name.rfind('.') + 1) + (std::get<1>(info.param) ? "_power_loss" : "");
    });

// A failure at any step before the rename leaves the target as it was and no staged file.
struct StepFault {
  const char* name;
  Op op;
  // Narrows the fault to paths holding this text, and an empty one matches whatever path comes.
  // Opening, syncing and closing are narrowed to ".tmp-" so that the fault hits the staged file
  // and not its folder.
  const char* path_contains;
  // The chmod row asks for 0640 because the default of 0600 needs no chmod call, and the fault
  // would then never fire.
  Mode mode;
};

void PrintTo(const StepFault& f, std::ostream* os) { *os << f.name; }

class DurableWriteFault : public ::testing::TestWithParam<StepFault> {};

TEST_P(DurableWriteFault, TargetUnchangedAndNothingLeftBehind) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  FaultFs faults;
  // Only the first matching call fails, so the clean-up that follows runs on a working file
  // system.
  faults.fail_nth(GetParam().op, 1, EIO, GetParam().path_contains);
  {
    ScopedFs scoped(faults);
    auto st = durable_write(target, kNew, GetParam().mode);
    ASSERT_FALSE(st);
    // The failing call may name the staged file, the target or both, so only the folder they share
    // is required in the message.
    EXPECT_THAT(st.error(), HasSubstr(dir.path()));
    EXPECT_THAT(st.error(), HasSubstr(": Input/output error"));
  }
  // The scope has ended by now, so these checks read through the real file system.
  EXPECT_EQ(slurp(target), kOld);
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("state.json"));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, DurableWriteFault,
    ::testing::Values(StepFault{"create", Op::open, ".tmp-", 0600},
                      StepFault{"write", Op::write, "", 0600},
                      StepFault{"chmod", Op::chmod, "", 0640},
                      StepFault{"fsync", Op::fsync, ".tmp-", 0600},
                      StepFault{"close", Op::close, ".tmp-", 0600},
                      StepFault{"read_back", Op::read_all, "", 0600},
                      StepFault{"rename", Op::rename, "", 0600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DurableWrite, FullDiskLeavesTargetUnchanged) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  FaultFs faults;
  // Nothing can be written from here on, yet the staged file has to be removed all the same, since
  // an unlink needs no space.
  faults.set_disk_full(true);
  {
    ScopedFs scoped(faults);
    auto st = durable_write(target, kNew);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), HasSubstr(": No space left on device"));
  }
  EXPECT_EQ(slurp(target), kOld);
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("state.json"));
}

TEST(DurableWrite, ReadBackMismatchIsAnErrorAndKeepsTheOldBytes) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  // The write itself succeeds and only the comparison can notice the change, so this proves that
  // the read-back guards the rename.
  corvanta::testing::CorruptingReads faults;  // bytes that change on their way back
  {
    ScopedFs scoped(faults);
    auto st = durable_write(target, kNew);
    ASSERT_FALSE(st);
    // The message names the target although the bytes compared were those of the staged file.
    EXPECT_EQ(st.error(), target + ": read-back mismatch");
  }
  EXPECT_EQ(slurp(target), kOld);
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("state.json"));
}

TEST(DurableWrite, FolderSyncFailureIsReportedAfterTheRename) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  FaultFs faults;
  faults.fail_nth(Op::fsync, 2, EIO);  // the first fsync is the staged file's
  {
    ScopedFs scoped(faults);
    auto st = durable_write(target, kNew);
    ASSERT_FALSE(st);
    // The message names the folder, because its sync is the call that failed.
    EXPECT_EQ(st.error(), dir.path() + ": Input/output error");
  }
  // An error from durable_write therefore does not always mean the old contents are still there:
  // once the rename is done, the new bytes stand even though they may not outlive a power cut.
  EXPECT_EQ(slurp(target), kNew);
}

TEST(FaultFs, CrashAtEndsTheProcessBeforeTheCall) {
  for (bool power_loss : {false, true}) {
    TempDir dir;
    std::string target = dir / "state.json";
    ASSERT_TRUE(durable_write(target, kOld));
    int status = run_in_child([&] {
      FaultFs faults;
      ScopedFs scoped(faults);
      faults.set_power_loss(power_loss);
      // The process ends in place of the first rename that touches the target, so the old bytes
      // must stand in both modes.
      faults.crash_at(Op::rename, 1, 77, "state.json");
      (void)durable_write(target, kNew);
    });
    EXPECT_EQ(exit_code(status), 77) << power_loss;
    EXPECT_EQ(slurp(target), kOld) << power_loss;
    // The staged file was synced but its name never was.
    EXPECT_EQ(list_dir(dir.path())->size(), power_loss ? 1u : 2u);
  }
}

TEST(FaultFs, RulesCountOnlyMatchingCallsAndFailedCallsAreRecorded) {
  TempDir dir;
  std::string a = dir / "alpha", b = dir / "beta", x = dir / "gamma";
  FaultFs faults;
  // Counts only stats of a path holding "/beta" and fails the second of them once. The unlink rule
  // below fails the second call and every one after it.
  faults.fail_nth(Op::stat, 2, EACCES, "/beta");
  faults.fail_from(Op::unlink, 2, EPERM);
  ScopedFs scoped(faults);
  // Looking at a missing file is not an error: stat succeeds and reports it as missing.
  EXPECT_TRUE(stat(a));
  EXPECT_TRUE(stat(b));  // the first call matching "/beta"
  EXPECT_TRUE(stat(a));
  EXPECT_EQ(stat(b).error(), b + ": Permission denied");
  EXPECT_TRUE(stat(b));  // once only
  // The first unlink reaches the real file system and fails there. The two after it get the
  // injected error, which shows that fail_from does not wear off as fail_nth does.
  EXPECT_EQ(unlink(x).error(), x + ": No such file or directory");
  EXPECT_EQ(unlink(x).error(), x + ": Operation not permitted");
  EXPECT_EQ(unlink(x).error(), x + ": Operation not permitted");
  // Five stats and three unlinks, failed ones included. Index 3 is the stat that was made to fail.
  EXPECT_EQ(faults.calls().size(), 8u);
  EXPECT_EQ(faults.calls()[3], (Call{Op::stat, b, ""}));
}

TEST(ScopedFs, NestsAndRestores) {
  // Addresses are compared because what matters is which object is installed, not how it behaves.
  Fs* real = &current();
  EXPECT_EQ(real, &RealFs::instance());
  FaultFs outer_fs, inner_fs;
  {
    ScopedFs outer(outer_fs);
    EXPECT_EQ(&current(), &outer_fs);
    {
      ScopedFs inner(inner_fs);
      EXPECT_EQ(&current(), &inner_fs);
    }
    // Leaving a scope puts back the layer that was current when it began, which is the outer fake
    // here and not the real file system.
    EXPECT_EQ(&current(), &outer_fs);
  }
  EXPECT_EQ(&current(), real);
}

// ---- exclusive create ----

TEST(CreateExclusive, CreatesOnceAndRefusesAnExistingFile) {
  TempDir dir;
  std::string path = dir / "claim";
  ASSERT_TRUE(create_exclusive(path, "first"));
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(stat(path)->mode, 0600u);
  // The existing file is an error of its own and its bytes stay untouched, so of several callers
  // only the first can claim the name.
  auto again = create_exclusive(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), path + ": File exists");
  EXPECT_EQ(slurp(path), "first");
}

TEST(CreateExclusive, FailedWriteRemovesTheNewFile) {
  TempDir dir;
  std::string path = dir / "claim";
  FaultFs faults;
  // The file can still be created on a full disk but not filled, so without clean-up an empty file
  // would keep the name taken.
  faults.set_disk_full(true);
  {
    ScopedFs scoped(faults);
    EXPECT_FALSE(create_exclusive(path, "half of this"));
  }
  EXPECT_FALSE(*exists(path));
  FaultFs recorder;
  {
    ScopedFs scoped(recorder);
    ASSERT_TRUE(create_exclusive(path, "whole"));
  }
  // The record asks for no rename: the bytes go straight to the final name, then the file is
  // synced and then the folder that holds its entry.
  EXPECT_THAT(recorder.calls_of({Op::write, Op::fsync}),
              ElementsAre(Call{Op::write, path, ""}, Call{Op::fsync, path, ""},
                          Call{Op::fsync, dir.path(), ""}));
}

// ---- reading ----

TEST(ReadIfExists, MissingIsNulloptOtherFailuresAreErrors) {
  TempDir dir;
  std::string path = dir / "notes.txt";
  EXPECT_EQ(*read_if_exists(path), std::nullopt);
  ASSERT_TRUE(durable_write(dir / "file", "x"));
  EXPECT_EQ(*read_if_exists(dir / "file/below"), std::nullopt);  // a parent that is a file
  ASSERT_TRUE(durable_write(path, "hello"));
  EXPECT_EQ(*read_if_exists(path), "hello");

  FaultFs faults;
  // Set after the file was written, so that a readable file turns unreadable. The result has to be
  // an error, since nullopt would tell the caller that no file exists.
  faults.fail_nth(Op::read_all, 1, EACCES);
  ScopedFs scoped(faults);
  auto unreadable = read_if_exists(path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), path + ": Permission denied");
}

// Bytes from which their offset can be told, so that bytes read or compared at the wrong place
// show.
std::string bytes_telling_their_offset(std::size_t size) {
  // 131 is odd, so any 256 neighbouring offsets give 256 different bytes, and the shifted part
  // changes the pattern every 4096 bytes. Offsets 0 and 256 both give 0, for instance, while
  // offset 4096 gives 1.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 12));
  return out;
}

// A file large enough to be read in pieces at once comes back byte for byte, each piece in its
// place: the bytes tell their offset, so a piece read to the wrong place is caught.
TEST(ReadFile, ALargeFileReadInPiecesHoldsEveryByteInItsPlace) {
  TempDir dir;
  const std::string path = dir / "large.bin";
  // 33 MiB and 7 bytes, so the length is no round multiple and the last piece has an odd end.
  const std::string bytes = bytes_telling_their_offset((std::size_t{33} << 20) + 7);
  ASSERT_TRUE(durable_write(path, bytes));
  auto read = read_file(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 33 MiB each.
  EXPECT_TRUE(*read == bytes);
}

// The read-back check of a written file, on the real file system (a part at a time) and through
// the seam's default (read_all), which a fault seam uses: both give the same answer for every
// case, with the file a little over one part long so that parts and pieces end apart.
// The real file system compares 128 KiB at a time.
constexpr std::size_t kCheckedPart = std::size_t{128} << 10;

TEST(HoldsExactly, APartAtATimeAnswersAsAWholeReadDoes) {
  TempDir dir;
  const std::string path = dir / "written.bin";
  const std::string file = bytes_telling_their_offset(kCheckedPart + 5);
  ASSERT_TRUE(durable_write(path, file));
  const std::string_view all = file;
  // Gives a copy with a single bit changed at `at`, the smallest difference the comparison has to
  // notice.
  auto flipped = [&](std::size_t at) {
    std::string copy = file;
    copy[at] ^= 1;
    return copy;
  };
  // These strings must outlive the cases, which hold only views into them.
  const std::string first = flipped(0), boundary = flipped(kCheckedPart), last = flipped(file.size() - 1);
  const std::string longer = file + "x";
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    bool holds;
  };
  // The second row cuts the expected bytes at 3 and at one past the part's end, with an empty
  // piece between, so one piece straddles the 128 KiB mark. "file is shorter" expects a byte more
  // than the file has, "file is longer" one byte less.
  const std::vector<Case> cases = {
      {"whole", {all}, true},
      {"pieces across the part's end", {all.substr(0, 3), all.substr(3, kCheckedPart - 2), {}, all.substr(kCheckedPart + 1)}, true},
      {"one byte per last pieces", {all.substr(0, file.size() - 2), all.substr(file.size() - 2, 1), all.substr(file.size() - 1)}, true},
      {"first byte differs", {first}, false},
      {"byte after the first part differs", {boundary}, false},
      {"last byte differs", {last}, false},
      {"file is longer", {all.substr(0, file.size() - 1)}, false},
      {"file is shorter", {longer}, false},
      {"nothing expected", {}, false},
  };
  RealFs real;
  FaultFs through_read_all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = real.holds_exactly(path, c.pieces);
    // FaultFs does not compare by parts: it falls back to reading the whole file through read_all.
    auto whole = through_read_all.holds_exactly(path, c.pieces);
    ASSERT_TRUE(direct && whole);
    EXPECT_EQ(*direct, c.holds);
    EXPECT_EQ(*whole, c.holds);
  }
  // One read_all for each case proves that the second answer really came by the other route.
  EXPECT_THAT(through_read_all.calls_of({Op::read_all}), ::testing::SizeIs(cases.size()));

  const std::string empty = dir / "empty.bin";
  ASSERT_TRUE(durable_write(empty, ""));
  // An empty expectation holds for an empty file, while "nothing expected" above fails because
  // that file has bytes.
  EXPECT_TRUE(*real.holds_exactly(empty, std::string_view()));
  EXPECT_FALSE(*real.holds_exactly(empty, std::string_view("x")));
  // What read_all refuses, this refuses with the same message.
  for (const std::string& refused : {dir / "missing.bin", dir.path()}) {
    auto direct = real.holds_exactly(refused, std::string_view("x"));
    auto read = real.read_all(refused);
    ASSERT_FALSE(direct);
    ASSERT_FALSE(read);
    EXPECT_EQ(direct.error(), read.error());
  }
}

TEST(Exists, ReportsFailureInsteadOfAbsence) {
  TempDir dir;
  ASSERT_TRUE(durable_write(dir / "file", "x"));
  ASSERT_TRUE(current().symlink(dir / "nowhere", dir / "dangling"));
  EXPECT_EQ(exists(dir / "file"), true);
  EXPECT_EQ(exists(dir / "missing"), false);
  // The link itself is there, but exists follows it to a target that is not.
  EXPECT_EQ(exists(dir / "dangling"), false);
  EXPECT_EQ(exists(dir.path()), true);

  FaultFs faults;
  // When the look itself fails the answer is unknown. Returning false here would let a caller
  // treat an unreachable file as absent.
  faults.fail_nth(Op::stat, 1, EACCES);
  ScopedFs scoped(faults);
  auto r = exists(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dir / "file" + ": Permission denied");
}

TEST(Errors, NameTheFullPath) {
  TempDir dir;
  std::string missing = dir / "missing";
  std::string enoent = ": No such file or directory";
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string expected;
  };
  Fs& fs = current();
  // The calls are wrapped in functions so that each runs inside the loop, where its result is
  // labelled with its name. Calls on two paths report both, joined by " -> ".
  std::vector<Case> cases = {
      {"read_file", [&] { return read_file(missing).error(); }, missing + enoent},
      {"open", [&] { return fs.open(missing, O_RDONLY).error(); }, missing + enoent},
      {"unlink", [&] { return unlink(missing).error(); }, missing + enoent},
      {"rmdir", [&] { return fs.rmdir(missing).error(); }, missing + enoent},
      {"list_dir", [&] { return list_dir(missing).error(); }, missing + enoent},
      {"chmod", [&] { return fs.chmod(missing, 0600).error(); }, missing + enoent},
      {"readlink", [&] { return fs.readlink(missing).error(); }, missing + enoent},
      {"mkdir", [&] { return fs.mkdir(missing + "/a", 0700).error(); }, missing + "/a" + enoent},
      {"rename", [&] { return rename(missing, dir / "to").error(); },
       missing + " -> " + dir / "to" + enoent},
      {"link", [&] { return hard_link(missing, dir / "to").error(); },
       missing + " -> " + dir / "to" + enoent},
      {"read_file of a folder", [&] { return read_file(dir.path()).error(); },
       dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// Pieces are written one after another as their joined bytes: more pieces than one writev call
// takes, empty ones among them, and a short write that stops inside a piece resumes there (a
// file-size limit cuts the first call short and refuses the next).
TEST(Fs, WritePiecesWritesTheirJoinedBytes) {
  std::vector<std::string> texts;
  // With an IOV_MAX of 1024 this makes 3079 pieces, so at least four writev calls are needed.
  // Every fifth piece is empty and the others run from 2 to 300 bytes; piece 6, for example, is
  // "ggggggg".
  for (int k = 0; k < 3 * IOV_MAX + 7; ++k)
    texts.push_back(k % 5 == 0 ? std::string() : std::string(k % 300 + 1, static_cast<char>('a' + k % 26)));
  // Views into `texts`, which therefore must not change from here on.
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& t : texts) joined += t;

  TempDir dir;
  for (bool through_faults : {false, true}) {
    SCOPED_TRACE(through_faults ? "a seam that joins them" : "writev");
    const std::string path = dir / (through_faults ? "joined.bin" : "pieces.bin");
    FaultFs faults;
    // Optional so that only the second round installs the FaultFs. current() is asked after that
    // point, so `fs` is the layer under test in either round.
    std::optional<ScopedFs> scoped;
    if (through_faults) scoped.emplace(faults);
    Fs& fs = current();
    File file = *fs.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fs.write_pieces(file, pieces));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(slurp(path), joined);
    // FaultFs joins the pieces first, so the record shows a single write.
    if (through_faults) EXPECT_EQ(faults.calls_of({Op::write}).size(), 1u);
  }

  // Only the first `limit` bytes fit: the call that stops there is followed by one that fails.
  const std::string cut = dir / "cut.bin";
  // Somewhere past the middle, so that several full writev calls succeed before the one that is
  // cut.
  const std::size_t limit = joined.size() / 2 + 3;
  // The size limit and the ignored signal apply to the whole process and the lowered hard limit
  // may not be raised again, so they are set in a child.
  const int status = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG. By default the signal would end
    // the child before the error could be checked.
    rlimit small{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    File file = *current().open(cut, O_WRONLY | O_CREAT | O_EXCL, 0600);
    Status st = current().write_pieces(file, pieces);
    // Exit code 1 stands for a wrong result and 2 for a limit that could not be set, which keeps a
    // broken setup apart from a failed write.
    return !st && st.error() == cut + ": File too large" ? 0 : 1;
  });
  EXPECT_EQ(exit_code(status), 0);
  // The bytes before the limit are in order and unbroken, so the write that followed the short one
  // picked up at the right place.
  EXPECT_EQ(slurp(cut), joined.substr(0, limit));
}

TEST(Fs, DescriptorCallsAndStatRecord) {
  TempDir dir;
  std::string path = dir / "data.bin";
  Fs& fs = current();
  File file = *fs.open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fs.write_all(file, "0123456789"));
  char buf[4];
  // Reads at offset 6 whatever the file position is, which the write above left at the end.
  EXPECT_EQ(*fs.pread(file, buf, 6), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "6789");
  ASSERT_TRUE(fs.truncate(file, 3));
  EXPECT_EQ(fs.fstat(file)->size, 3u);
  // The buffer holds 4 bytes but only 3 remain after the truncate: a read that meets the end
  // returns fewer bytes and no error.
  EXPECT_EQ(*fs.pread(file, buf, 0), 3u);
  ASSERT_TRUE(file.close());
  EXPECT_FALSE(file.is_open());

  ASSERT_TRUE(hard_link(path, dir / "alias"));
  Stat a = *stat(path), b = *stat(dir / "alias");
  EXPECT_TRUE(a.exists);
  EXPECT_EQ(a.kind, Kind::file);
  // Two hard links are one file, so both device and inode agree and the link count is 2.
  EXPECT_EQ(a.ino, b.ino);
  EXPECT_EQ(a.dev, b.dev);
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_GT(a.mtime_ns, 0);

  ASSERT_TRUE(fs.symlink("data.bin", dir / "link"));
  // lstat describes the link itself and stat what it points at. The link's text is relative and is
  // resolved from the folder the link lies in.
  EXPECT_EQ(lstat(dir / "link")->kind, Kind::symlink);
  EXPECT_EQ(stat(dir / "link")->kind, Kind::file);
  EXPECT_EQ(*fs.readlink(dir / "link"), "data.bin");
  EXPECT_EQ(stat(dir / "missing")->kind, Kind::missing);
  // ElementsAre checks the order too, so list_dir has to return the names sorted.
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("alias", "data.bin", "link"));
}

// ---- folders ----

TEST(MakeDirs, CreatesEveryMissingParentOwnerOnly) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(make_dirs(deep));
  for (auto p : {dir / "a", dir / "a/b", deep}) {
    Stat st = *stat(p);
    EXPECT_EQ(st.kind, Kind::dir) << p;
    EXPECT_EQ(st.mode, 0700u) << p;
  }
  EXPECT_TRUE(make_dirs(deep));  // existing is fine
  EXPECT_TRUE(make_dirs(deep + "/"));
  // A file now stands where a folder is needed. The message names that file, the part that blocks
  // the way, and not the longer path that was asked for.
  ASSERT_TRUE(durable_write(dir / "a/file", "x"));
  auto st = make_dirs(dir / "a/file/d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), dir / "a/file" + ": Not a directory");
}

// Each shape of path: what make_dirs answers, which folders it makes (owner-only) and how many
// looks (stat calls) it takes. A folder that is already there costs one look however deep it lies;
// anything else is walked from the root as before, with the walk's own errors.
TEST(MakeDirs, EachShapeOfPathGivesItsAnswerAndMakesOnlyWhatIsMissing) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> arrange;
    std::string target;                // below the temporary folder
    // Empty when the case needs no injected fault, which the loop checks before calling it.
    std::function<void(FaultFs&, const TempDir&)> faults;
    std::optional<std::string> error;  // after the temporary folder's path
    std::vector<std::string> made;
    // Left empty where the number of stat calls is not part of the promise.
    std::optional<std::size_t> looks;
  };
  auto folder = [](const TempDir& d, const std::string& p) { std::filesystem::create_directories(d / p); };
  auto file = [](const TempDir& d, const std::string& p) {
    std::filesystem::create_directories(std::filesystem::path(d / p).parent_path());
    ASSERT_TRUE(durable_write(d / p, "x"));
  };
  auto link = [](const TempDir& d, const std::string& to, const std::string& at) {
    ASSERT_TRUE(current().symlink(to, d / at));
  };
  // The link to nowhere gives "File exists" because stat follows it and finds nothing, after which
  // mkdir refuses a name that is taken. In the last row every stat at or below /a/b fails, so the
  // first look at the target fails too, and the walk from the root then reports /a/b.
  const std::vector<Case> cases{
      {"an existing deep folder", [&](const TempDir& d) { folder(d, "a/b/c/d/e"); }, "a/b/c/d/e", {}, {}, {}, 1},
      {"an existing folder with a trailing slash", [&](const TempDir& d) { folder(d, "a/b"); }, "a/b/", {}, {}, {},
       1},
      {"an existing folder reached through a link",
       [&](const TempDir& d) {
         folder(d, "real/x");
         link(d, "real", "ln");
       },
       "ln/x", {}, {}, {}, 1},
      {"a missing middle folder", [&](const TempDir& d) { folder(d, "a"); }, "a/b/c", {}, {}, {"a/b", "a/b/c"}, {}},
      {"the whole path is a file", [&](const TempDir& d) { file(d, "a/file"); }, "a/file", {},
       "/a/file: Not a directory", {}, {}},
      {"a file on the way", [&](const TempDir& d) { file(d, "a/file"); }, "a/file/d/e", {},
       "/a/file: Not a directory", {}, {}},
      {"a link to nowhere on the way", [&](const TempDir& d) { link(d, "nowhere", "dangling"); }, "dangling/x", {},
       "/dangling: File exists", {}, {}},
      {"a folder that cannot be looked at", [&](const TempDir& d) { folder(d, "a/b/c"); }, "a/b/c",
       [](FaultFs& f, const TempDir&) { f.fail_from(Op::stat, 1, EACCES, "/a/b"); }, "/a/b: Permission denied", {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir);
    // A snapshot of what the case arranged, so that only entries added by make_dirs are counted
    // afterwards.
    std::set<std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) before.insert(e.path().string());
    FaultFs faults;
    if (c.faults) c.faults(faults, dir);
    // The lambda limits the FaultFs to the one call. The stat calls further down then meet no
    // injected errors and do not add to the count of looks.
    Status made = [&] {
      ScopedFs scoped(faults);
      return make_dirs(dir / c.target);
    }();
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), dir.path() + *c.error);
    } else {
      EXPECT_TRUE(made) << made.error();
    }
    std::set<std::string> added;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (!before.contains(e.path().string())) added.insert(e.path().string());
    std::set<std::string> expected;
    for (const std::string& m : c.made) expected.insert(dir / m);
    // Comparing whole sets also catches a folder made although the call failed: the error cases
    // list nothing as made.
    EXPECT_EQ(added, expected);
    for (const std::string& m : c.made) EXPECT_EQ(stat(dir / m)->mode, 0700u) << m;
    if (c.looks) {
      EXPECT_EQ(faults.calls_of({Op::stat}).size(), *c.looks);
    }
  }
}

TEST(RemoveAll, RemovesTheTreeButNeverFollowsSymlinks) {
  TempDir dir;
  ASSERT_TRUE(make_dirs(dir / "outside"));
  ASSERT_TRUE(durable_write(dir / "outside/keep", "keep"));
  ASSERT_TRUE(make_dirs(dir / "tree/sub/deeper"));
  ASSERT_TRUE(durable_write(dir / "tree/sub/deeper/f", "x"));
  ASSERT_TRUE(durable_write(dir / "tree/g", "y"));
  // A link inside the tree leads to a folder outside it. Removing the tree must unlink it without
  // going through, or outside/keep would be lost.
  ASSERT_TRUE(current().symlink(dir / "outside", dir / "tree/sub/link"));
  ASSERT_TRUE(remove_all(dir / "tree"));
  EXPECT_EQ(exists(dir / "tree"), false);
  EXPECT_EQ(slurp(dir / "outside/keep"), "keep");
  // A missing tree counts as success, so a removal can be repeated.
  EXPECT_TRUE(remove_all(dir / "tree"));  // already gone
  ASSERT_TRUE(current().symlink(dir / "outside", dir / "top-link"));
  // The same holds when the path given is itself a link: the link goes and the folder behind it
  // stays.
  ASSERT_TRUE(remove_all(dir / "top-link"));
  EXPECT_EQ(slurp(dir / "outside/keep"), "keep");
}

TEST(ParentDir, Table) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"name", "."}, {"a/b", "a"}, {"/a/b/", "/a"}};
  // A trailing slash does not count as a component, a bare name lies in ".", and the parent of a
  // top-level entry is "/".
  for (auto c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

// ---- canonical paths ----

TEST(CanonicalPath, ResolvesLinksDotsAndRelativePathsOfAnExistingPath) {
  TempDir dir;
  // The temporary folder may itself be reached through a link, so expected results start from its
  // resolved form.
  const std::string real_dir = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(::mkdir((dir / "music").c_str(), 0700), 0);
  ASSERT_TRUE(durable_write(dir / "music/a.mp3", "x"));
  ASSERT_EQ(::symlink("music", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "music/a.mp3").c_str(), (dir / "music/abs").c_str()), 0);
  // Points at itself, so resolving it can never finish and has to be stopped with an error.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

  EXPECT_EQ(canonical_path(dir / "link/a.mp3").value(), real_dir + "/music/a.mp3");
  // The link leads to music, ".." steps from there back to the temporary folder, the double slash
  // counts as one, and "abs" is an absolute link that starts again from the root.
  EXPECT_EQ(canonical_path(dir / "link/./../music//abs").value(), real_dir + "/music/a.mp3");
  EXPECT_EQ(canonical_path(dir.path() + "/").value(), real_dir);

  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before the result is looked
  // at.
  std::filesystem::current_path(dir / "music");
  auto relative = canonical_path("../link/a.mp3");
  std::filesystem::current_path(before);
  EXPECT_EQ(relative.value(), real_dir + "/music/a.mp3");

  // Errors carry the path as it was given, with the link unresolved, so callers recognise their
  // own argument.
  EXPECT_EQ(canonical_path(dir / "link/none").error(), dir / "link/none" + ": No such file or directory");
  EXPECT_EQ(canonical_path(dir / "music/a.mp3/x").error(), dir / "music/a.mp3/x" + ": Not a directory");
  EXPECT_EQ(canonical_path("").error(), ": No such file or directory");
  // The explicit length keeps the NUL and the byte behind it in the string. Such a path must be
  // refused, because a C call would stop at the NUL and resolve /tmp.
  EXPECT_EQ(canonical_path(std::string("/tmp\0x", 6)).error(), std::string("/tmp\0x", 6) + ": Invalid argument");
  EXPECT_THAT(canonical_path(dir / "loop").error(), HasSubstr("Too many levels of symbolic links"));
}

TEST(CanonicalPath, GoesThroughTheFileSeam) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  FaultFs faults;
  // Works only if resolving goes through current() and its lstat. The rule fires once, so the
  // second call below succeeds.
  faults.fail_nth(Op::lstat, 1, EACCES, "/sub");
  ScopedFs scoped(faults);
  EXPECT_EQ(canonical_path(dir / "sub").error(), dir / "sub" + ": Permission denied");
  EXPECT_TRUE(canonical_path(dir / "sub"));
}

// A shared prefix is not enough: "/mediaX/a.mp3" begins with the text "/media" but lies in another
// folder. A root of "/" already ends in its slash and still has to hold every absolute path.
TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/media/a.mp3", "/media", true},   {"/media", "/media", true},
      {"/media/x/y", "/media", true},     {"/mediaX/a.mp3", "/media", false},
      {"/med", "/media", false},          {"/other", "/media", false},
      {"/anything", "/", true},           {"/", "/", true},
      {"", "/", false},                   {"/media/a", "/media/a/b", false},
  };
  for (auto c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// ---- locks ----

TEST(FileLock, CreatesItsFolderAndFileOwnerOnly) {
  TempDir dir;
  std::string path = dir / "locks/sub/store.lock";
  // The flags ask for an exclusive lock and for no waiting. The result has two layers: an error
  // means the attempt failed, while an empty optional means that someone else holds the lock.
  auto lock = FileLock::acquire(path, true, false);
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ(stat(dir / "locks")->mode, 0700u);
  EXPECT_EQ(stat(dir / "locks/sub")->mode, 0700u);
  EXPECT_EQ(stat(path)->mode, 0600u);
  EXPECT_EQ((*lock)->path(), path);
}

TEST(FileLock, ConflictsWithinOneProcess) {
  TempDir dir;
  std::string path = dir / "x.lock";
  struct Case {
    bool held_exclusive;
    bool try_exclusive;
    bool granted;
  } cases[] = {{true, true, false}, {true, false, false}, {false, true, false}, {false, false, true}};
  // Only shared against shared is granted. Each round opens the file anew, and the held lock goes
  // away with its object before the next row.
  for (auto c : cases) {
    auto held = FileLock::acquire(path, c.held_exclusive, false);
    ASSERT_TRUE(held && held->has_value());
    // Must conflict even though the same process holds the lock. Record locks owned by the process
    // would grant it, while flock ties the lock to the open file.
    auto attempt = FileLock::acquire(path, c.try_exclusive, false);
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_EQ(attempt->has_value(), c.granted)
        << "held exclusive " << c.held_exclusive << ", try exclusive " << c.try_exclusive;
  }
  auto first = FileLock::acquire(path, true, false);
  ASSERT_TRUE(first && first->has_value());
  // Released by hand while the object still lives, to show that giving up the lock does not depend
  // on destroying it.
  ASSERT_TRUE((*first)->release());
  EXPECT_FALSE((*first)->held());
  auto second = FileLock::acquire(path, true, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->has_value());
}

TEST(FileLock, ExcludesAnotherProcessAndWaitsForIt) {
  TempDir dir;
  std::string path = dir / "x.lock";
  // Two one-way pipes carry single letters between parent and child, so each side knows how far
  // the other has come without guessing at delays.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);

  // The child holds the lock until told to let go.
  const pid_t holder = start_child([&] {
    // The returned number becomes the exit code: 2 for no lock, 3 for a missing signal from the
    // parent.
    auto lock = FileLock::acquire(path, true, false);
    if (!lock || !lock->has_value()) return 2;
    write_byte(to_parent[1], 'L');
    if (read_byte(to_child[0]) != 'Q') return 3;
    return 0;
  });
  ASSERT_EQ(read_byte(to_parent[0]), 'L');
  // Even a shared lock is refused while another process holds the exclusive one, and the refusal
  // is an empty result, not an error.
  auto attempt = FileLock::acquire(path, false, false);
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_FALSE(attempt->has_value());
  write_byte(to_child[1], 'Q');
  // Waiting for the child's end also makes sure its lock is gone before the parent takes it below.
  EXPECT_EQ(exit_code(wait_child(holder)), 0);

  // Now the parent holds it and a child waits for it. The child is forked before the parent
  // takes the lock: a child forked later would inherit the locked descriptor and hold the lock
  // itself.
  const pid_t waiter = start_child([&] {
    // Holds the child back until the parent has the lock. Otherwise the child could take it first
    // and never have to wait.
    if (read_byte(to_child[0]) != 'S') return 3;
    auto lock = FileLock::acquire(path, true, true);
    if (!lock || !lock->has_value()) return 2;
    write_byte(to_parent[1], 'G');
    return 0;
  });
  auto held = FileLock::acquire(path, true, false);
  ASSERT_TRUE(held && held->has_value());
  write_byte(to_child[1], 'S');
  // Silence for 200 ms shows that the child is still waiting. The letter must then arrive once the
  // lock is released.
  EXPECT_EQ(read_byte(to_parent[0], 200), '\0') << "the child got a lock the parent holds";
  ASSERT_TRUE((*held)->release());
  EXPECT_EQ(read_byte(to_parent[0]), 'G');
  EXPECT_EQ(exit_code(wait_child(waiter)), 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace corvanta::fs

namespace corvanta::fs {
namespace {

// Whatever someone put where a kept file belongs, the reader answers at once, within its bound,
// with its own error, and never reads through a final link unless asked.
TEST(KeptFileReader, RefusesAnythingButABoundedRegularFile) {
  TempDir dir;
  ASSERT_TRUE(durable_write(dir / "plain", "abc"));
  // One byte over the bound of 64 used below.
  ASSERT_TRUE(durable_write(dir / "big", std::string(65, 'x')));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
  // A device that never ends: reading it until the end would not return.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);

  struct Case {
    const char* name;
    bool follow;
    std::optional<std::string> bytes;  // nullopt: absent
    const char* error;                 // non-null: refused with this suffix
  };
  // A dangling link is refused even when links are followed, while a name that is not there at all
  // counts as absent. Rows with an error leave `bytes` unused.
  const Case cases[] = {
      {"plain", false, "abc", nullptr},
      {"link", true, "abc", nullptr},
      {"missing", false, std::nullopt, nullptr},
      {"link", false, {}, ": Not a regular file"},
      {"dangling", false, {}, ": Not a regular file"},
      {"dangling", true, {}, ": Not a regular file"},
      {"fifo", false, {}, ": Not a regular file"},
      {"zero", true, {}, ": Not a regular file"},
      {"folder", false, {}, ": Not a regular file"},
      {"big", false, {}, ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " (following)" : ""));
    auto got = read_kept_if_exists(dir / c.name, KeptFile{.max_bytes = 64, .follow_final_link = c.follow});
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (dir / c.name) + c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.bytes);
    }
  }
  // Without "if_exists" in the name, a missing file is an error and not an absent value.
  auto missing = read_kept(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "missing") + ": No such file or directory");
}

TEST(KeptFileReader, PlainReadsNeverWaitOnAFifo) {
  TempDir dir;
  // Nobody opens the other end, so a plain blocking open for reading would hang here and the test
  // would never finish.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto got = read_file(dir / "fifo");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (dir / "fifo") + ": Not a regular file");
}

TEST(RenameNoReplace, RefusesAnExistingTargetAndLeavesBoth) {
  TempDir dir;
  ASSERT_TRUE(durable_write(dir / "a", "a"));
  ASSERT_TRUE(durable_write(dir / "b", "b"));
  // An ordinary rename would replace "b" without a word. Here the existing target is an error and
  // keeps its bytes.
  auto st = rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("File exists"));
  EXPECT_EQ(*read_file(dir / "b"), "b");
  // The source is still in place after the refusal, so the same file can go to a free name.
  ASSERT_TRUE(rename_noreplace(dir / "a", dir / "c"));
  EXPECT_EQ(*read_file(dir / "c"), "a");
}

}  // namespace
}  // namespace corvanta::fs

// ---- power loss ----

namespace corvanta::fs {
namespace {

// The code FaultFs uses when crash_at_change is given none of its own.
constexpr int kCrashed = failpoint::kDefaultExitCode;
constexpr int kReturned = 87;  // the child ran its body through and crashed after it
constexpr int kStepFailed = 3;

// A step of a child's body that must work; a failure ends the child with its own code.
void must(const Status& st) {
  if (st) return;
  // A GoogleTest failure recorded in the forked child would not reach the parent, so the reason
  // goes to stderr and the exit code tells the parent.
  std::fprintf(stderr, "%s\n", st.error().c_str());
  ::_exit(kStepFailed);
}

// Writes a file the plain way: one open, one write, an fsync when asked.
void put(const std::string& path, std::string_view bytes, bool fsync,
         int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  Fs& fs = current();
  auto file = fs.open(path, flags);
  // The error is turned into a Status for must, which does not return on one, so the lines below
  // always have an open file.
  if (!file) must(fail(file.error()));
  must(fs.write_all(*file, bytes));
  if (fsync) must(fs.fsync(*file));
  must(file->close());
}

// Everything under `root`: files by their bytes, folders as "<dir>", links as "-> target".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Drops the root and its slash, so that results from different temporary folders compare
    // equal: "sub/inner" and not the full path.
    std::string rel = e.path().string().substr(root.size() + 1);
    // Links are sorted out first, because is_directory follows them and would report a link to a
    // folder as a folder.
    if (e.is_symlink())
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = slurp(e.path().string());
  }
  return out;
}

// The stash folders in the default places. /tmp is shared with every other process, and a
// stash a crashed process left behind bears its pid, which a later child may be given again.
std::set<std::string> stash_folders() {
  std::set<std::string> out;
  std::vector<std::string> parents = {"/tmp"};
  // A relative TMPDIR is ignored. When it is /tmp as well the folder is read twice, and the set
  // keeps each name once.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') parents.emplace_back(tmp);
  for (const auto& parent : parents)
    for (const auto& e : std::filesystem::directory_iterator(parent))
      if (e.path().filename().string().starts_with(".faultfs-stash-")) out.insert(e.path().string());
  return out;
}

// Whether the process `pid` left a stash folder that was not there `before` it started.
bool stash_left_by(pid_t pid, const std::set<std::string>& before) {
  // The closing dash keeps pid 12 from matching the stash of pid 123.
  const std::string prefix = ".faultfs-stash-" + std::to_string(pid) + "-";
  for (const std::string& path : stash_folders())
    if (!before.contains(path) && std::filesystem::path(path).filename().string().starts_with(prefix))
      return true;
  return false;
}

// Each rule of the power cut, on one small folder: `kept` and `sub/inner`, written and synced
// before the child starts. The body runs in power-loss mode, then the child crashes; the case
// names the whole folder as it must be afterwards.
struct DropCase {
  const char* name;
  // Runs in the child on the prepared folder. It gets the FaultFs so that a case can also change
  // the mode or choose where to crash.
  std::function<void(const TempDir&, FaultFs&)> body;
  std::map<std::string, std::string> after;
};

TEST(PowerLoss, EachDropRule) {
  using Tree = std::map<std::string, std::string>;
  const Tree base = {{"kept", "old"}, {"sub", "<dir>"}, {"sub/inner", "inner"}};
  // Describes a result as changes to the starting tree. Removals come first, so a path given in
  // both lists ends up present.
  auto with = [&](Tree add, std::vector<std::string> remove = {}) {
    Tree t = base;
    for (const auto& r : remove) t.erase(r);
    for (auto& [k, v] : add) t[k] = v;
    return t;
  };
  // The bodies run in the child, where current() is the FaultFs.
  auto fs = [] () -> Fs& { return current(); };
  const std::vector<DropCase> cases = {
      // File data.
      {"a new file, nothing synced, is gone",
       [&](const TempDir& d, FaultFs&) { put(d / "new", "data", false); }, base},
      {"a new file synced but not its folder is gone",
       [&](const TempDir& d, FaultFs&) { put(d / "new", "data", true); }, base},
      {"a new file in a synced folder but not synced itself is empty",
       [&](const TempDir& d, FaultFs&) {
         // Syncing the folder keeps the entry but not the data behind it, hence a name with no
         // bytes.
         put(d / "new", "data", false);
         must(sync_dir(d.path()));
       },
       with({{"new", ""}})},
      {"a new file synced with its folder stays",
       [&](const TempDir& d, FaultFs&) {
         put(d / "new", "data", true);
         must(sync_dir(d.path()));
       },
       with({{"new", "data"}})},
      {"an append without fsync is lost",
       [&](const TempDir& d, FaultFs&) { put(d / "kept", "+more", false, O_WRONLY | O_APPEND); },
       base},
      {"a rewrite through O_TRUNC without fsync gives the old bytes back",
       [&](const TempDir& d, FaultFs&) {
         // Rewritten twice, so that the bytes brought back are the last synced ones and not those
         // of the first rewrite.
         put(d / "kept", "new", false);
         put(d / "kept", "newer", false);
       },
       base},
      {"a rewrite through O_TRUNC with fsync stays",
       [&](const TempDir& d, FaultFs&) { put(d / "kept", "new", true); }, with({{"kept", "new"}})},
      {"a truncate without fsync is lost",
       [&](const TempDir& d, FaultFs&) {
         File f = *fs().open(d / "kept", O_RDWR);
         must(fs().truncate(f, 1));
       },
       base},
      {"only the data since the last fsync is lost",
       [&](const TempDir& d, FaultFs&) {
         // The first append is synced and moves the fallback point: "old+1" comes back, not "old".
         put(d / "kept", "+1", true, O_WRONLY | O_APPEND);
         put(d / "kept", "+2", false, O_WRONLY | O_APPEND);
       },
       with({{"kept", "old+1"}})},
      {"an fsync through a read-only descriptor keeps what another wrote",
       [&](const TempDir& d, FaultFs&) {
         put(d / "kept", "+1", false, O_WRONLY | O_APPEND);
         // An fsync covers the file and not the descriptor, so data written through a descriptor
         // that is already closed is kept too.
         File f = *fs().open(d / "kept", O_RDONLY);
         must(fs().fsync(f));
       },
       with({{"kept", "old+1"}})},
      // Folder entries.
      {"a rename over a file in an unsynced folder is undone",
       [&](const TempDir& d, FaultFs&) {
         // Neither the staged name nor the rename was synced into the folder, so both vanish and
         // "kept" has its old bytes again.
         put(d / "staged", "new", true);
         must(fs().rename(d / "staged", d / "kept"));
       },
       base},
      {"a rename of a synced file into another folder, only the source synced, is undone",
       [&](const TempDir& d, FaultFs&) {
         // Syncing only the source must not lose the file: the move is undone as a whole, although
         // the old entry was already gone from the synced folder.
         must(fs().rename(d / "kept", d / "sub/moved"));
         must(sync_dir(d.path()));
       },
       base},
      {"a move survives whole once its target folder is synced",
       [&](const TempDir& d, FaultFs&) {
         must(fs().rename(d / "kept", d / "sub/moved"));
         // Syncing the target folder settles both ends of the move, so the file does not turn up
         // under its old name as well.
         must(sync_dir(d / "sub"));
       },
       with({{"sub/moved", "old"}}, {"kept"})},
      {"rename_noreplace in an unsynced folder is undone",
       [&](const TempDir& d, FaultFs&) { must(fs().rename_noreplace(d / "kept", d / "other")); },
       base},
      {"an unlink in an unsynced folder is undone",
       [&](const TempDir& d, FaultFs&) { must(fs().unlink(d / "kept")); }, base},
      {"an unlink synced with its folder stays",
       [&](const TempDir& d, FaultFs&) {
         must(fs().unlink(d / "kept"));
         must(sync_dir(d.path()));
       },
       with({}, {"kept"})},
      {"a hard link in an unsynced folder is gone",
       [&](const TempDir& d, FaultFs&) { must(fs().link(d / "kept", d / "sub/alias")); }, base},
      {"a symlink in an unsynced folder is gone",
       [&](const TempDir& d, FaultFs&) { must(fs().symlink("kept", d / "ln")); }, base},
      {"a symlink synced with its folder stays",
       [&](const TempDir& d, FaultFs&) {
         must(fs().symlink("kept", d / "ln"));
         must(sync_dir(d.path()));
       },
       with({{"ln", "-> kept"}})},
      {"a new folder not synced into its parent is gone with what it holds",
       [&](const TempDir& d, FaultFs&) {
         must(fs().mkdir(d / "made", 0700));
         put(d / "made/f", "x", true);
         // This keeps what is inside the new folder, but the folder's own name lies in its parent,
         // which was not synced.
         must(sync_dir(d / "made"));
       },
       base},
      {"a new folder synced into its parent stays, its unsynced entries do not",
       [&](const TempDir& d, FaultFs&) {
         // The folders stay without a sync here, so make_dirs has to sync each new one into its
         // parent. The file's data is synced but its name in "deeper" is not.
         must(make_dirs(d / "made/deeper"));
         put(d / "made/deeper/f", "x", true);
       },
       with({{"made", "<dir>"}, {"made/deeper", "<dir>"}})},
      {"a removed folder comes back with what it held",
       [&](const TempDir& d, FaultFs&) {
         must(fs().unlink(d / "sub/inner"));
         must(fs().rmdir(d / "sub"));
       },
       base},
      {"a removal synced all the way up stays",
       [&](const TempDir& d, FaultFs&) {
         must(remove_all(d / "sub"));
         must(sync_dir(d.path()));
       },
       with({}, {"sub", "sub/inner"})},
      {"changes in a folder renamed meanwhile are undone where it now is",
       [&](const TempDir& d, FaultFs&) {
         // The unsynced entry was made under "sub", and the crash has to find it under "renamed".
         put(d / "sub/new", "x", true);
         must(fs().rename(d / "sub", d / "renamed"));
         must(sync_dir(d.path()));
       },
       with({{"renamed", "<dir>"}, {"renamed/inner", "inner"}}, {"sub", "sub/inner"})},
      {"the second of two durable writes, cut at its folder sync, leaves the first",
       [&](const TempDir& d, FaultFs& faults) {
         must(durable_write(d / "kept", "new"));
         // create, write, fsync, rename, and then the folder sync
         faults.crash_at_change(faults.changes_seen() + 5);
         must(durable_write(d / "kept", "newer"));
       },
       with({{"kept", "new"}})},
      // The mode itself.
      {"what was written before the mode went on counts as synced",
       [&](const TempDir& d, FaultFs& faults) {
         faults.set_power_loss(false);
         // Not synced either, yet it stays: only changes made while the mode is on are taken back,
         // as "late" shows.
         put(d / "early", "early", false);
         faults.set_power_loss(true);
         put(d / "late", "late", false);
       },
       with({{"early", "early"}})},
      {"turning the mode off forgets what was not synced",
       [&](const TempDir& d, FaultFs& faults) {
         put(d / "new", "data", false);
         must(fs().unlink(d / "kept"));
         // Once the mode is off the crash has nothing to undo, so the unsynced file stays and the
         // removed one does not return.
         faults.set_power_loss(false);
       },
       with({{"new", "data"}}, {"kept"})},
      {"a stash given inside the folder is gone after the crash",
       [&](const TempDir& d, FaultFs& faults) {
         // The stash lies in the very folder whose contents are compared afterwards, so a leftover
         // would show up as an extra entry.
         faults.set_power_loss(true, d.path());
         must(fs().unlink(d / "kept"));
         must(fs().rename(d / "sub/inner", d / "sub/other"));
       },
       base},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Prepared by the parent with durable calls before the child tracks anything, so this state is
    // what a power cut falls back to.
    ASSERT_TRUE(durable_write(dir / "kept", "old"));
    ASSERT_TRUE(make_dirs(dir / "sub"));
    ASSERT_TRUE(durable_write(dir / "sub/inner", "inner"));
    const std::set<std::string> stashes_before = stash_folders();
    // Started and waited for in two steps because the pid is needed to recognise a stash the child
    // left behind.
    const pid_t pid = start_child([&] {
      FaultFs faults;
      ScopedFs scoped(faults);
      faults.set_power_loss(true);
      c.body(dir, faults);
      // A body that returns still ends in a power cut, since a normal exit would drop nothing.
      faults.crash(kReturned);
    });
    const int status = wait_child(pid);
    // kCrashed is for the body that sets its own crash point. A failed step exits with another
    // code and is caught here.
    EXPECT_THAT(exit_code(status), ::testing::AnyOf(kReturned, kCrashed));
    EXPECT_EQ(tree(dir.path()), c.after);
    EXPECT_FALSE(stash_left_by(pid, stashes_before));
  }
}

TEST(PowerLoss, AFailpointCrashDropsToo) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are not compiled in";
  TempDir dir;
  int status = run_in_child([&] {
    FaultFs faults;
    ScopedFs scoped(faults);
    faults.set_power_loss(true);
    put(dir / "new", "data", true);
    // Any failpoint name will do, because what is tested is that this way of ending the process
    // also takes back unsynced changes.
    failpoint::arm("test.power_cut", 55);
    failpoint::hit("test.power_cut");
  });
  EXPECT_EQ(exit_code(status), 55);
  EXPECT_TRUE(list_dir(dir.path())->empty());
}

// Tracking what a crash would take back changes nothing while no crash comes: a lock taken on a
// descriptor that was written still goes with its close.
TEST(PowerLoss, TrackingLeavesLocksAsTheyWere) {
  TempDir dir;
  FaultFs faults;
  ScopedFs scoped(faults);
  faults.set_power_loss(true);
  {
    File file = *current().open(dir / "owner.lock", O_RDWR | O_CREAT);
    ASSERT_TRUE(*current().flock(file, true, true));
    ASSERT_TRUE(current().write_all(file, "4242"));
    // A flock lasts until the last descriptor of the same open file is closed, so a duplicate kept
    // for tracking would still hold it.
    ASSERT_TRUE(file.close());
  }
  // Asks without waiting, so a lock left behind shows as an empty result and does not hang the
  // test.
  auto again = FileLock::acquire(dir / "owner.lock", true, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->has_value());
}

// What a crash left where the table looked.
struct CrashPoint {
  int at;         // the disk-changing call the child was ended at
  bool returned;  // the call under test had returned: its caller was told the bytes are safe
  std::optional<std::string> held;  // the target's bytes, nullopt when it is missing
};

// Runs `op` in a child once per disk-changing call, ending the child at that call, and then once
// more ending it just after `op` returned. Each run gets a fresh folder prepared by `setup`.
std::vector<CrashPoint> crash_at_every_change(
    bool power_loss, const std::function<void(const TempDir&)>& setup,
    const std::function<Status(const TempDir&)>& op, const std::string& target_name) {
  std::vector<CrashPoint> points;
  // Normally ends when the call returns before reaching change `at`. The 100 only stops a call
  // that never gets that far.
  for (int at = 1; at < 100; ++at) {
    TempDir dir;
    // Runs in the parent on the real file system, so its changes are neither counted nor taken
    // back.
    setup(dir);
    int status = run_in_child([&] {
      FaultFs faults;
      ScopedFs scoped(faults);
      faults.set_power_loss(power_loss);
      faults.crash_at_change(at);
      must(op(dir));
      // Reached only when the call made fewer than `at` changes. The crash still comes right after
      // the return, which tests what the caller was just told.
      faults.crash(kReturned);
    });
    int code = exit_code(status);
    EXPECT_THAT(code, ::testing::AnyOf(kCrashed, kReturned)) << "at change " << at;
    // An unexpected exit stops the series without a final returned point, and keeps_old_or_new
    // rejects such a series.
    if (code != kCrashed && code != kReturned) break;
    auto held = read_if_exists(dir / target_name);
    EXPECT_TRUE(held) << held.error();
    // A failed read is reported above and stored as missing, so the series still goes on.
    points.push_back({at, code == kReturned, held ? *held : std::nullopt});
    if (code == kReturned) break;
  }
  return points;
}

std::string describe(const std::optional<std::string>& held) {
  // Sizes stand in for the contents, which run to 300,003 bytes.
  if (!held) return "missing";
  if (held->empty()) return "empty";
  return std::to_string(held->size()) + " bytes";
}

// Whether every crash point held a state the caller may see: before the return the old or the
// new bytes (`before` may be nullopt: missing), after it the new ones.
bool keeps_old_or_new(const std::vector<CrashPoint>& points,
                      const std::optional<std::string>& before, const std::string& after) {
  for (const auto& p : points) {
    // Before the return either state will do, but once the caller has been told of success the old
    // bytes no longer count.
    bool fine = p.returned ? p.held == after : (p.held == before || p.held == after);
    if (!fine) return false;
  }
  // The last point must be the one after the return, so an empty or broken-off series does not
  // pass.
  return !points.empty() && points.back().returned;
}

TEST(PowerLoss, DurableWriteKeepsOldOrNewAtEveryChange) {
  for (bool power_loss : {false, true}) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::string(power_loss ? "power cut" : "killed") +
                   (existing ? ", replacing" : ", new file"));
      std::optional<std::string> before;
      if (existing) before = kOld;
      auto points = crash_at_every_change(
          power_loss,
          [&](const TempDir& d) {
            if (existing) {
              ASSERT_TRUE(durable_write(d / "state.json", kOld));
            }
          },
          [](const TempDir& d) { return durable_write(d / "state.json", kNew, 0640); },
          "state.json");
      EXPECT_TRUE(keeps_old_or_new(points, before, kNew));
      // create, write, chmod, fsync, rename, folder sync, and the return.
      EXPECT_EQ(points.size(), 7u);
      // Repeats part of the check point by point, so that a failure names the step and what was
      // found there.
      for (const auto& p : points)
        EXPECT_TRUE(p.held == before || p.held == kNew)
            << "at " << p.at << ": " << describe(p.held);
    }
  }
}

TEST(PowerLoss, CreateExclusiveLeavesNothingOrAllAtEveryChange) {
  auto points = crash_at_every_change(
      true, [](const TempDir&) {},
      [](const TempDir& d) { return create_exclusive(d / "claim", "claimed"); }, "claim");
  // With no file before the call, the old state is "missing". The name is written in place but is
  // not durable until the folder sync, so a power cut before that leaves no file and not a partial
  // one.
  EXPECT_TRUE(keeps_old_or_new(points, std::nullopt, "claimed"));
  EXPECT_EQ(points.size(), 5u);  // create, write, fsync, folder sync, and the return
  for (const auto& p : points)
    EXPECT_TRUE(!p.held || p.held == "claimed") << "at " << p.at << ": " << describe(p.held);
}

// The durable install by hand, with one of its two fsyncs left out.
enum class Skip { nothing, file_fsync, folder_sync };

Status install(const std::string& path, std::string_view bytes, Skip skip) {
  Fs& fs = current();
  // In the target's own folder, so the rename stays within one file system and a single folder
  // sync covers both names. The name is fixed, which is enough because each run gets a fresh
  // folder.
  const std::string staged = parent_dir(path) + "/.install.tmp";
  // TRY hands an error back to the caller at once, so no step runs after a failed one.
  File file = TRY(fs.open(staged, O_WRONLY | O_CREAT | O_EXCL, owner_only));
  TRY(fs.write_all(file, bytes));
  // Has to come before the rename. Otherwise the new name may become durable while its data is
  // not.
  if (skip != Skip::file_fsync) TRY(fs.fsync(file));
  TRY(file.close());
  TRY(fs.rename(staged, path));
  if (skip != Skip::folder_sync) TRY(sync_dir(parent_dir(path)));
  return ok();
}

TEST(PowerLoss, AnInstallMissingOneFsyncLosesAnAcknowledgedWrite) {
  struct Case {
    const char* name;
    Skip skip;
    bool existing;
    std::optional<std::string> acknowledged;  // what the target holds after the return
  } cases[] = {
      {"both fsyncs", Skip::nothing, true, kNew},
      {"both fsyncs, new file", Skip::nothing, false, kNew},
      // The name points at a file whose data never reached the disk.
      {"no file fsync", Skip::file_fsync, true, ""},
      // The new name never reached the disk.
      {"no folder sync, new file", Skip::folder_sync, false, std::nullopt},
      {"no folder sync", Skip::folder_sync, true, kOld},
  };
  for (const Case& c : cases) {
    std::optional<std::string> before;
    if (c.existing) before = kOld;
    auto setup = [&](const TempDir& d) {
      if (c.existing) {
        ASSERT_TRUE(durable_write(d / "state.json", kOld));
      }
    };
    auto op = [&](const TempDir& d) { return install(d / "state.json", kNew, c.skip); };
    // A killed process never notices the missing fsync...
    auto killed = crash_at_every_change(false, setup, op, "state.json");
    // This holds for the incomplete installs too, because a killed process leaves its written data
    // with the system.
    EXPECT_TRUE(keeps_old_or_new(killed, before, kNew)) << c.name;
    // ...a power cut does.
    auto cut = crash_at_every_change(true, setup, op, "state.json");
    ASSERT_FALSE(cut.empty()) << c.name;
    EXPECT_TRUE(cut.back().returned) << c.name;
    // Looks at the last point alone, the one after success was reported. Without the file's fsync
    // it is an empty file. Without the folder sync the rename is undone, leaving the old bytes or
    // no file.
    EXPECT_TRUE(cut.back().held == c.acknowledged)
        << c.name << ": " << describe(cut.back().held) << " after the return";
    // Also tests the checker itself: it must accept the complete install and reject each one with
    // a step left out.
    EXPECT_EQ(keeps_old_or_new(cut, before, kNew), c.skip == Skip::nothing) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::fs
