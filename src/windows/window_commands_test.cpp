// The window commands over a real headless shell, called as the router calls them, where the
// black-box program cannot reach: a window recovery configuration that refuses every new window,
// and a store that will not close.

#include "windows/window_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/headless_shell.hpp"
#include "windows/karaoke_state.hpp"

namespace corvanta::windows {
namespace {

// The handlers must pass this on word for word, so the test compares each command's error with it.
constexpr std::string_view kRefused = "Finish recovery before opening other windows.";

// Calls the handlers straight from the catalogue against one headless shell that starts with the
// main window. Each test registers the commands itself, because the services differ from test to
// test.
class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(null_, 0);
    app_.manage(std::make_shared<KaraokeState>());
    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ASSERT_TRUE(shell_.create_window(shell::WindowBuilder::from(main)));
  }
  void TearDown() override { ::close(null_); }

  void register_with(Services services) { register_commands(catalogue_, std::move(services)); }

  // Runs one command as if the given window had sent it. An unknown name comes back as a failure,
  // so a mistyped command shows up as a wrong message and not as a crash.
  Result<Json> call(const std::string& name, Json args, const std::string& window = "main") {
    const command::Command* cmd = catalogue_.find(name);
    if (!cmd) return fail("no command " + name);
    shell::Invocation invocation;
    invocation.command = name;
    invocation.payload = std::move(args);
    invocation.window = window;
    // The promise ignores its answer, since the tests read what the handler returns.
    invocation.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    command::Call c(app_, std::move(invocation));
    return cmd->handler(c);
  }

  // Members are built in the order they are declared: the shell takes this descriptor twice and
  // the app takes the shell, so the three must stay in this order.
  const int null_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  shell::HeadlessShell shell_{null_, null_};
  AppHandle app_{shell_, AppIdentity{"com.corvanta.test", "Corvanta", "0"}};
  command::Catalogue catalogue_;
};

TEST_F(WindowCommands, ARefusedWindowIsNeverCreated) {
  int store_closes = 0;
  register_with(Services{
      .configure = [](AppHandle&, shell::WindowBuilder) -> Result<shell::WindowBuilder> {
        return fail(std::string(kRefused));
      },
      .close_store = [&](AppHandle&) -> Status {
        ++store_closes;
        return ok();
      },
      .stop_local_wifi = [](AppHandle&) {},
      .karaoke = {},
  });
  // The output command needs the id of a staged document. Staging opens no window, so it succeeds
  // even though the configuration refuses.
  auto staged = call("workshop_stage", Json{{"html", "<p>x</p>"}});
  ASSERT_TRUE(staged) << staged.error();
  const std::string channel(36, 'a');
  struct Case {
    std::string cmd;
    Json args;
  };
  // The arguments have to pass each command's own checks. Otherwise the row would fail with
  // another message before the command reached the window configuration.
  const std::vector<Case> cases{
      {"native_open_viewer", Json{{"request", {{"label", "viewer-2"}, {"route", "/cast"}}}}},
      {"native_open_live_studio", Json::object()},
      {"native_open_live_preview", Json{{"route", "/live-show/x"}}},
      {"native_open_score_editor", Json{{"route", "/cast/scoreboard?sessionId=s"}}},
      {"native_open_hopper", Json{{"route", "/producer/panel/hopper?sessionId=s"}}},
      {"workshop_open_output", Json{{"id", *staged}}},
      {"native_open_controls", Json{{"channel", channel}, {"width", 400}, {"height", 300}}},
      {"native_karaoke",
       Json{{"action", "open"}, {"code", "123456"}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_EQ(r ? std::string("<no refusal>") : r.error(), kRefused) << c.cmd;
    // Checked after each command, so a window left behind is blamed on the command that made it.
    EXPECT_EQ(shell_.windows(), std::vector<std::string>{"main"}) << c.cmd;
  }
  // The karaoke open that was refused started no session: another code may still open.
  auto status = call("native_karaoke", Json{{"action", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "");
  EXPECT_EQ(store_closes, 0);
}

TEST_F(WindowCommands, AStoreThatWillNotCloseKeepsEveryWindowAndLocalWifi) {
  bool wifi_stopped = false;
  register_with(Services{
      .configure = [](AppHandle&, shell::WindowBuilder b) -> Result<shell::WindowBuilder> { return b; },
      .close_store = [](AppHandle&) -> Status { return fail("Saved data could not be written: disk full."); },
      .stop_local_wifi = [&](AppHandle&) { wifi_stopped = true; },
      .karaoke = {},
  });
  // A viewer, a tool window and a controls window, so the close would have something of each kind
  // to destroy if it went ahead too early.
  for (const char* label : {"viewer-2", "corva-hopper-tool", "corva-controls-x"}) {
    shell::WindowConfig c;
    c.label = label;
    c.url = "index.html";
    ASSERT_TRUE(shell_.create_window(shell::WindowBuilder::from(c)));
  }
  // Taken after the windows are added, so it holds main and the three others.
  const auto before = shell_.windows();
  auto r = call("native_finish_producer_close", Json{{"closeViewers", true}});
  EXPECT_EQ(r ? std::string("<closed>") : r.error(), "Saved data could not be written: disk full.");
  EXPECT_EQ(shell_.windows(), before);
  EXPECT_FALSE(wifi_stopped);
}

// Once the store has closed there is no way back: a window that cannot be destroyed (here the
// hopper, already gone with the controls window it was a child of) is reported, and the close goes
// on to the viewers and to main all the same.
TEST_F(WindowCommands, AFailedDestroyAfterTheStoreClosedStillClosesMain) {
  int wifi_stops = 0;
  register_with(Services{
      .configure = [](AppHandle&, shell::WindowBuilder b) -> Result<shell::WindowBuilder> { return b; },
      .close_store = [](AppHandle&) -> Status { return ok(); },
      .stop_local_wifi = [&](AppHandle&) { ++wifi_stops; },
      .karaoke = {},
  });
  // The ASSERT inside ends only this lambda; the test itself goes on after a failed add.
  auto add = [&](const char* label, std::optional<std::string> parent) {
    shell::WindowConfig c;
    c.label = label;
    c.url = "index.html";
    c.parent = std::move(parent);
    ASSERT_TRUE(shell_.create_window(shell::WindowBuilder::from(c)));
  };
  // The controls window is created first so that the hopper can name it as its parent.
  add("corva-controls-x", std::nullopt);
  add("corva-hopper-tool", "corva-controls-x");
  add("viewer-2", std::nullopt);
  add("corva-live-studio", std::nullopt);
  auto r = call("native_finish_producer_close", Json{{"closeViewers", true}});
  // Destroying the controls window takes the hopper with it, so the hopper's own turn finds no
  // window. That error becomes the command's result, although the viewer and main are closed after
  // it.
  EXPECT_EQ(r ? std::string("<closed>") : r.error(), "No window with the label corva-hopper-tool.");
  // The live studio window is not among those this command destroys, so it is the one left.
  EXPECT_EQ(shell_.windows(), std::vector<std::string>{"corva-live-studio"});
  // Local Wi-Fi is stopped exactly once, even though a destroy failed.
  EXPECT_EQ(wifi_stops, 1);
}

}  // namespace
}  // namespace corvanta::windows
