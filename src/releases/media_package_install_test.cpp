/*
 * Runs the installer on real files in temporary folders and checks paths, contents, link counts
 * and exact error sentences. Faults and free-space figures come from a file-system object that
 * fs::ScopedFs makes current for the length of a block, so the code under test needs no hooks of
 * its own. The crash test repeats one install, stopping before a different change each time. The
 * last tests cover the package lock and the sweep of stale staging folders, using separate lock
 * states to play separate processes.
 */
#include "releases/media_package_install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "releases/media_package_lock.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package {
namespace {

namespace sfs = std::filesystem;

std::string sha(std::string_view bytes) {
  hash::Sha256 h;
  h.update(bytes);
  return h.hex();
}

// A free-space figure of the test's choosing, the rest of the disk as it is.
class FakeSpace : public fs::FaultFs {
 public:
  explicit FakeSpace(std::uint64_t blocks, std::uint64_t block_size = 1024) : blocks_(blocks), size_(block_size) {}
  Result<fs::SpaceStat> statvfs(const std::string& path) override {
    // The underlying call runs first, so a bad path or an injected fault still fails before the
    // chosen figure is returned.
    TRY(FaultFs::statvfs(path));
    probed.push_back(path);
    return fs::SpaceStat{.available_blocks = blocks_, .block_size = size_};
  }
  // Paths in the order they were measured; the last is the folder check_space settled on.
  std::vector<std::string> probed;

 private:
  // Their product is the free space in bytes: 60 blocks of 1024 give 61440.
  std::uint64_t blocks_, size_;
};

// Members are built in order, so dir must stay above the two paths derived from it.
struct Fixture : ::testing::Test {
  testing::TempDir dir{"install"};
  std::string stage = dir / "stage";
  std::string root = dir / "media";
  void SetUp() override {
    sfs::create_directories(stage);
    sfs::create_directories(root);
  }
  // Writes the staged file and returns an entry whose hash and size match it, with no references.
  Entry staged(const std::string& relative, const std::string& bytes) {
    testing::put(paths_join(stage, relative), bytes);
    return Entry{relative, sha(bytes), bytes.size(), {}};
  }
  static std::string paths_join(const std::string& a, const std::string& b) { return a + "/" + b; }
};

using InstallAt = Fixture;

// The second call finds the first one's file by size and hash, and reports it as reused.
TEST_F(InstallAt, CreatesFoldersThenReusesTheSameFile) {
  const Entry e = staged("x.mp3", "one");
  auto first = install_at(stage, root, e, "Shared/Audio/x.mp3");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, root + "/Shared/Audio/x.mp3");
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(testing::read_all(first->path), "one");
  // A hard link: no copy was made.
  EXPECT_EQ(sfs::hard_link_count(first->path), 2u);
  auto again = install_at(stage, root, e, "Shared/Audio/x.mp3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, first->path);
  EXPECT_TRUE(again->reused);
}

TEST_F(InstallAt, DifferentContentGoesToAlternateCopiesAndAnIdenticalCopyThereIsReused) {
  // "old" and "new" are both three bytes long, so the hash has to tell them apart, while "older"
  // in folder 2 is ruled out by size. The first free place is therefore folder 3.
  testing::put(root + "/Shared/Audio/x.mp3", "old");
  testing::put(root + "/Shared/Audio/Alternate Copies/2/x.mp3", "older");
  const Entry e = staged("x.mp3", "new");
  auto placed = install_at(stage, root, e, "Shared/Audio/x.mp3");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->path, root + "/Shared/Audio/Alternate Copies/3/x.mp3");
  EXPECT_FALSE(placed->reused);
  EXPECT_EQ(testing::read_all(root + "/Shared/Audio/x.mp3"), "old");
  // The repeat passes the same two occupants and stops at folder 3, so installing twice adds no
  // further copy.
  auto again = install_at(stage, root, e, "Shared/Audio/x.mp3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, placed->path);
  EXPECT_TRUE(again->reused);
}

// Asks before and after the install, so both answers are covered: nothing found, and the place
// install_at chose.
TEST_F(InstallAt, FindInstalledFollowsTheSameChainWithoutWriting) {
  testing::put(root + "/Shared/x.mp3", "old");
  const Entry e = staged("x.mp3", "new");
  auto before = find_installed(root, e, "Shared/x.mp3");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, std::nullopt);  // the chain reaches a free place first
  // Looking must not create the folder for alternate copies.
  EXPECT_FALSE(sfs::exists(root + "/Shared/Alternate Copies"));
  auto placed = install_at(stage, root, e, "Shared/x.mp3");
  ASSERT_TRUE(placed) << placed.error();
  auto found = find_installed(root, e, "Shared/x.mp3");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, placed->path);
  EXPECT_EQ(*found, root + "/Shared/Alternate Copies/2/x.mp3");
  // A name too long for one folder entry is found where install_at put it.
  const std::string long_name = std::string(300, 'n') + ".mp3";
  const Entry l = staged("l.mp3", "long");
  auto long_placed = install_at(stage, root, l, "Shared/" + long_name);
  ASSERT_TRUE(long_placed) << long_placed.error();
  EXPECT_EQ(long_placed->path, root + "/Shared/" + std::string(251, 'n') + ".mp3");
  auto long_found = find_installed(root, l, "Shared/" + long_name);
  // The outer value is the result of the call, the inner one whether a file was found.
  ASSERT_TRUE(long_found && *long_found);
  EXPECT_EQ(**long_found, long_placed->path);
}

