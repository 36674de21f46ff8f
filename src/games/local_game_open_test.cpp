#include "games/local_game_open.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "games/installed_game_test_fixture.hpp"
#include "games/local_games.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::local_games {
namespace {

namespace fsys = std::filesystem;

// The program's handle over a headless shell that never runs its loop, with the local games'
// state, in a temporary home.
class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() + "/data").c_str(), 1);
    ASSERT_EQ(::pipe(fds_), 0);
    shell_ = std::make_unique<shell::HeadlessShell>(fds_[0], fds_[1]);
    app_ = std::make_unique<AppHandle>(*shell_, AppIdentity{"com.corvanta.desktop", "Corvanta", "0.2.496"});
    app_->manage(std::make_shared<LocalGameState>());
  }
  void TearDown() override {
    app_.reset();
    shell_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // An installed game's registration and connection file, as registering would have left them.
  std::string register_installed(const testing::FakeGame& game) {
    const std::string descriptor = home_.path() + "/game/corva-game.json";
    fsys::create_directories(home_.path() + "/game");
    std::ofstream(descriptor) << json::compact(Json{{"kind", "installed"}, {"version", 1}, {"title", "Quiz"},
                                                    {"port", game.port()}, {"publicKey", game.key().public_base64()}});
    const std::string registry = *index_dir(*app_);
    const std::string id = uuid::new_v4();
    Registration r{id, "Quiz", descriptor, std::nullopt, game.key().public_base64()};
    EXPECT_TRUE(write(registry, r));
    return id;
  }

  testing::TempDir home_{"open"};
  int fds_[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
};

TEST_F(Opening, APoisonedActiveGameLockAnswersItsSentence) {
  testing::FakeGame game;
  const std::string id = register_installed(game);
  app_->state<LocalGameState>().active.poison();
  EXPECT_EQ(open(*app_, {false, id}).error(), "The game is unavailable.");
  EXPECT_TRUE(game.challenges().empty());
}

// A viewer's repeat of the active installed game asks the game again; when that fails, the
// command fails and the earlier entry stays for the next viewer.
TEST_F(Opening, AFailedRepeatLeavesTheActiveInstalledGame) {
  auto game = std::make_unique<testing::FakeGame>();
  const std::string id = register_installed(*game);
  auto first = open(*app_, {false, id});
  ASSERT_TRUE(first) << first.error();
  const std::uint16_t port = game->port();
  game.reset();  // the game quits
  EXPECT_EQ(open(*app_, {true, id}).error(),
            "Start the installed game and enable its Corva connection, then try again.");
  auto active = app_->state<LocalGameState>().active.lock_anyway();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->game.to_json(), first->to_json());
  EXPECT_EQ((*active)->game.producer_url, "http://127.0.0.1:" + std::to_string(port) + "/app/producer.html");
}

}  // namespace
}  // namespace corvanta::local_games
