#include "windows/window_geometry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "platform/headless_shell.hpp"

namespace corvanta::window_geometry {
namespace {

TEST(WindowGeometry, OnlyPlainLabelsBecomeFilesAndReadBack) {
  char tmpl[] = "/tmp/corvanta-geometry-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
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
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvanta::window_geometry
