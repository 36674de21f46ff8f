#include "platform/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/failpoint.hpp"
#include "platform/fs_fault.hpp"

namespace corvanta::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvanta-fs-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

int wait_child(pid_t pid);

// Runs `body` in a forked child and answers its wait status. The child ends with _exit(0) if the
// body returns. A child that hangs is killed after 30 s, so the test always ends.
int run_child(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return wait_child(pid);
}

int wait_child(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// One byte from the pipe within 10 s, or '\0'.
char read_byte(int fd, int timeout_ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return '\0';
  char c = '\0';
  if (::read(fd, &c, 1) != 1) return '\0';
  return c;
}

void write_byte(int fd, char c) { (void)!::write(fd, &c, 1); }

std::string slurp(const std::string& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "<" + bytes.error() + ">";
}

const std::string kOld(100'000, 'o');
const std::string kNew = std::string(300'000, 'n') + "end";

// ---- durable write ----

TEST(DurableWrite, WritesReplacesAndLeavesNoStagedFile) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  EXPECT_EQ(slurp(target), kOld);
  ASSERT_TRUE(durable_write(target, kNew));
  EXPECT_EQ(slurp(target), kNew);
  ASSERT_TRUE(durable_write(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("state.json"));
  EXPECT_EQ(stat(target)->mode, 0600u);
}

TEST(DurableWrite, ModeIsExactlyTheOneAsked) {
  TempDir dir;
  std::string target = dir / "shared.txt";
  ::mode_t old_mask = ::umask(077);
  auto st = durable_write(target, "x", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(stat(target)->mode, 0644u);
}

TEST(DurableWrite, MissingFolderNamesThePath) {
  TempDir dir;
  auto st = durable_write(dir / "absent/state.json", "x");
  ASSERT_FALSE(st);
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
  std::string staged = calls[0].path;
  EXPECT_THAT(staged, StartsWith(dir / ".state.json.tmp-"));
  EXPECT_EQ(calls[0], (Call{Op::write, staged, ""}));
  EXPECT_EQ(calls[1], (Call{Op::fsync, staged, ""}));
  EXPECT_EQ(calls[2], (Call{Op::rename, staged, target}));
  EXPECT_EQ(calls[3], (Call{Op::fsync, dir.path(), ""}));
  // The read-back comes after the file's fsync and before the rename.
  auto all = faults.calls();
  auto at = [&](Call c) { return std::find(all.begin(), all.end(), c) - all.begin(); };
  auto read_back = at(Call{Op::read_all, staged, ""});
  EXPECT_GT(read_back, at(calls[1]));
  EXPECT_LT(read_back, at(calls[2]));
}

TEST(AtomicReplace, RenamesWithoutAnySync) {
  TempDir dir;
  std::string target = dir / "cache.json";
  ASSERT_TRUE(atomic_replace(target, kOld));
  FaultFs faults;
  ScopedFs scoped(faults);
  ASSERT_TRUE(atomic_replace(target, kNew));
  EXPECT_TRUE(faults.calls_of({Op::fsync, Op::read_all}).empty());
  EXPECT_EQ(faults.calls_of({Op::rename}).size(), 1u);
  EXPECT_EQ(slurp(target), kNew);
  EXPECT_THAT(*list_dir(dir.path()), ElementsAre("cache.json"));
}

// Crash safety by crashing: the child stops dead at a step; the target must hold exactly the old
// bytes (before the rename) or exactly the new ones (after it).
struct CrashCase {
  const char* failpoint;
  bool holds_new;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.failpoint; }

class DurableWriteCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(DurableWriteCrash, TargetHoldsOldOrNewNeverAMix) {
  if (!failpoint::enabled) GTEST_SKIP() << "failpoints are not compiled in";
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  int status = run_child([&] {
    failpoint::arm(GetParam().failpoint, 86);
    (void)durable_write(target, kNew);
    ::_exit(0);  // the failpoint was never reached
  });
  ASSERT_EQ(exit_code(status), 86);
  EXPECT_EQ(slurp(target), GetParam().holds_new ? kNew : kOld);
  // A staged file left by the crash does not get in the way of the next write.
  ASSERT_TRUE(durable_write(target, "after"));
  EXPECT_EQ(slurp(target), "after");
  auto names = list_dir(dir.path());
  ASSERT_TRUE(names);
  for (const auto& name : *names)
    if (name != "state.json") {
      EXPECT_THAT(name, StartsWith(".state.json.tmp-"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, DurableWriteCrash,
    ::testing::Values(CrashCase{"fs.durable_write.after_create", false},
                      CrashCase{"fs.durable_write.after_write", false},
                      CrashCase{"fs.durable_write.after_fsync", false},
                      CrashCase{"fs.durable_write.after_verify", false},
                      CrashCase{"fs.durable_write.after_rename", true}),
    [](const auto& info) {
      std::string name = info.param.failpoint;
      return name.substr(name.rfind('.') + 1);
    });

// A failure at any step before the rename leaves the target as it was and no staged file.
struct StepFault {
  const char* name;
  Op op;
  const char* path_contains;
  Mode mode;
};

void PrintTo(const StepFault& f, std::ostream* os) { *os << f.name; }

class DurableWriteFault : public ::testing::TestWithParam<StepFault> {};

TEST_P(DurableWriteFault, TargetUnchangedAndNothingLeftBehind) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  FaultFs faults;
  faults.fail_nth(GetParam().op, 1, EIO, GetParam().path_contains);
  {
    ScopedFs scoped(faults);
    auto st = durable_write(target, kNew, GetParam().mode);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), HasSubstr(dir.path()));
    EXPECT_THAT(st.error(), HasSubstr(": Input/output error"));
  }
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

// Bytes that change on their way back from the disk.
class FlippingReads : public FaultFs {
 public:
  Result<std::string> read_all(const std::string& path) override {
    auto bytes = FaultFs::read_all(path);
    if (bytes && !bytes->empty()) bytes->back() ^= 1;
    return bytes;
  }
};

TEST(DurableWrite, ReadBackMismatchIsAnErrorAndKeepsTheOldBytes) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  FlippingReads faults;
  {
    ScopedFs scoped(faults);
    auto st = durable_write(target, kNew);
    ASSERT_FALSE(st);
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
    EXPECT_EQ(st.error(), dir.path() + ": Input/output error");
  }
  EXPECT_EQ(slurp(target), kNew);
}

TEST(FaultFs, CrashAtEndsTheProcessBeforeTheCall) {
  TempDir dir;
  std::string target = dir / "state.json";
  ASSERT_TRUE(durable_write(target, kOld));
  int status = run_child([&] {
    FaultFs faults;
    ScopedFs scoped(faults);
    faults.crash_at(Op::rename, 1, 77, "state.json");
    (void)durable_write(target, kNew);
  });
  EXPECT_EQ(exit_code(status), 77);
  EXPECT_EQ(slurp(target), kOld);
}

TEST(FaultFs, RulesCountOnlyMatchingCallsAndFailedCallsAreRecorded) {
  TempDir dir;
  std::string a = dir / "alpha", b = dir / "beta", x = dir / "gamma";
  FaultFs faults;
  faults.fail_nth(Op::stat, 2, EACCES, "/beta");
  faults.fail_from(Op::unlink, 2, EPERM);
  ScopedFs scoped(faults);
  EXPECT_TRUE(stat(a));
  EXPECT_TRUE(stat(b));  // the first call matching "/beta"
  EXPECT_TRUE(stat(a));
  EXPECT_EQ(stat(b).error(), b + ": Permission denied");
  EXPECT_TRUE(stat(b));  // once only
  EXPECT_EQ(unlink(x).error(), x + ": No such file or directory");
  EXPECT_EQ(unlink(x).error(), x + ": Operation not permitted");
  EXPECT_EQ(unlink(x).error(), x + ": Operation not permitted");
  EXPECT_EQ(faults.calls().size(), 8u);
  EXPECT_EQ(faults.calls()[3], (Call{Op::stat, b, ""}));
}

TEST(ScopedFs, NestsAndRestores) {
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
  auto again = create_exclusive(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), path + ": File exists");
  EXPECT_EQ(slurp(path), "first");
}

TEST(CreateExclusive, FailedWriteRemovesTheNewFile) {
  TempDir dir;
  std::string path = dir / "claim";
  FaultFs faults;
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
  faults.fail_nth(Op::read_all, 1, EACCES);
  ScopedFs scoped(faults);
  auto unreadable = read_if_exists(path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), path + ": Permission denied");
}

TEST(Exists, ReportsFailureInsteadOfAbsence) {
  TempDir dir;
  ASSERT_TRUE(durable_write(dir / "file", "x"));
  ASSERT_TRUE(current().symlink(dir / "nowhere", dir / "dangling"));
  EXPECT_EQ(exists(dir / "file"), true);
  EXPECT_EQ(exists(dir / "missing"), false);
  EXPECT_EQ(exists(dir / "dangling"), false);
  EXPECT_EQ(exists(dir.path()), true);

  FaultFs faults;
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

TEST(Fs, DescriptorCallsAndStatRecord) {
  TempDir dir;
  std::string path = dir / "data.bin";
  Fs& fs = current();
  File file = *fs.open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fs.write_all(file, "0123456789"));
  char buf[4];
  EXPECT_EQ(*fs.pread(file, buf, 6), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "6789");
  ASSERT_TRUE(fs.truncate(file, 3));
  EXPECT_EQ(fs.fstat(file)->size, 3u);
  EXPECT_EQ(*fs.pread(file, buf, 0), 3u);
  ASSERT_TRUE(file.close());
  EXPECT_FALSE(file.is_open());

  ASSERT_TRUE(hard_link(path, dir / "alias"));
  Stat a = *stat(path), b = *stat(dir / "alias");
  EXPECT_TRUE(a.exists);
  EXPECT_EQ(a.kind, Kind::file);
  EXPECT_EQ(a.ino, b.ino);
  EXPECT_EQ(a.dev, b.dev);
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_GT(a.mtime_ns, 0);

  ASSERT_TRUE(fs.symlink("data.bin", dir / "link"));
  EXPECT_EQ(lstat(dir / "link")->kind, Kind::symlink);
  EXPECT_EQ(stat(dir / "link")->kind, Kind::file);
  EXPECT_EQ(*fs.readlink(dir / "link"), "data.bin");
  EXPECT_EQ(stat(dir / "missing")->kind, Kind::missing);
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
  ASSERT_TRUE(durable_write(dir / "a/file", "x"));
  auto st = make_dirs(dir / "a/file/d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), dir / "a/file" + ": Not a directory");
}

TEST(RemoveAll, RemovesTheTreeButNeverFollowsSymlinks) {
  TempDir dir;
  ASSERT_TRUE(make_dirs(dir / "outside"));
  ASSERT_TRUE(durable_write(dir / "outside/keep", "keep"));
  ASSERT_TRUE(make_dirs(dir / "tree/sub/deeper"));
  ASSERT_TRUE(durable_write(dir / "tree/sub/deeper/f", "x"));
  ASSERT_TRUE(durable_write(dir / "tree/g", "y"));
  ASSERT_TRUE(current().symlink(dir / "outside", dir / "tree/sub/link"));
  ASSERT_TRUE(remove_all(dir / "tree"));
  EXPECT_EQ(exists(dir / "tree"), false);
  EXPECT_EQ(slurp(dir / "outside/keep"), "keep");
  EXPECT_TRUE(remove_all(dir / "tree"));  // already gone
  ASSERT_TRUE(current().symlink(dir / "outside", dir / "top-link"));
  ASSERT_TRUE(remove_all(dir / "top-link"));
  EXPECT_EQ(slurp(dir / "outside/keep"), "keep");
}

TEST(ParentDir, Table) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"name", "."}, {"a/b", "a"}, {"/a/b/", "/a"}};
  for (auto c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

// ---- locks ----

TEST(FileLock, CreatesItsFolderAndFileOwnerOnly) {
  TempDir dir;
  std::string path = dir / "locks/sub/store.lock";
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
  for (auto c : cases) {
    auto held = FileLock::acquire(path, c.held_exclusive, false);
    ASSERT_TRUE(held && held->has_value());
    auto attempt = FileLock::acquire(path, c.try_exclusive, false);
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_EQ(attempt->has_value(), c.granted)
        << "held exclusive " << c.held_exclusive << ", try exclusive " << c.try_exclusive;
  }
  auto first = FileLock::acquire(path, true, false);
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE((*first)->release());
  EXPECT_FALSE((*first)->held());
  auto second = FileLock::acquire(path, true, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->has_value());
}

TEST(FileLock, ExcludesAnotherProcessAndWaitsForIt) {
  TempDir dir;
  std::string path = dir / "x.lock";
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);

  // The child holds the lock until told to let go.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = FileLock::acquire(path, true, false);
    if (!lock || !lock->has_value()) ::_exit(2);
    write_byte(to_parent[1], 'L');
    if (read_byte(to_child[0]) != 'Q') ::_exit(3);
    ::_exit(0);
  }
  ASSERT_EQ(read_byte(to_parent[0]), 'L');
  auto attempt = FileLock::acquire(path, false, false);
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_FALSE(attempt->has_value());
  write_byte(to_child[1], 'Q');
  EXPECT_EQ(exit_code(wait_child(holder)), 0);

  // Now the parent holds it and a child waits for it. The child is forked before the parent
  // takes the lock: a child forked later would inherit the locked descriptor and hold the lock
  // itself.
  pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    if (read_byte(to_child[0]) != 'S') ::_exit(3);
    auto lock = FileLock::acquire(path, true, true);
    if (!lock || !lock->has_value()) ::_exit(2);
    write_byte(to_parent[1], 'G');
    ::_exit(0);
  }
  auto held = FileLock::acquire(path, true, false);
  ASSERT_TRUE(held && held->has_value());
  write_byte(to_child[1], 'S');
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
  ASSERT_TRUE(durable_write(dir / "big", std::string(65, 'x')));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);

  struct Case {
    const char* name;
    bool follow;
    std::optional<std::string> bytes;  // nullopt: absent
    const char* error;                 // non-null: refused with this suffix
  };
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
  auto missing = read_kept(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "missing") + ": No such file or directory");
}

TEST(KeptFileReader, PlainReadsNeverWaitOnAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto got = read_file(dir / "fifo");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (dir / "fifo") + ": Not a regular file");
}

TEST(RenameNoReplace, RefusesAnExistingTargetAndLeavesBoth) {
  TempDir dir;
  ASSERT_TRUE(durable_write(dir / "a", "a"));
  ASSERT_TRUE(durable_write(dir / "b", "b"));
  auto st = rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("File exists"));
  EXPECT_EQ(*read_file(dir / "b"), "b");
  ASSERT_TRUE(rename_noreplace(dir / "a", dir / "c"));
  EXPECT_EQ(*read_file(dir / "c"), "a");
}

}  // namespace
}  // namespace corvanta::fs
