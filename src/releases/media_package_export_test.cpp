// Writing package ZIPs onto a chosen path: what the archive holds when read back by libzip and by
// our own extraction, and what a failure leaves (nothing at the target, no ".part").

#include "releases/media_package_export.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "releases/media_package_extract.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package {
namespace {

namespace fsys = std::filesystem;
using corvanta::testing::put;
using corvanta::testing::read_all;

// Sorted because directory_iterator gives no fixed order, so callers can compare with a literal
// list.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The members as libzip reads them, in order, with their bytes.
std::vector<std::pair<std::string, std::string>> members(const std::string& zip_path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks and refuse the archive on a
  // mismatch. A failed open is reported with EXPECT, as ASSERT cannot be used in a function that
  // returns a value; the empty list then goes back to the caller.
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << "libzip error " << error;
  std::vector<std::pair<std::string, std::string>> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.emplace_back(st.name, bytes);
  }
  zip_close(z);
  return out;
}

// Sources and target lie in separate folders, so a listing of the target's folder shows just what
// an export left there.
class PackageExport : public ::testing::Test {
 protected:
  void SetUp() override {
    put(src_ + "/a.mp3", "first file");
    put(src_ + "/b.mp4", "second, longer file");
  }
  // The second source has a space and a two-byte UTF-8 letter in its package path, which differs
  // from its local name, and two references whose order must survive.
  std::vector<Source> sources() const {
    return {{src_ + "/a.mp3", "Shared/Audio/a.mp3", {"https://cdn.example/a.mp3"}},
            {src_ + "/b.mp4", "Video/b \xC3\xA9.mp4", {"/assets/b.mp4", "https://cdn.example/b.mp4"}}};
  }
  // Nothing at the target, nothing but the sources' folder beside it.
  void expect_nothing_left() const {
    EXPECT_FALSE(fsys::exists(target_));
    EXPECT_EQ(names_in(out_), std::vector<std::string>{}) << "no .part left";
  }

  // Declaration order matters: the paths below are built from dir_, so it must come first. The
  // comma expression for out_ creates the folder, then yields its path.
  corvanta::testing::TempDir dir_{"export"};
  std::string src_ = dir_.path() + "/src";
  std::string out_ = (fsys::create_directories(dir_.path() + "/out"), dir_.path() + "/out");
  std::string target_ = out_ + "/Show.zip";
};

TEST_F(PackageExport, TheArchiveHoldsTheFilesThenTheInventory) {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> events;
  const Json setup{{"rounds", 2}};
  auto manifest = export_with_setup(target_, sources(), {"gone.mp3: local file missing"}, setup,
                                    [&](std::string_view s, std::uint64_t d, std::uint64_t t, std::string_view l) {
                                      events.emplace_back(s, d, t, l);
                                    });
  ASSERT_TRUE(manifest) << manifest.error();
  // The number done counts the files before the current one, so the last event is 1 of 2, never 2
  // of 2, and the inventory member reports nothing.
  EXPECT_EQ(events, (decltype(events){{"Creating ZIP", 0, 2, "Shared/Audio/a.mp3"},
                                      {"Creating ZIP", 1, 2, "Video/b \xC3\xA9.mp4"}}));
  const auto got = members(target_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"Corvanta/Shared/Audio/a.mp3", "first file"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Corvanta/Video/b \xC3\xA9.mp4", "second, longer file"}));
  EXPECT_EQ(got[2].first, "Corvanta/media-package.json");
  // The inventory is compared as exact text, so key order and compact spacing count too. The sizes
  // are the lengths of the fixture's contents: "first file" is 10 bytes, "second, longer file" is
  // 19.
  const std::string want =
      R"({"format":"corvanta-media/1","files":[{"relativePath":"Shared/Audio/a.mp3","sha256":")" +
      hash::sha256_hex("first file") +
      R"(","bytes":10,"references":["https://cdn.example/a.mp3"]},{"relativePath":"Video/b é.mp4","sha256":")" +
      hash::sha256_hex("second, longer file") +
      R"(","bytes":19,"references":["/assets/b.mp4","https://cdn.example/b.mp4"]}],"missing":["gone.mp3: local file missing"],"showSetup":{"rounds":2}})";
  EXPECT_EQ(got[2].second, want);
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Show.zip"}) << "the .part is gone";
  // The .part is opened with mode 0666, so this relies on the process umask clearing the write bit
  // for others.
  EXPECT_EQ(fsys::status(target_).permissions() & fsys::perms::others_write, fsys::perms::none);

  // Our own reader takes it and finds the same inventory.
  auto back = extract(target_, dir_.path() + "/stage");
  ASSERT_TRUE(back) << back.error();
  // Entry's defaulted equality covers path, digest, size and references alike.
  EXPECT_EQ(back->files, manifest->files);
  EXPECT_EQ(read_all(dir_.path() + "/stage/Video/b \xC3\xA9.mp4"), "second, longer file");

  // Without a setup the key is left out; an empty list is one member.
  const std::string empty = out_ + "/Empty.zip";
  // An empty Progress is allowed: write_archive tests it before calling.
  ASSERT_TRUE(export_with_setup(empty, {}, {}, std::nullopt, {}));
  const auto only = members(empty);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].second, R"({"format":"corvanta-media/1","files":[],"missing":[]})");
}

