// The game-application commands, the commands answered with fixed sentences and the running-game
// records, called through the catalogue as the router calls them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "games/mac_local_commands.hpp"
#include "games/native_bridge.hpp"
#include "games/running_game_records.hpp"
#include "native/capture_engine.hpp"
#include "platform/json.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta {
namespace {

// Gives each test its own headless shell, app handle and command catalogue. A test calls run() to
// look a command up by name and invoke its handler directly, or refusal() when it wants the
// outcome as one comparable string. No router loop runs, so what a test sees is exactly what the
// handler returned.
class GameCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // No X11 session: the layer answers for a desktop without one.
    unsetenv("DISPLAY");
    // Both descriptors point at /dev/null: reads report end of input at once and writes are
    // discarded, so the shell has valid descriptors without touching the test runner's own input
    // and output.
    in_ = ::open("/dev/null", O_RDONLY);
    out_ = ::open("/dev/null", O_WRONLY);
    shell_ = std::make_unique<shell::HeadlessShell>(in_, out_);
    // The handle is built from a reference to the shell, so the shell has to exist first.
    app_ = std::make_unique<AppHandle>(*shell_, AppIdentity{"com.corvanta.test", "Corvanta", "0"});
    mac_local_games::register_commands(catalogue_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the app handle goes before the shell it was built from, and the
    // descriptors are closed only after the shell that was given them is gone.
    app_.reset();
    shell_.reset();
    ::close(in_);
    ::close(out_);
  }

  // Builds the invocation by hand and returns the handler's own Result. The window label defaults
  // to "main", the producer's window; tests pass another label to act as a different caller. An
  // unregistered name becomes an ordinary error, so a missing command shows up as a text mismatch
  // instead of a null dereference.
  Result<Json> run(const std::string& name, Json args, const std::string& window = "main") {
    const command::Command* cmd = catalogue_.find(name);
    if (!cmd) return fail("no command " + name);
    shell::Invocation invocation;
    invocation.command = name;
    invocation.payload = std::move(args);
    invocation.window = window;
    // The promise callback ignores whatever it is given, because the tests judge the returned
    // Result and not a settled promise.
    invocation.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    // The invocation is moved into the call here, so every field must be filled in before this
    // line.
    command::Call call(*app_, std::move(invocation));
    return cmd->handler(call);
  }
  // Folds success and failure into one string so a single comparison covers both. An error yields
  // its sentence; a success yields "answered " plus compact JSON, for example "answered null". A
  // command that should refuse but succeeds therefore prints its answer in the test failure.
  std::string refusal(const std::string& name, Json args, const std::string& window = "main") {
    auto r = run(name, std::move(args), window);
    return r ? "answered " + json::compact(*r) : r.error();
  }

  int in_ = -1, out_ = -1;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
  // GoogleTest constructs a new fixture object for each test, so registration in SetUp always
  // starts from an empty catalogue.
  command::Catalogue catalogue_;
};

// These sentences are compared character by character, so a change of wording or punctuation in a
// command must be matched here.
constexpr const char* kWindowsOnly = "Connecting a running game's Windows controls requires Corvanta for Windows.";
constexpr const char* kRunningRefusal = "Open the running game from the show computer.";
constexpr const char* kLocalRefusal = "Open the Local Game controls on the show computer.";

