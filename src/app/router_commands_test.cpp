/*
 * Drives native_playback_set through invoke_router with the application's catalogue and checks how
 * it and playback_gate::begin hold each other back. Both sides meet at one path, marker_:
 * switching on puts a file there, and begin refuses while something occupies it. A transfer still
 * held makes switching on refuse in turn. A transfer counts as long as the value from begin lives,
 * so block scopes start and end them here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/catalogue.hpp"
#include "app/router.hpp"
#include "media/playback_gate.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::app {
namespace {

namespace fsys = std::filesystem;

class PlaybackGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into the temporary folder before the application is built, so the
    // command's marker lands where marker_ looks for it.
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ASSERT_EQ(pipe(fds_), 0);
    shell_ = std::make_unique<shell::HeadlessShell>(fds_[0], fds_[1]);
    app_ = std::make_unique<AppHandle>(*shell_, AppIdentity{"com.corvanta.test", "Corvanta", "0"});
    catalogue_ = build_catalogue();
    marker_ = root_ + "/data/com.corvanta.test/local-playback-test";
  }
  void TearDown() override {
    // app_ was built over *shell_, and the shell over the pipe, so they go in the reverse order.
    app_.reset();
    shell_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }

  // The answer of native_playback_set: the value on success, the message on failure.
  std::pair<bool, Json> set(bool active) {
    std::pair<bool, Json> out{false, Json("no answer")};
    shell::Invocation inv;
    inv.command = "native_playback_set";
    inv.payload = Json{{"active", active}};
    inv.window = "main";
    // The callback writes to a local by reference, so the command has to answer before this method
    // returns; without an answer the preset pair (false, "no answer") comes back.
    inv.promise = std::make_shared<shell::Promise>([&out](bool ok, const Json& v) { out = {ok, v}; });
    EXPECT_TRUE(invoke_router(*app_, catalogue_, std::move(inv)));
    return out;
  }

  // Declared before root_, whose initialiser reads dir_.path().
  const corvanta::testing::TempDir dir_{"gate"};
  const std::string root_ = dir_.path();
  std::string marker_;
  int fds_[2];
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
  command::Catalogue catalogue_;
};

TEST_F(PlaybackGate, SwitchingOnWaitsForRunningTransfers) {
  {
    auto transfer = playback_gate::begin(marker_);
    ASSERT_TRUE(transfer);
    auto refused = set(true);
    EXPECT_EQ(refused, std::make_pair(false, Json("Wait for current media transfers to finish before starting local "
                                                  "playback testing")));
    EXPECT_FALSE(fsys::exists(marker_));
  }
  EXPECT_EQ(playback_gate::running(), 0u);
  EXPECT_EQ(set(true), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(fsys::file_size(marker_), 22u);
  auto paused = playback_gate::begin(marker_);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "Cloud media transfers are paused for local playback testing");
  EXPECT_EQ(playback_gate::running(), 0u);
  EXPECT_EQ(set(false), std::make_pair(true, Json(nullptr)));
  // The transfer returned here is a temporary and ends with this statement.
  EXPECT_TRUE(playback_gate::begin(marker_));
}

TEST_F(PlaybackGate, CountNeverGoesBelowZeroAndRefusalsDoNotCount) {
  {
    auto a = playback_gate::begin(marker_);
    auto b = playback_gate::begin(marker_);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(playback_gate::running(), 2u);
  }
  EXPECT_EQ(playback_gate::running(), 0u);
  ASSERT_EQ(set(true).first, true);
  // A refused begin holds no place, so dropping five of them must leave the count at 0.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(playback_gate::begin(marker_));
  EXPECT_EQ(playback_gate::running(), 0u);
  EXPECT_EQ(set(false).first, true);
}

TEST_F(PlaybackGate, AnythingAtTheMarkerPathPausesTransfers) {
  fsys::create_directories(marker_);  // a folder, not a file
  EXPECT_EQ(playback_gate::begin(marker_).error(), "Cloud media transfers are paused for local playback testing");
  // remove also takes an empty folder, and its parents stay, so the stream below can create the
  // file.
  fsys::remove(marker_);
  std::ofstream(marker_).close();  // an empty file left by an earlier run
  EXPECT_EQ(playback_gate::begin(marker_).error(), "Cloud media transfers are paused for local playback testing");
}

TEST_F(PlaybackGate, ARemovalThatFailsLeavesTheMarker) {
  ASSERT_EQ(set(true).first, true);
  // A folder with content at the path cannot be unlinked: the switch-off reports it.
  fsys::remove(marker_);
  fsys::create_directories(marker_ + "/inside");
  EXPECT_EQ(set(false), std::make_pair(false, Json("Cannot resume cloud media transfers")));
  // The path is still occupied, which is the state in which begin refuses.
  EXPECT_TRUE(fsys::exists(marker_));
}

}  // namespace
}  // namespace corvanta::app