TEST_F(InstallAt, AnOccupantOfAnotherSizeIsPassedOverWithoutHashing) {
  testing::put(root + "/a.bin", std::string(100000, 'o'));
  const Entry e = staged("a.bin", "tiny");
  // No fault is set here; the object serves only to record the calls made.
  fs::FaultFs watch;
  fs::ScopedFs scoped(watch);
  auto placed = install_at(stage, root, e, "a.bin");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->path, root + "/Alternate Copies/2/a.bin");
  // Hashing the occupant would mean opening it, so no open of its path shows that 100000 against 4
  // bytes was settled by size.
  for (const auto& call : watch.calls_of({fs::Op::open})) EXPECT_NE(call.path, root + "/a.bin");
}

TEST_F(InstallAt, AnEmptyOccupantIsNeverIdentical) {
  testing::put(root + "/e.txt", "");
  const Entry e = staged("e.txt", "e");
  auto placed = install_at(stage, root, e, "e.txt");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->path, root + "/Alternate Copies/2/e.txt");
}

// Covers a link among the parent folders, a link as the last component and paths refused by their
// text alone.
TEST_F(InstallAt, LinksAndUnsafePathsAreRefused) {
  const Entry e = staged("x.mp3", "one");
  sfs::create_directories(root + "/Real");
  sfs::create_directory_symlink(root + "/Real", root + "/Linked");  // points back inside
  sfs::create_directory_symlink(dir.path(), root + "/Out");
  // Its target is written on the next line, so the link is not dangling: stat sees a file there
  // and the lstat after it makes the refusal.
  sfs::create_symlink(root + "/Real/t.mp3", root + "/Real/l.mp3");
  testing::put(root + "/Real/t.mp3", "different");
  struct Case {
    std::string destination;
    std::string error;
  };
  // The "Linked" cases lead back inside the media folder and are refused all the same, since the
  // rule looks at the link and not at where it goes. "Linked/deeper" shows that the walk carries
  // on past a folder that does not exist.
  const std::vector<Case> cases = {
      {"Linked/x.mp3", "Linked package destination refused"},
      {"Linked/deeper/x.mp3", "Linked package destination refused"},
      {"Out/x.mp3", "Linked package destination refused"},
      {"Real/l.mp3", "Linked package destination refused"},
      {"../x.mp3", "Unsafe portable path: ../x.mp3"},
      {"/etc/x.mp3", "Unsafe portable path: /etc/x.mp3"},
      {"a\\b.mp3", "Unsafe portable path: a\\b.mp3"},
  };
  for (const auto& c : cases) {
    auto r = install_at(stage, root, e, c.destination);
    ASSERT_FALSE(r) << c.destination;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(sfs::exists(dir.path() + "/x.mp3"));
  // Creating "Linked/deeper" would have made this folder through the link, so the refusal has to
  // come before any folder is created.
  EXPECT_FALSE(sfs::exists(root + "/Real/deeper"));
  // The entry's own path is checked as well, even when the destination is fine.
  Entry unsafe = e;
  unsafe.relative_path = "a//b";
  auto r = install_at(stage, root, unsafe, "ok.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsafe portable path: a//b");
}

// The walk up stops at the root as it was passed in, and both sides of the containment check are
// resolved, so the link does no harm.
TEST_F(InstallAt, AMediaFolderThatIsALinkIsAccepted) {
  const std::string via = dir / "via";
  sfs::create_directory_symlink(root, via);
  const Entry e = staged("x.mp3", "one");
  auto placed = install_at(stage, via, e, "Sub/x.mp3");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(sfs::exists(root + "/Sub/x.mp3"));
}

// stat finds nothing behind the link, so install_at treats the place as free. The hard link then
// fails because the name is taken, and install_new's lstat turns that into the "File exists"
// answer.
TEST_F(InstallAt, ADanglingLinkCountsAsFreeAndTheExclusiveCreateRefusesIt) {
  sfs::create_symlink(dir / "nowhere", root + "/d.mp3");
  const Entry e = staged("d.mp3", "dd");
  auto r = install_at(stage, root, e, "d.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), root + "/d.mp3: File exists");
  // Nothing was written through the link to the place it names.
  EXPECT_FALSE(sfs::exists(dir / "nowhere"));
}

using InstallNew = Fixture;

// Each block makes the first hard link fail as if the stage were on another volume, which forces
// the copy.
TEST_F(InstallNew, CopiesWhenLinkingFailsAndLeavesNothingWhenTheCopyFails) {
  const Entry e = staged("c.bin", std::string(200000, 'c'));
  const std::string source = stage + "/c.bin";
  {
    FakeSpace space(1000000);
    space.fail_nth(fs::Op::link, 1, EXDEV);
    fs::ScopedFs scoped(space);
    ASSERT_TRUE(install_new(source, root + "/c.bin"));
  }
  EXPECT_EQ(testing::read_all(root + "/c.bin"), std::string(200000, 'c'));
  // One link only: the file is a real copy and shares no data with the stage.
  EXPECT_EQ(sfs::hard_link_count(root + "/c.bin"), 1u);
  {
    // A destination name of 254 bytes: its hidden copy's name is shortened to fit, not refused.
    const std::string name = std::string(250, 'n') + ".bin";
    FakeSpace space(1000000);
    space.fail_nth(fs::Op::link, 1, EXDEV);
    fs::ScopedFs scoped(space);
    auto r = install_new(source, root + "/" + name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::read_all(root + "/" + name), std::string(200000, 'c'));
    // Removed so that the folder listing further down should hold nothing but c.bin.
    ASSERT_TRUE(sfs::remove(root + "/" + name));
  }
  {
    FakeSpace space(1000000);
    space.fail_nth(fs::Op::link, 1, EXDEV);
    // The first write goes through and the second fails, so a hidden file already exists and has
    // to be cleaned up.
    space.fail_nth(fs::Op::write, 2, ENOSPC);
    fs::ScopedFs scoped(space);
    auto r = install_new(source, root + "/d.bin");
    ASSERT_FALSE(r);
    // The system's text, naming the hidden copy it was writing.
    EXPECT_TRUE(r.error().starts_with(root + "/.d.bin.")) << r.error();
    EXPECT_TRUE(r.error().ends_with(".part: No space left on device")) << r.error();
  }
  EXPECT_FALSE(sfs::exists(root + "/d.bin"));
  // The listing includes hidden names, so a forgotten ".part" file would appear in it.
  std::vector<std::string> left;
  for (const auto& entry : sfs::directory_iterator(root)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"c.bin"});
  {
    // 10 blocks of 1024 bytes are 10240, less than the 200000 needed, so the copy is refused
    // before its hidden file is opened.
    FakeSpace space(10);  // 10 KiB free
    space.fail_nth(fs::Op::link, 1, EXDEV);
    fs::ScopedFs scoped(space);
    auto r = install_new(source, root + "/e.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Portable show needs 200000 free bytes on " + root + ". Only 10240 are available.");
  }
  EXPECT_FALSE(sfs::exists(root + "/e.bin"));
}

// Counts the changes one install makes, then crashes before each in turn, once as a killed process
// and once as a power loss.
TEST_F(InstallNew, ACrashDuringTheCopyLeavesTheDestinationAbsentOrWhole) {
  const std::string bytes(300000, 'w');
  const Entry e = staged("w.bin", bytes);
  const std::string source = stage + "/w.bin", destination = root + "/w.bin";
  auto work = [&] {
    fs::current();
    // The cast relies on a FaultFs being current whenever this lambda runs.
    auto& faults = static_cast<fs::FaultFs&>(fs::current());
    faults.fail_from(fs::Op::link, 1, EXDEV);  // another volume: the copy path
    // An ordinary failure leaves with code 3, while the loop below asserts the exit code of an
    // injected crash.
    if (!install_new(source, destination)) std::_Exit(3);
  };
  // A missing destination is a valid outcome; one that exists must hold all the bytes.
  auto check = [&] {
    if (!sfs::exists(destination)) return;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 characters.
    EXPECT_TRUE(testing::read_all(destination) == bytes) << sfs::file_size(destination) << " bytes";
  };
  const int changes = testing::count_changes(work);
  // Guards the loop below, which would pass without testing anything if no changes were counted.
  ASSERT_GT(changes, 2);
  for (bool power_loss : {false, true}) {
    for (int n = 1; n <= changes; ++n) {
      SCOPED_TRACE("crash before change " + std::to_string(n) + (power_loss ? ", power loss" : ", killed"));
      // Clears the file left by the previous round, so that what check sees comes from this crash.
      sfs::remove(destination);
      auto run = testing::run_under_faults(
          [&](fs::FaultFs& faults) {
            faults.set_power_loss(power_loss);
            faults.crash_at_change(n);
          },
          work);
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == failpoint::kDefaultExitCode);
      check();
      // A later install still succeeds: no leftover blocks it.
      sfs::remove(destination);
      // Runs outside the injected faults, in a folder that may still hold hidden leftovers from
      // earlier crashes.
      auto again = install_new(source, destination);
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(testing::read_all(destination) == bytes);
    }
  }
}

