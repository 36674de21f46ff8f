// Repair installs through the file seam: an unreadable destination moved aside and kept, a source
// appended to while it is copied, a file that appears at the destination meanwhile, a file system
// without hard links, and the privileged mode bits of a copied file.

#include "music/music_repair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "music/music_scan.hpp"
#include "platform/fs_fault.hpp"
#include "tests/support/growing_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::music_library {
namespace {

using testing::put;
using testing::read_all;
namespace fsys = std::filesystem;

// Indexes a real Song.mp3 through refresh, so the stored track has a true fingerprint and size;
// the tests then damage or remove that file. The copy to pick lies outside the root, where the
// scan does not find it.
class RepairInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Repair resolves the root, so the paths in its messages match only a canonical base.
    base_ = fsys::canonical(dir_.path()).string();
    root_ = base_ + "/Music";
    put(root_ + "/Song.mp3", "original song");
    put(base_ + "/copies/Song.mp3", "original song");
    Library lib;
    lib.id = "L";
    lib.root = root_;
    ASSERT_TRUE(refresh(lib).has_value());
    ASSERT_EQ(lib.tracks.size(), 1u);
    ASSERT_TRUE(write_file(list(), {lib}).has_value());
  }
  std::string list() const { return base_ + "/libraries.json"; }
  std::string dest() const { return root_ + "/Song.mp3"; }
  std::string picked() const { return base_ + "/copies/Song.mp3"; }
  Result<std::optional<std::string>> repair() {
    return repair_track_at(list(), RepairRequest{"L", "Song.mp3", false, picked()});
  }
  // Shows what a repair left in the root: backups, and a working copy if one was not deleted.
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(root_))
      if (e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
    return out;
  }
  Track stored() { return read_file(list()).value()[0].tracks[0]; }

  testing::TempDir dir_{"repair"};
  std::string base_, root_;
};

// The file is unreadable just once: the first open of it, for the destination's fingerprint in
// install, fails with EACCES. Later opens work, so the rescan reads the new file and marks it
// ready.
TEST_F(RepairInstall, AnUnreadableDestinationIsMovedAsideAndKept) {
  put(dest(), "damaged bits");
  const std::string id = stored().id;
  fs::FaultFs faulty;
  faulty.fail_nth(fs::Op::open, 1, EACCES, dest());
  {
    fs::ScopedFs scoped(faulty);
    auto r = repair();
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  EXPECT_EQ(read_all(dest()), "original song");
  const auto names = hidden();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(".unreadable-backup")) << names[0];
  EXPECT_EQ(read_all(root_ + "/" + names[0]), "damaged bits");
  EXPECT_EQ(stored().id, id);
  EXPECT_EQ(stored().availability, "ready");
}

// With the tail the picked file has 22 bytes, against 13 when indexed. Its full digest is compared
// with the working copy's before the indexed fingerprint is looked at, hence this message. The
// empty hidden() shows that the working copy is deleted after a failure too.
TEST_F(RepairInstall, ASourceAppendedWhileCopiedIsRefused) {
  fsys::remove(dest());
  testing::GrowsAtItsEnd faulty(picked(), " and more");
  fs::ScopedFs scoped(faulty);
  auto r = repair();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File changed while copying. Try again.");
  EXPECT_FALSE(fsys::exists(dest()));
  EXPECT_TRUE(hidden().empty());
}

// The unreadable file moved aside, then someone's file appears before the copy goes in: it is
// never replaced, and the backup stays where the message says.
TEST_F(RepairInstall, AFileThatAppearsMeanwhileIsNeverReplaced) {
  put(dest(), "damaged bits");
  struct Racing : fs::FaultFs {
    std::string dest;
    Status rename_noreplace(const std::string& from, const std::string& to) override {
      // The first rename, to the backup, has the destination as its source. The other file is let
      // in only at the second, from the working copy, and then also blocks moving the backup back.
      if (fs::staged_writer(fsys::path(from).filename().string(), kWorkingStem)) put(dest, "appeared");
      return fs::FaultFs::rename_noreplace(from, to);
    }
  } faulty;
  faulty.dest = dest();
  faulty.fail_nth(fs::Op::open, 1, EACCES, dest());
  fs::ScopedFs scoped(faulty);
  auto r = repair();
  ASSERT_FALSE(r.has_value());
  // The backup's name holds a random uuid, so only the start of its path is compared.
  EXPECT_NE(r.error().find("File exists; backup at " + root_ + "/."), std::string::npos) << r.error();
  EXPECT_EQ(read_all(dest()), "appeared");
  const auto names = hidden();
  ASSERT_EQ(names.size(), 1u) << "the working copy is gone, the backup stays";
  EXPECT_EQ(read_all(root_ + "/" + names[0]), "damaged bits");
}

TEST_F(RepairInstall, WithoutHardLinksTheCopyIsCreatedExclusively) {
  fsys::remove(dest());
  fs::FaultFs faulty;
  // Links in the root fail from the first one on, so install_new has to fall back to copying.
  faulty.fail_from(fs::Op::link, 1, EPERM, root_);
  {
    fs::ScopedFs scoped(faulty);
    auto r = repair();
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  EXPECT_EQ(read_all(dest()), "original song");
  // A count of 2 would mean that another name for the file was left behind.
  EXPECT_EQ(fsys::hard_link_count(dest()), 1u);
  EXPECT_TRUE(hidden().empty());
}

// 07755 is 0755 plus the set-user-ID, set-group-ID and sticky bits. A destination hard-linked to
// the working copy shares its mode, so this checks what the first copy step set.
TEST_F(RepairInstall, PrivilegedModeBitsAreNotCopied) {
  fsys::remove(dest());
  ASSERT_EQ(::chmod(picked().c_str(), 07755), 0);
  auto r = repair();
  ASSERT_TRUE(r.has_value()) << r.error();
  struct stat st{};
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(PlainRelativePath, Table) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(plain_relative_path("a/b.mp3"), (Parts{"a", "b.mp3"}));
  EXPECT_EQ(plain_relative_path("a//./b.mp3"), (Parts{"a", "b.mp3"}));
  EXPECT_EQ(plain_relative_path(".hidden.mp3"), (Parts{".hidden.mp3"}));
  EXPECT_EQ(plain_relative_path("a/"), (Parts{"a"}));
  // The explicit length 3 keeps the NUL byte in the string; without it the text would end at "a",
  // which is a valid path.
  for (const std::string& bad : std::vector<std::string>{"", "/", "/a.mp3", "./a.mp3", "a/../b", "..", "a/..", ".",
                                                        std::string("a\0b", 3)})
    EXPECT_FALSE(plain_relative_path(bad)) << bad;
}

}  // namespace
}  // namespace corvanta::music_library