// Each row is sent from four window labels. Only the exact label "main" gets as far as the
// platform sentence; the others are turned away with the caller's sentence.
TEST_F(GameCommands, CommandsServedOnWindowsAnswerTheirSentence) {
  // Carries all five required numbers, so the row using it gets past argument reading and tests
  // the answer itself.
  const Json rect{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"scale", 1}};
  struct Case {
    const char* name;
    Json args;
    // Expected for every caller other than "main". In the rows this sentence comes before the one
    // for the main window, and swapping the two would still compile.
    const char* refusal;
    const char* from_main;
  } cases[] = {
      {"running_game_windows", Json::object(), kRunningRefusal, kWindowsOnly},
      {"running_game_windows", {{"gameId", nullptr}}, kRunningRefusal, kWindowsOnly},
      {"running_game_profiles", Json::object(), kRunningRefusal, kWindowsOnly},
      {"running_game_save", {{"gameId", "g"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_forget", {{"id", "g"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_connect", {{"windowId", "w"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_audience", {{"gameId", "g"}, {"windowId", "w"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_audience_display", {{"gameId", "g"}, {"deviceName", "d"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_resume", {{"gameId", "g"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_host", {{"gameId", "g"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_host", {{"gameId", "g"}, {"rect", nullptr}}, kRunningRefusal, kWindowsOnly},
      {"running_game_host", {{"gameId", "g"}, {"rect", rect}}, kRunningRefusal, kWindowsOnly},
      {"running_game_launch", {{"id", "g"}}, kRunningRefusal, kWindowsOnly},
      {"running_game_park_audience", {{"gameId", "g"}, {"parked", true}}, kRunningRefusal, kWindowsOnly},
      {"game_display_set_enabled", {{"enabled", true}},
       "Use Local Game on the show computer to change the virtual display.",
       "The bundled virtual display is for 64-bit Windows."},
      {"game_display_setup", Json::object(), "Start display setup on the show computer.",
       "The bundled virtual display is for 64-bit Windows."},
      {"game_display_open_device_manager", Json::object(), "Open Device Manager from Local Game on the show computer.",
       "Device Manager is available on Windows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + json::compact(c.args));
    EXPECT_EQ(refusal(c.name, c.args, "main"), c.from_main);
    EXPECT_EQ(refusal(c.name, c.args, "viewer-1"), c.refusal);
    // "Main" and "main " show that the label is matched exactly, with no case folding or trimming.
    EXPECT_EQ(refusal(c.name, c.args, "Main"), c.refusal);
    EXPECT_EQ(refusal(c.name, c.args, "main "), c.refusal);
  }
  EXPECT_EQ(*run("game_display_status", Json::object()),
            Json::parse(R"({"supported":false,"setupAvailable":false,"adapterState":"unsupported","outputs":[]})"));
  // Repeats the previous check on the serialized text, which also pins the order of the keys and
  // the absence of spaces.
  EXPECT_EQ(json::compact(*run("game_display_status", Json::object())),
            R"({"supported":false,"setupAvailable":false,"adapterState":"unsupported","outputs":[]})");
  EXPECT_EQ(refusal("game_display_status", Json::object(), "viewer-1"), "Use the show computer to inspect game outputs.");
}

// Every row combines a bad argument with a window these commands refuse. If the window were
// checked first, the answer would be a caller's sentence; the "invalid args" prefix proves that
// the arguments were read earlier. For instance, a rect without "scale" is reported even though
// "viewer-1" may not host a game.
TEST_F(GameCommands, ArgumentsAreReadBeforeTheWindowCheck) {
  struct Case {
    const char* name;
    Json args;
    const char* names;  // what the shell's message names
  } cases[] = {
      {"running_game_windows", {{"gameId", 5}}, "gameId"},
      {"running_game_save", Json::object(), "gameId"},
      {"running_game_audience", {{"gameId", "g"}}, "windowId"},
      {"running_game_host", {{"gameId", "g"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}, "scale"},
      {"running_game_park_audience", {{"gameId", "g"}, {"parked", "true"}}, "parked"},
      {"game_display_set_enabled", Json::object(), "enabled"},
      {"mac_local_open_app", {{"appPath", "/x.desktop"}}, "bundleId"},
      {"mac_local_focus", {{"id", 3}}, "id"},
      {"mac_local_close", {{"id", "x"}}, "confirmed"},
      {"mac_local_request_permission", Json::object(), "permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + json::compact(c.args));
    const std::string text = refusal(c.name, c.args, "viewer-1");
    EXPECT_TRUE(text.starts_with("invalid args `")) << text;
    // Only the field's name is searched for, leaving the rest of the message free to differ
    // between missing fields and wrong types.
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
  }
}

TEST_F(GameCommands, GameApplicationCommandsOnlyForTheProducer) {
  // Paired with names by index: args[4], with "confirmed" true, belongs to "mac_local_close". The
  // loop takes its length from names, so a new command needs an entry at the same position in both
  // arrays. All arguments are well formed, leaving the window as the reason for refusal.
  const Json args[] = {Json::object(), {{"appPath", "/a.desktop"}, {"bundleId", "a.desktop"}}, Json::object(),
                       {{"id", "x"}}, {{"id", "x"}, {"confirmed", true}}, {{"permission", "accessibility"}}};
  const char* names[] = {"mac_local_choose_app", "mac_local_open_app", "mac_local_windows",
                         "mac_local_focus",      "mac_local_close",    "mac_local_request_permission"};
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(refusal(names[i], args[i], "viewer-1"), kLocalRefusal) << names[i];
  // From the main window, a false "confirmed" reads correctly as a boolean and is then refused by
  // the command's own rule, unlike a missing one, which fails during argument reading.
  EXPECT_EQ(refusal("mac_local_close", {{"id", "x"}, {"confirmed", false}}), "Confirm closing the selected game application.");
  // Without an X11 session the layer's sentences pass up unchanged.
  EXPECT_EQ(refusal("mac_local_windows", Json::object()), "Window capture needs an X11 desktop session on this computer.");
  EXPECT_EQ(refusal("mac_local_focus", {{"id", "x"}}), "The selected window is no longer available. Choose it again.");
  // "camera" is a valid string, so it passes argument reading and is rejected for its value.
  EXPECT_EQ(refusal("mac_local_request_permission", {{"permission", "camera"}}), "Choose Screen Recording or Accessibility.");
  EXPECT_EQ(*run("mac_local_request_permission", {{"permission", "accessibility"}}),
            Json::parse(R"({"screenRecording":false,"accessibility":false})"));
  EXPECT_EQ(refusal("mac_local_open_app", {{"appPath", "relative.desktop"}, {"bundleId", "x"}}),
            "Choose the game's .app on this Mac.");
}

// A desktop where capture works but no window is ever valid: enough for the commands' own rules.
class NoWindows : public native::CaptureEngine {
 public:
  bool access() override { return true; }
  bool valid_window(const std::string&, int32_t, uint32_t) override { return false; }
  std::optional<native::WindowRect> window_bounds(uint32_t, int32_t) override { return std::nullopt; }
  // Calls done before returning, with no error and an empty list, so a caller sees a successful
  // listing that found nothing rather than a failed one.
  void shareable(std::function<void(std::optional<std::string>, std::vector<native::ShareableWindow>)> done) override {
    done(std::nullopt, {});
  }
  // Returns no stream and leaves the error argument untouched.
  std::shared_ptr<native::CaptureStream> create(const native::ShareableWindow&, const native::StreamConfig&,
                                                std::shared_ptr<native::StreamOutput>, std::optional<std::string>&) override {
    return nullptr;
  }
};

class NoScreens : public native::Screens {
 public:
  std::vector<native::Screen> list() override { return {}; }
};

// Time stands still at zero, so no outcome here can depend on how long the test takes.
class StillClock : public native::Clock {
 public:
  double uptime() override { return 0; }
};

// Rows run in order against one shared capture environment, and none of them gets an audience
// window chosen. That is why a fully valid "running_game_target" still ends in the request to
// choose one, while an empty label list, a list containing "main" or an empty session id is
// refused earlier with the output sentence.
TEST_F(GameCommands, CaptureCommandsCheckTheirCallerAndArguments) {
  // An id in UUID form, which the commands accept; the row using "quiz" shows that a free-form id
  // is rejected before the windows are listed.
  const std::string game = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
  struct Case {
    const char* name;
    Json args;
    const char* window;
    const char* answer;  // an error sentence, or "answered <json>"
  } cases[] = {
      {"mac_local_select_audience", {{"gameId", game}, {"controlId", "a"}, {"windowId", "b"}}, "viewer-1",
       "Choose the audience window in Producer."},
      {"mac_local_select_audience", {{"gameId", "quiz"}, {"controlId", "a"}, {"windowId", "b"}}, "main",
       "Invalid local game."},
      // The windows are listed after the id was checked: without an X11 session the listing fails.
      {"mac_local_select_audience", {{"gameId", game}, {"controlId", "a"}, {"windowId", "a"}}, "main",
       "Window capture needs an X11 desktop session on this computer."},
      {"mac_local_forget_audience", {{"gameId", game}}, "viewer-1", "Disconnect the game in Producer."},
      {"mac_local_forget_audience", {{"gameId", game}}, "main", "answered null"},
      {"running_game_publish", {{"gameId", game}, {"live", true}}, "viewer-1", kRunningRefusal},
      {"running_game_publish", {{"gameId", game}, {"live", false}}, "main", "answered null"},
      {"running_game_publish", {{"gameId", game}, {"live", true}}, "main", "Choose the game's audience window in Producer."},
      {"running_game_target", {{"gameId", game}, {"labels", {"viewer-1"}}, {"sessionId", "s"}}, "viewer-1", kRunningRefusal},
      {"running_game_target", {{"gameId", game}, {"labels", Json::array()}, {"sessionId", "s"}}, "main",
       "Select an enabled Corva Viewer output."},
      {"running_game_target", {{"gameId", game}, {"labels", {"viewer-1", "main"}}, {"sessionId", "s"}}, "main",
       "Select an enabled Corva Viewer output."},
      {"running_game_target", {{"gameId", game}, {"labels", {"viewer-1"}}, {"sessionId", ""}}, "main",
       "Select an enabled Corva Viewer output."},
      {"running_game_target", {{"gameId", game}, {"labels", {"viewer-1"}}, {"sessionId", "s"}}, "main",
       "Choose the game's audience window in Producer."},
      {"running_game_ready", {{"gameId", game}}, "viewer-1", kRunningRefusal},
      {"running_game_ready", {{"gameId", game}}, "main", "answered false"},
      {"running_game_ready", {{"gameId", game}, {"established", true}}, "main", "answered false"},
      {"running_game_output", Json::object(), "main", "Open the Corva Viewer."},
      {"running_game_output", Json::object(), "corva-live-preview", "Open the Corva Viewer."},
      {"running_game_output", Json::object(), "viewer-1", "answered null"},
  };
  // Replaces the environment that the capture commands use, which outlives this test's fixture.
  native::set_capture_environment(
      {std::make_shared<NoWindows>(), std::make_shared<NoScreens>(), std::make_shared<StillClock>()});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + json::compact(c.args) + " from " + c.window);
    EXPECT_EQ(refusal(c.name, c.args, c.window), c.answer);
  }
  native::set_capture_environment(native::default_capture_environment());
}

// Runs without the fixture, so it has to clear DISPLAY itself.
TEST(GameBridge, ReplyRules) {
  unsetenv("DISPLAY");
  using mac_local_games::system;
  // The same reply is read as two different types. The permissions object has no "appName", so it
  // can't become an AppChoice, and being an object it can't be read as Nothing, which expects
  // null.
  EXPECT_EQ(system<mac_local_games::AppChoice>("permissions", Json::object()).error(), "missing field `appName`");
  EXPECT_EQ(system<mac_local_games::Nothing>("permissions", Json::object()).error(), "invalid type: map, expected unit");
  // The explicit length 8 keeps the zero byte and the text after it; without it the string would
  // end at "win". Positions count from zero, so the byte after those three letters is at 3.
  EXPECT_EQ(mac_local_games::system_value(std::string("win\0dows", 8), Json::object()).error(),
            "nul byte found in provided data at position: 3");
  EXPECT_EQ(mac_local_games::validate_window("1:2:3:x.desktop").error(),
            "Window capture needs an X11 desktop session on this computer.");
  // Closing a label for which nothing was opened here succeeds, so a caller may send it without
  // first checking for a stream.
  EXPECT_EQ(capture::native::call_unit(Json{{"action", "closed"}, {"label", "viewer-1"}}), ok());
  EXPECT_EQ(capture::native::call(nullptr, Json{{"action", "output"}, {"label", "viewer-1"}}).error(),
            "Window capture needs an X11 desktop session on this computer.");
}

// A rect may be an object or an array. The array form needs the five numbers and accepts up to
// three optional entries, so four elements are too few and nine too many. Unknown object keys are
// ignored, but a repeated known key is an error.
TEST(RunningGameRecords, RectReading) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":2})", ""},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":2,"other":true,"viewport":null})", ""},
      {R"([1,2,3,4,2])", ""},
      {R"([1,2,3,4,2,true,false,[10,20]])", ""},
      {R"({"x":1,"y":2,"width":3,"height":4})", "scale"},
      {R"({"x":1,"x":1,"y":2,"width":3,"height":4,"scale":2})", "duplicate field `x`"},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":2,"pinned":"true"})", "invalid type"},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":2,"viewport":[1,2,3]})", "invalid length 3"},
      {R"([1,2,3,4])", "invalid length 4"},
      {R"([1,2,3,4,5,false,false,null,9])", "invalid length 9"},
  };
  for (const auto& c : cases) {
    // Each text must be valid JSON, since the parse result is dereferenced unchecked. The repeated
    // "x" has to survive parsing for read() to be able to report it.
    auto r = running_game_windows::Rect::read(*json::parse(c.text));
    if (!*c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
      continue;
    }
    // ASSERT is needed because the next line reads the error, which exists only if reading failed.
    // It ends the test at the first row that reads unexpectedly.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
  }
  // In array form pinned, fill and viewport follow the scale as elements six to eight, so [10,20]
  // arrives as the pair (10, 20).
  auto full = *running_game_windows::Rect::read(*json::parse(R"([1,2,3,4,2,true,true,[10,20]])"));
  EXPECT_TRUE(full.pinned && full.fill);
  EXPECT_EQ(full.viewport, std::pair(10.0, 20.0));
  // Comparing compact text fixes the key order as well as the values: width before height, and
  // below, gameId before sessionId.
  EXPECT_EQ(json::compact(running_game_windows::Dimensions{1280, 720}.to_json()), R"({"width":1280,"height":720})");
  EXPECT_EQ(json::compact(running_game_windows::AudienceOutput{"g", "s"}.to_json()), R"({"gameId":"g","sessionId":"s"})");
}

}  // namespace
}  // namespace corvanta
