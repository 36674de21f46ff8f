// Window events, the producer close and the held exit of the real program: nothing closes or quits
// before the local store has closed cleanly.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_driver.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

bool is_window(const Json& j, const std::string& what, const std::string& label) {
  return j.is_object() && j.value("window", "") == what && j.value("label", "") == label;
}

bool is_event(const Json& j, const std::string& name) { return j.is_object() && j.value("event", "") == name; }

size_t count(const std::vector<Json>& lines, const std::function<bool(const Json&)>& match) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), match));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put_show(Program& program) {
  Json answer = program.invoke(
      "native_local_entity_put",
      Json{{"request", {{"entity", "GameSession"}, {"records", {Json{{"id", "show-1"}, {"title", "Quiz"}}}}}}});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
}

void window_event(Program& program, const std::string& label, const std::string& event) {
  program.send(Json{{"op", "window-event"}, {"window", label}, {"event", event}});
}

void set_window(Program& program, const std::string& label, const Json& state) {
  program.send(Json{{"op", "set-window"}, {"window", label}, {"state", state}});
}

// A round trip through the shell's queue: everything sent before it has been handled.
void sync(Program& program) {
  program.send(Json{{"op", "windows"}});
  program.wait_for([](const Json& j) { return j.is_object() && j.contains("windows"); });
}

TEST(HeldExit, QuittingWaitsForTheStoreAndThenEndsWithZero) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  put_show(program);
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});  // a second quit while the first closes
  auto exit = program.wait_for([](const Json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit) << program.stderr_text();
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return j.contains("exit"); }), 1u);
}

TEST(HeldExit, AStoreThatCannotCloseKeepsTheProgramAndQuittingAgainTriesAgain) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  put_show(program);
  // A damaged file of a known entity makes the final flush fail.
  const std::string damaged = home.app_data() + "/local-first-v2/global/AppSettings.json";
  std::ofstream(damaged) << "{";
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_TRUE(program.wait_for([](const Json& j) { return is_window(j, "focused", "main"); }))
      << "the producer window comes to the front";
  sync(program);
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return j.contains("exit"); }), 0u);
  fsys::remove(damaged);
  program.send(Json{{"op", "exit-request"}, {"code", nullptr}});
  EXPECT_TRUE(program.wait_for([](const Json& j) { return j.contains("exit"); })) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(ProducerClose, AnOpenViewerOrTheProducerPageAsksTheWebApplication) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html#/viewer"}});
  window_event(program, "main", "close-requested");
  auto asked = program.wait_for([](const Json& j) { return is_event(j, "kvx-producer-close-request"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["payload"], true);

  program.send(Json{{"op", "window-event"}, {"window", "viewer-1"}, {"event", "destroyed"}});
  auto changed = program.wait_for([](const Json& j) { return is_event(j, "kvx-viewer-windows-changed"); });
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["payload"], Json::array({"viewer-1", false}));

  set_window(program, "main", Json{{"url", "corvanta://localhost/producer/"}});
  window_event(program, "main", "close-requested");
  asked = program.wait_for([](const Json& j) { return is_event(j, "kvx-producer-close-request"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["payload"], false);
  sync(program);
  for (const Json& line : program.seen()) EXPECT_FALSE(is_window(line, "destroyed", "main"));
}

TEST(ProducerClose, OnAnyOtherPageTheStoreClosesAndTheProducerSideGoes) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  put_show(program);
  for (std::string label : {"corva-controls-1", "corva-hopper-tool", "corva-live-studio"})
    program.send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
  window_event(program, "main", "close-requested");
  ASSERT_TRUE(program.wait_for([](const Json& j) { return is_window(j, "destroyed", "main"); }));
  const auto seen = program.seen();
  EXPECT_EQ(count(seen, [](const Json& j) { return is_window(j, "destroyed", "corva-controls-1"); }), 1u);
  EXPECT_EQ(count(seen, [](const Json& j) { return is_window(j, "destroyed", "corva-hopper-tool"); }), 1u);
  EXPECT_EQ(count(seen, [](const Json& j) { return is_window(j, "destroyed", "corva-live-studio"); }), 0u)
      << "the live studio stays open";

  // A second launch reopens the writer and rebuilds the producer window.
  const size_t health_before = count(program.seen(), [](const Json& j) { return is_event(j, "kvx-local-store-health"); });
  EXPECT_EQ(run_once(home, {"--headless"}, 20s), 0);
  ASSERT_TRUE(program.wait_for([](const Json& j) { return is_window(j, "created", "main"); }));
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return is_event(j, "kvx-local-store-health"); }),
            health_before + 1);
  Json answer = program.invoke("native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}});
  EXPECT_EQ(answer["value"]["value"].size(), 1u) << answer.dump();
}

TEST(Placement, AViewerIsRememberedWhereItWasUnlessTooSmallOrMaximised) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  const std::string saved = home.app_data() + "/viewer-windows/viewer-1.json";
  program.send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  set_window(program, "viewer-1", Json{{"x", 1920}, {"y", -40}, {"width", 1280}, {"height", 720}});
  window_event(program, "viewer-1", "moved");
  sync(program);
  EXPECT_EQ(read_all(saved), R"({"x":1920,"y":-40,"w":1280,"h":720})");

  const std::vector<Json> unchanged{Json{{"width", 319}}, Json{{"width", 800}, {"height", 179}},
                                    Json{{"width", 800}, {"height", 600}, {"maximized", true}},
                                    Json{{"maximized", false}, {"fullscreen", true}}};
  for (const Json& state : unchanged) {
    set_window(program, "viewer-1", state);
    window_event(program, "viewer-1", "resized");
    sync(program);
    EXPECT_EQ(read_all(saved), R"({"x":1920,"y":-40,"w":1280,"h":720})") << state.dump();
  }
}

TEST(KaraokeLayout, MovingMainAsksThePanelToFollowOnlyWhileItExists) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  window_event(program, "main", "moved");
  sync(program);
  EXPECT_EQ(count(program.seen(), [](const Json& j) { return is_event(j, "kvx-karaoke-layout"); }), 0u);
  program.send(Json{{"op", "create-window"}, {"label", "karafun-remote"}, {"url", "https://example.invalid/"},
                    {"parent", "main"}});
  window_event(program, "main", "resized");
  EXPECT_TRUE(program.wait_for([](const Json& j) { return is_event(j, "kvx-karaoke-layout"); }));
}

}  // namespace
}  // namespace corvanta::testing