TEST_F(PackageExport, TheTemporaryNameSitsBesideTheTarget) {
  EXPECT_EQ(part_path("/x/Show.zip", "U"), "/x/Show.U.part");
  EXPECT_EQ(part_path("/x/Show", "U"), "/x/Show.U.part");
  // Only the last extension is dropped, so "a.b.zip" keeps "a.b" as its stem.
  EXPECT_EQ(part_path("/x/a.b.zip", "U"), "/x/a.b.U.part");
}

TEST_F(PackageExport, RefusalsLeaveNothing) {
  // An occupied target is refused before the .part is opened. It is removed afterwards so that the
  // later cases reach the archive itself.
  put(target_, "an older package");
  EXPECT_EQ(export_with_setup(target_, sources(), {}, std::nullopt, {}).error(),
            "Choose a new ZIP filename; existing packages are kept.");
  EXPECT_EQ(read_all(target_), "an older package");
  fsys::remove(target_);

  auto twins = sources();
  // Lower-cased, both paths become "shared/audio/a.mp3". The clash is found at the second source,
  // when the first is already in the .part, so this also covers removal of a half-written archive.
  twins[1].relative_path = "shared/AUDIO/A.mp3";
  EXPECT_EQ(export_with_setup(target_, twins, {}, std::nullopt, {}).error(), "Two package files have the same portable path");
  expect_nothing_left();

  auto unsafe = sources();
  unsafe[0].relative_path = "../a.mp3";
  EXPECT_EQ(export_with_setup(target_, unsafe, {}, std::nullopt, {}).error(), "Unsafe portable path: ../a.mp3");
  expect_nothing_left();

  put(src_ + "/empty.mp3", "");
  auto empty = sources();
  // The first reading refuses the empty file, and its message comes through unchanged; only a
  // failure during the copy is reworded as changed media.
  empty[0].path = src_ + "/empty.mp3";
  EXPECT_EQ(export_with_setup(target_, empty, {}, std::nullopt, {}).error(), "File is empty or changed during transfer");
  expect_nothing_left();

  // The string alone fills the limit, so its two quotes already push the inventory over it. The
  // refusal comes after both sources have been copied, because the inventory is written last.
  const Json huge(std::string(kInventoryLimit, 'x'));
  EXPECT_EQ(export_with_setup(target_, sources(), {}, huge, {}).error(),
            "The show setup and file list exceed the 16 MB inventory limit.");
  expect_nothing_left();
}