// None of a, b and c exists, so the climb ends at the temporary folder. 60 blocks of 1024 are
// 61440 bytes: asking for exactly that passes and one more byte fails.
TEST(CheckSpace, MeasuresTheNearestExistingFolderAndTheBoundaryPasses) {
  testing::TempDir dir("space");
  FakeSpace space(60);
  fs::ScopedFs scoped(space);
  EXPECT_TRUE(check_space(dir / "a/b/c", 61440));
  ASSERT_FALSE(space.probed.empty());
  EXPECT_EQ(space.probed.back(), dir.path());
  auto r = check_space(dir / "a/b/c", 61441);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Portable show needs 61441 free bytes on " + dir.path() + ". Only 61440 are available.");
}

TEST(CheckSpace, StatvfsFailureAndOverflowHaveTheirSentences) {
  testing::TempDir dir("space");
  {
    fs::FaultFs faults;
    faults.fail_nth(fs::Op::statvfs, 1, EIO);
    fs::ScopedFs scoped(faults);
    auto r = check_space(dir.path(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not read available space on the destination disk.");
  }
  // 2^60 blocks of 2^20 bytes make 2^80, which overflows 64 bits; a wrapped product would have
  // been taken for a real figure.
  FakeSpace huge(std::uint64_t{1} << 60, 1 << 20);
  fs::ScopedFs scoped(huge);
  auto r = check_space(dir.path(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not determine destination disk space.");
}

TEST(DfOutput, TheAvailableColumnIsTheNumberBeforeThePercentage) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> bytes;
  };
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // Covers a carriage return, a device name with a space, plus signs and a last line without a
  // newline. 4294967296 is one more than a percentage may be, and 18014398509481983 is 2^54 - 1,
  // the last count whose product with 1024 fits 64 bits.
  const std::vector<Case> cases = {
      {header + "/dev/sda1 100 40 60 40% /\n", 61440},
      {header + "/dev/sda1 100 40 60 40% /\r\n", 61440},
      {header + "/dev/my disk 100 40 +60 +40% /Volumes/a b\n", 61440},
      {header + "/dev/x 100 40 60 40%", 61440},
      {header + "map auto_home 0 0 0 100% /System/Volumes/Data/home\n", 0},
      {header, std::nullopt},
      {"", std::nullopt},
      {header + "/dev/x 100 40 60 % /\n", std::nullopt},
      {header + "/dev/x 100 40 sixty 40% /\n", std::nullopt},
      {header + "/dev/x 100 40 60 4294967296% /\n", std::nullopt},
      {header + "/dev/x 1 2 18014398509481983 1% /\n", std::uint64_t{18014398509481983} * 1024},
      {header + "/dev/x 1 2 18014398509481984 1% /\n", std::nullopt},
      {header + "/dev/x 1 2 ++5 1% /\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = df_available_bytes(c.output);
    // Tests whether a value is expected, not whether it is nonzero: the "map auto_home" line must
    // succeed with 0 bytes.
    if (c.bytes) {
      ASSERT_TRUE(r) << c.output;
      EXPECT_EQ(*r, *c.bytes) << c.output;
    } else {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error(), "Could not determine destination disk space.");
    }
  }
}

TEST(PackageLock, IsOnlyTriedAndReleasedWithItsGuard) {
  {
    auto held = media::try_package_lock();
    ASSERT_TRUE(held);
    std::string second;
    // The second attempt comes from another thread while this one holds the lock. The join makes
    // it finish before the answer is read and before the guard goes.
    std::thread([&] {
      auto again = media::try_package_lock();
      second = again ? "granted" : again.error();
    }).join();
    EXPECT_EQ(second, "Another media package is already running");
  }
  // The block above has ended and its guard with it, so a new thread can now take the lock.
  std::string third;
  std::thread([&] { third = media::try_package_lock() ? "granted" : "refused"; }).join();
  EXPECT_EQ(third, "granted");
}

// Separates three answers of try_lock: an error when poisoned, a lock when free, and an empty
// success when another thread holds it.
TEST(PackageLock, APoisonedLockAnswersItsSentenceWhenTried) {
  Guarded<int> guarded;
  guarded.poison();
  auto tried = guarded.try_lock("Another media package is already running");
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), "Another media package is already running");
  Guarded<int> free;
  auto held = free.try_lock("x");
  // Both layers matter: the call succeeded, and it returned a lock.
  ASSERT_TRUE(held && *held);
  std::thread([&] {
    auto busy = free.try_lock("x");
    EXPECT_TRUE(busy && !*busy);  // held elsewhere: no lock, no error
  }).join();
}

