#include "windows/window_geometry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/crash_points.hpp"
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
    for (const std::string label : {"viewer-1_a", "viewer-", "viewer-stage:left"}) {
      ASSERT_TRUE(save(app, label, rect)) << label;
      EXPECT_EQ(saved(app, label), rect) << label;
      EXPECT_TRUE(std::filesystem::is_regular_file(*folder(app) + "/" + label + ".json")) << label;
    }
    for (const std::string label : {"", "../main", "viewer/1", "viewer 1", "viewer.1", "vïewer", "..", "."}) {
      EXPECT_FALSE(save(app, label, rect)) << label;
      EXPECT_EQ(saved(app, label), std::nullopt) << label;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*folder(app)), {}), 3);
    EXPECT_EQ(saved(app, "viewer-2"), std::nullopt);
    // A label that names no file of its own reads none either: not the file one level up.
    ASSERT_TRUE(fs::atomic_replace(*folder(app) + "/../main.json", json::compact(rect.to_json())));
    EXPECT_EQ(saved(app, "../main"), std::nullopt);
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

// An app over the headless shell with its placement folder made, in a fresh data folder.
struct PlacementApp {
  corvanta::testing::TempDir temp{"geometry"};
  int fds[2] = {-1, -1};
  std::optional<shell::HeadlessShell> shell;
  std::optional<AppHandle> app;
  std::string dir;

  PlacementApp() {
    setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    if (pipe(fds) != 0) std::abort();
    shell.emplace(fds[0], fds[1]);
    app.emplace(*shell, AppIdentity{"com.corvanta.desktop.check", "Corvanta Check", "0"});
    dir = *folder(*app);
    if (!fs::make_dirs(dir)) std::abort();
  }
  ~PlacementApp() {
    app.reset();
    shell.reset();
    close(fds[0]);
    close(fds[1]);
  }
};

// What a reopening viewer gets from its file: the corner may sit up to 99 pixels off a display,
// and a too-small window is raised to the floors; the file itself is left as it was.
TEST(WindowGeometry, TheSavedPlacementToApplyHonoursTheDisplaysAndTheFloors) {
  PlacementApp p;
  const std::vector<shell::Display> displays = {{"Left", -1920, 0, 1920, 1080}, {"Right", 0, 0, 2560, 1440}};
  struct Case {
    const char* what;
    Rect file;
    std::optional<Rect> applied;
  };
  const std::vector<Case> cases = {
      {"inside the left display", {-1800, 100, 800, 600}, Rect{-1800, 100, 800, 600}},
      {"99 pixels above and left of every display", {-2019, -99, 800, 600}, Rect{-2019, -99, 800, 600}},
      {"100 pixels above every display", {100, -100, 800, 600}, std::nullopt},
      {"past the right edge", {2560, 100, 800, 600}, std::nullopt},
      {"too small", {10, 20, 100, 50}, Rect{10, 20, 320, 180}},
      {"narrow only", {10, 20, 200, 900}, Rect{10, 20, 320, 900}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string label = "viewer-" + std::to_string(++n);
    ASSERT_TRUE(save(*p.app, label, c.file));
    EXPECT_EQ(saved_for(*p.app, label, displays), c.applied);
    EXPECT_EQ(saved(*p.app, label), c.file);
    EXPECT_EQ(saved_for(*p.app, label, {}), std::nullopt);
  }
  EXPECT_EQ(saved_for(*p.app, "viewer-none", displays), std::nullopt);
}

// A crash at any step of writing a placement, as a killed process or as a power cut, leaves the
// old placement readable as it was: the new one is never written into the old file in place.
TEST(WindowGeometry, ACrashWhileSavingLeavesTheOldPlacement) {
  PlacementApp p;
  const Rect old_rect{10, 20, 640, 480};
  const Rect new_rect{-1920, 0, 1280, 720};
  const std::string path = p.dir + "/viewer-1.json";
  const auto restore = [&] {
    std::filesystem::remove_all(p.dir);
    ASSERT_TRUE(fs::make_dirs(p.dir));
    ASSERT_TRUE(save(*p.app, "viewer-1", old_rect));
  };
  const auto work = [&] {
    if (!save(*p.app, "viewer-1", new_rect)) std::_Exit(3);
  };
  restore();
  const int changes = corvanta::testing::count_changes(work);
  ASSERT_GT(changes, 1);
  for (const bool power_loss : {false, true}) {
    for (int n = 1; n <= changes; ++n) {
      SCOPED_TRACE(std::string(power_loss ? "power cut" : "killed") + " before change " + std::to_string(n));
      restore();
      const auto run = corvanta::testing::run_under_faults(
          [&](fs::FaultFs& faults) {
            faults.set_power_loss(power_loss);
            faults.crash_at_change(n);
          },
          work);
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == failpoint::kDefaultExitCode) << run.status;
      EXPECT_EQ(saved(*p.app, "viewer-1"), old_rect);
    }
  }
  restore();
  ASSERT_TRUE(save(*p.app, "viewer-1", new_rect));
  EXPECT_EQ(saved(*p.app, "viewer-1"), new_rect);
}

}  // namespace
}  // namespace corvanta::window_geometry
