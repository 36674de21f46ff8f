// Start, single instance and exit of the real program.

#include <gtest/gtest.h>
#include <signal.h>

#include "headless_driver.hpp"

namespace corvanta::testing {
namespace {

// The is_object check must come first, because value() throws on JSON that is not an object. A
// missing key reads as "" and simply fails to match, so this can serve as a wait_for predicate
// over unrelated output.
bool is_window(const Json& j, const std::string& what, const std::string& label) {
  return j.is_object() && j.value("window", "") == what && j.value("label", "") == label;
}

TEST(Process, StartsWithTheProducerWindowAndEndsWithItsInput) {
  // Declared before the program, so the program is destroyed first and the home outlives it.
  TempHome home;
  Program program(home);
  auto created = program.next();
  ASSERT_TRUE(created) << program.stderr_text();
  EXPECT_TRUE(is_window(*created, "created", "main")) << created->dump();
  EXPECT_EQ((*created)["url"], "index.html");
  EXPECT_EQ((*created)["title"], "Corvanta");
  ASSERT_TRUE(program.wait_ready());
  program.close_input();
  auto exit = program.wait_for([](const Json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit);
  // The exit is checked twice: the code announced in the output here, then the status of the
  // process itself.
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(Process, SigtermBecomesAnExitRequest) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  // Left to its default action, SIGTERM would kill the process with no exit line and no status 0.
  program.signal(SIGTERM);
  auto exit = program.wait_for([](const Json& j) { return j.contains("exit"); });
  ASSERT_TRUE(exit) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(Process, SecondLaunchIsForwardedToTheRunningInstance) {
  TempHome home;
  Program first(home);
  ASSERT_TRUE(first.wait_ready());
  // Sharing the first program's home makes this a second launch; its own status 0 shows that
  // handing over counts as success.
  EXPECT_EQ(run_once(home, {"--headless", "--from-second"}, std::chrono::seconds(20)), 0);
  // The running one brings its producer window forward.
  EXPECT_TRUE(first.wait_for([](const Json& j) { return is_window(j, "focused", "main"); }))
      << first.stderr_text();
  // It is still the only instance and still answers.
  Json answer = first.invoke("mac_local_capabilities", Json::object());
  EXPECT_EQ(answer["ok"], true);
}

TEST(Process, SecondLaunchRebuildsAClosedProducerWindow) {
  TempHome home;
  Program first(home);
  ASSERT_TRUE(first.wait_ready());
  first.send(Json{{"op", "window-event"}, {"window", "main"}, {"event", "close-requested"}});
  // The window must be gone before relaunching, or the second launch could find it still there and
  // merely focus it.
  ASSERT_TRUE(first.wait_for([](const Json& j) { return is_window(j, "destroyed", "main"); }));
  EXPECT_EQ(run_once(home, {"--headless"}, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(first.wait_for([](const Json& j) { return is_window(j, "created", "main"); }));
}

TEST(Process, SeparateInstallationsRunSideBySide) {
  // Two homes stand for two installations, and both programs are alive together when readiness is
  // checked.
  TempHome a, b;
  Program first(a);
  Program second(b);
  EXPECT_TRUE(first.wait_ready());
  EXPECT_TRUE(second.wait_ready());
}

}  // namespace
}  // namespace corvanta::testing