// Rewrites a source, same length and the same modification time, when it is opened for copying:
// only the second hash can tell.
class SwapOnSecondOpen : public fs::FaultFs {
 public:
  explicit SwapOnSecondOpen(std::string path) : path_(std::move(path)) {}
  Result<fs::File> open(const std::string& path, int flags, fs::Mode mode) override {
    // The first open is the digest, the second is the copy. The digest of b.mp4 runs on its own
    // thread, but that thread is joined before the copy opens the file, so the counter needs no
    // lock.
    if (path == path_ && ++opens_ == 2) {
      struct stat before{};
      ::stat(path.c_str(), &before);
      std::string bytes = corvanta::testing::read_all(path);
      // Flipping the lowest bit turns "s" into "r" and leaves the length alone, so the size checks
      // still pass.
      bytes[0] ^= 1;
      corvanta::testing::put(path, bytes);
      // Writing the bytes moved the modification time; without putting it back, the time
      // comparison could refuse the file and the hash would go untested.
      struct timespec times[2] = {before.st_atim, before.st_mtim};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    return FaultFs::open(path, flags, mode);
  }

 private:
  std::string path_;
  int opens_ = 0;
};

TEST_F(PackageExport, ASourceChangedBetweenTheHashesStopsTheExport) {
  // The second source is the one swapped, so the failure arrives with one complete member already
  // in the .part.
  SwapOnSecondOpen swap(src_ + "/b.mp4");
  fs::ScopedFs scoped(swap);
  EXPECT_EQ(export_with_setup(target_, sources(), {}, std::nullopt, {}).error(),
            "Media changed while creating ZIP; retry after copying finishes");
  expect_nothing_left();
}

TEST_F(PackageExport, AFullDiskAtAnyWriteLeavesNothing) {
  // Count the writes of one export, then fill the disk at each of them in turn.
  int writes = 0;
  {
    fs::FaultFs counting;
    fs::ScopedFs scoped(counting);
    // The arguments must match those of the loop below, or the counted writes would not line up
    // with the ones made to fail.
    ASSERT_TRUE(export_with_setup(target_, sources(), {}, Json{{"s", 1}}, {}));
    writes = static_cast<int>(counting.calls_of({fs::Op::write}).size());
    // A target left here would make each later export stop at the existing-file check, before any
    // write.
    fsys::remove(target_);
  }
  // With no writes counted, the loop would run zero times and prove nothing.
  ASSERT_GE(writes, 1);
  for (int n = 1; n <= writes; ++n) {
    // A new instance each round starts the count again, so n refers to this export's own writes.
    fs::FaultFs full;
    full.fail_nth(fs::Op::write, n, ENOSPC);
    fs::ScopedFs scoped(full);
    auto r = export_with_setup(target_, sources(), {}, Json{{"s", 1}}, {});
    ASSERT_FALSE(r) << "write " << n;
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    expect_nothing_left();
  }
  fs::FaultFs failing_sync;
  // The first sync is that of the finished .part, before the move, so a failure there must keep
  // the target from appearing.
  failing_sync.fail_nth(fs::Op::fsync, 1, EIO);
  fs::ScopedFs scoped(failing_sync);
  EXPECT_FALSE(export_with_setup(target_, sources(), {}, std::nullopt, {}));
  expect_nothing_left();
}

TEST_F(PackageExport, WithoutHardLinksTheFinishedFileIsRenamedInNotCopied) {
  fs::FaultFs no_links;
  no_links.fail_from(fs::Op::link, 1, EPERM);  // what exFAT and FAT answer
  fs::ScopedFs scoped(no_links);
  ASSERT_TRUE(export_with_setup(target_, sources(), {}, std::nullopt, {}));
  const auto moves = no_links.calls_of({fs::Op::link, fs::Op::rename_noreplace});
  // The refused link is recorded as well, so the rename is the second entry.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].op, fs::Op::rename_noreplace);
  EXPECT_TRUE(moves[1].path.ends_with(".part"));
  EXPECT_EQ(moves[1].path2, target_);
  // No second copy: the only file written is the .part.
  for (const auto& call : no_links.calls_of({fs::Op::write})) EXPECT_EQ(call.path, moves[1].path);
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Show.zip"});
  EXPECT_EQ(members(target_).size(), 3u);

  // Neither links nor the no-replace rename: the checked copy still lands the file.
  fsys::remove(target_);
  fs::FaultFs neither;
  neither.fail_from(fs::Op::link, 1, EPERM);
  neither.fail_nth(fs::Op::rename_noreplace, 1, EINVAL);  // ours; install_new's own goes through
  fs::ScopedFs inner(neither);
  ASSERT_TRUE(export_with_setup(target_, sources(), {}, std::nullopt, {}));
  // The copy leaves the .part behind as a separate file, so this also checks that it is removed
  // afterwards.
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Show.zip"});
  EXPECT_EQ(members(target_).size(), 3u);
}

}  // namespace
}  // namespace corvanta::media_package
