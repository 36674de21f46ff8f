#include "windows/window_geometry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/fs.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::window_geometry {
namespace {

TEST(WindowGeometry, OnlyPlainLabelsBecomeFilesAndReadBack) {
  const corvanta::testing::TempDir temp("geometry");
  const std::string& root = temp.path();
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    shell::HeadlessShell shell(fds[0], fds[1]);
    AppHandle app(shell, AppIdentity{"com.corvanta.desktop.check", "Corvanta Check", "0"});
    ASSERT_TRUE(fs::make_dirs(*folder(app)));
    const Rect rect{-1920, 0, 1280, 720};
    ASSERT_TRUE(save(app, "viewer-1_a", rect));
    EXPECT_EQ(saved(app, "viewer-1_a"), rect);
    for (const std::string label : {"", "../main", "viewer/1", "viewer 1", "viewer.1", "vïewer"}) {
      EXPECT_FALSE(save(app, label, rect)) << label;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*folder(app)), {}), 1);
    EXPECT_EQ(saved(app, "viewer-2"), std::nullopt);
  }
  close(fds[0]);
  close(fds[1]);
}

// Whatever stands at a placement's name instead of a plain file of a sane size (a FIFO must not
// hang the opening of a viewer) is no placement, and stays as it was.
TEST(WindowGeometry, AnythingButAPlainPlacementFileIsNoPlacement) {
  namespace fsys = std::filesystem;
  const corvanta::testing::TempDir temp("geometry");
  const std::string& root = temp.path();
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    shell::HeadlessShell shell(fds[0], fds[1]);
    AppHandle app(shell, AppIdentity{"com.corvanta.desktop.check", "Corvanta Check", "0"});
    const std::string dir = *folder(app);
    ASSERT_TRUE(fs::make_dirs(dir));
    const std::string good = R"({"x":10,"y":20,"w":640,"h":480})";
    const std::string copy = root + "/copy.json";
    ASSERT_TRUE(fs::atomic_replace(copy, good));

    struct Case {
      const char* what;
      std::function<void(const std::string&)> plant;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& p) { fsys::create_symlink("/dev/zero", p); }},
        {"a link to a good placement", [&](const std::string& p) { fsys::create_symlink(copy, p); }},
        {"a folder", [](const std::string& p) { fsys::create_directory(p); }},
        {"a good placement padded past any placement's size",
         [&](const std::string& p) { ASSERT_TRUE(fs::atomic_replace(p, good + std::string(128 * 1024, ' '))); }},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string label = "viewer-" + std::to_string(++n);
      const std::string path = dir + "/" + label + ".json";
      c.plant(path);
      const auto before = fsys::symlink_status(path).type();
      EXPECT_EQ(saved(app, label), std::nullopt);
      EXPECT_EQ(fsys::symlink_status(path).type(), before);
    }
    // The same bytes as a plain file are a placement.
    ASSERT_TRUE(fs::atomic_replace(dir + "/viewer-plain.json", good));
    EXPECT_EQ(saved(app, "viewer-plain"), (Rect{10, 20, 640, 480}));
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace corvanta::window_geometry