TEST(PackageLock, SweepRemovesOnlyStaleStagingFoldersOnceWithoutFollowingLinks) {
  testing::TempDir dir("sweep");
  const std::string root = dir / "media";
  const std::string outside = dir / "outside";
  testing::put(outside + "/keep.txt", "keep");
  // One folder for each name prefix, with a nested file so that removal has to go below the top
  // level.
  for (auto name : {".portable-stage-1", ".relpack-extra-1", ".portable-bundled-1", ".relpack-stage-1"})
    testing::put(root + "/" + name + "/sub/f", "x");
  testing::put(root + "/Show Media/.portable-stage-deep/f", "x");  // not directly in the folder
  // A plain file whose name ends where the unique part would begin; the sweep has to leave it
  // alone.
  testing::put(root + "/.portable-stage-", "no uuid part");
  testing::put(root + "/Music/a.mp3", "keep");
  // The name matches but it is a link: the sweep may remove the link and must not touch the folder
  // behind it.
  sfs::create_directory_symlink(outside, root + "/.relpack-stage-link");

  // The swept flag lives in the lock state, so a fresh state stands in for a process that has not
  // swept yet.
  Guarded<media::PackageLockState> owner;
  {
    // Everything here was made by this very process: nothing is stale.
    auto lock = owner.lock_anyway();
    media::sweep_staging(lock, root);
    // The flag is set even though nothing was stale, so this state is done with sweeping.
    EXPECT_TRUE(lock->swept);
    EXPECT_TRUE(sfs::exists(root + "/.portable-stage-1/sub/f"));
  }
  Guarded<media::PackageLockState> later;
  {
    // As a later process sees them.
    auto lock = later.lock_anyway();
    // One hour after this process began, in nanoseconds; measured against that start, every folder
    // made above is old enough to be stale.
    const std::int64_t later_start = media::process_start_ns() + std::int64_t{3600} * 1'000'000'000;
    media::sweep_staging(lock, root, later_start);
    for (auto name : {".portable-stage-1", ".relpack-extra-1", ".portable-bundled-1", ".relpack-stage-1"})
      EXPECT_FALSE(sfs::exists(root + "/" + name)) << name;
    std::error_code ec;
    EXPECT_FALSE(sfs::is_symlink(root + "/.relpack-stage-link", ec));
    EXPECT_EQ(testing::read_all(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(sfs::exists(root + "/Show Media/.portable-stage-deep/f"));
    EXPECT_TRUE(sfs::exists(root + "/.portable-stage-"));
    EXPECT_TRUE(sfs::exists(root + "/Music/a.mp3"));
    // Once per process: a second sweep does nothing.
    testing::put(root + "/.portable-stage-2/f", "x");
    // The new folder is older than later_start too, so only the flag set by the first sweep keeps
    // it in place.
    media::sweep_staging(lock, root, later_start);
    EXPECT_TRUE(sfs::exists(root + "/.portable-stage-2/f"));
  }
}

}  // namespace
}  // namespace corvanta::media_package
