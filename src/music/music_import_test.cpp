// Music import through the file seam: a copy of several pieces arrives whole under its content
// name, a source that changes while it is copied is refused without a trace, and a copy that has
// taken its name survives a power cut with its bytes.

#include "music/music_import.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/growing_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::music_library {
namespace {

using testing::put;
using testing::read_all;
namespace fsys = std::filesystem;

class ImportSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fsys::canonical(dir_.path()).string();
    fsys::create_directories(videos());
  }
  std::string videos() const { return base_ + "/Music Videos"; }
  std::string source() const { return base_ + "/src/Clip.mp4"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(videos())) out.push_back(e.path().filename().string());
    return out;
  }

  testing::TempDir dir_{"import"};
  std::string base_;
};

// Several pieces of the copy loop with a short last one: every byte arrives in order.
TEST_F(ImportSeam, ALargeFileArrivesWholeUnderItsContentName) {
  std::string bytes((std::size_t{3} << 20) + 12345, '\0');
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 2654435761u) >> 13);
  put(source(), bytes);
  const std::string digest = hash::sha256_hex(bytes);
  auto got = import_files(videos(), {source()});
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ((*got)[0].value("sha256", ""), digest) << got->dump();
  const std::string name = managed_name(digest, "Clip.mp4");
  EXPECT_EQ(names(), std::vector<std::string>{name});
  EXPECT_TRUE(read_all(videos() + "/" + name) == bytes);
}

// The source grows after its digest was taken: the copy's own digest differs, so nothing takes the
// content name and the working file is gone.
TEST_F(ImportSeam, ASourceChangedAfterItsDigestIsRefused) {
  put(source(), std::string(200000, 'a'));
  testing::GrowsAtItsEnd faulty(source(), "more");
  fs::ScopedFs scoped(faulty);
  auto got = import_files(videos(), {source()});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Json::array({Json{{"error", "Source changed while copying"}, {"file_name", "Clip.mp4"}}}));
  EXPECT_TRUE(names().empty());
}

// A power cut after the import, once the folder's entries have reached the disk (as the system's
// own commit of the folder does sooner or later): the copy under the content name holds its bytes,
// so importing the same file again finds it rather than calling it damaged.
TEST_F(ImportSeam, ACopyThatTookItsNameKeepsItsBytesThroughAPowerCut) {
  const std::string bytes(300000, 'v');
  put(source(), bytes);
  const auto run = testing::run_under_faults([](fs::FaultFs& faults) { faults.set_power_loss(true); },
                                             [&] {
                                               auto got = import_files(videos(), {source()});
                                               if (!got || !(*got)[0].contains("sha256")) std::_Exit(3);
                                               if (!fs::sync_dir(videos())) std::_Exit(4);
                                               dynamic_cast<fs::FaultFs&>(fs::current()).crash();
                                             });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  ASSERT_EQ(WEXITSTATUS(run.status), failpoint::kDefaultExitCode);
  const std::string name = managed_name(hash::sha256_hex(bytes), "Clip.mp4");
  ASSERT_TRUE(fsys::exists(videos() + "/" + name));
  const std::string kept = read_all(videos() + "/" + name);
  EXPECT_EQ(kept.size(), bytes.size());
  EXPECT_TRUE(kept == bytes);
  auto again = import_files(videos(), {source()});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)[0].value("file_name", ""), name) << again->dump();
}

}  // namespace
}  // namespace corvanta::music_library
