// The Local Wi-Fi server of the real program: a phone on the venue network loads its page.

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "tests/support/loopback_client.hpp"

namespace corvanta::testing {
namespace {

TEST(LocalWifi, APhoneLoadsThePlayerPageUntilTheServerStops) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  Json started = program.invoke("native_lan_start", Json{{"request", Json{{"sessionId", "show-1"}, {"port", 0}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const Json status = started["value"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["sessionId"], "show-1");
  EXPECT_EQ(status["addresses"], Json::array({"127.0.0.1"}));
  const auto port = status["port"].get<uint16_t>();
  ASSERT_NE(port, 0);
  // The start is announced to every window.
  bool announced = false;
  for (const Json& line : program.seen()) announced = announced || line.value("event", "") == "kvx-local-wifi-status";
  EXPECT_TRUE(announced);

  loopback::Client phone(port);
  ASSERT_TRUE(phone.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  auto page = phone.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  ASSERT_NE(page->header("Content-Type"), nullptr);
  EXPECT_NE(page->header("Content-Type")->find("text/html"), std::string::npos);
  EXPECT_FALSE(page->body.empty());

  // Only the producer window may stop the show's server.
  EXPECT_EQ(program.invoke("native_lan_stop", Json::object(), "viewer-9")["ok"], false);
  Json stopped = program.invoke("native_lan_stop", Json::object());
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["value"]["running"], false);
  loopback::Client late(port);
  EXPECT_TRUE(!late.connected() || !late.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !late.read());
}

TEST(LocalWifi, APutOfAPhoneEntityWakesAParkedPoll) {
  TempHome home;
  home.use_check_profile();
  Program program(home);
  ASSERT_TRUE(program.wait_ready());
  Json started = program.invoke("native_lan_start", Json{{"request", Json{{"sessionId", "show-1"}, {"port", 0}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto port = started["value"]["port"].get<uint16_t>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto put = [&](const char* entity) {
    Json answer = program.invoke("native_local_entity_put",
                                 Json{{"request", {{"entity", entity}, {"records", {Json{{"id", "r1"}}}}}}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
  };

  loopback::Client phone(port);
  ASSERT_TRUE(phone.send("GET /events?after=1 HTTP/1.1\r\n" + host + "\r\n"));
  // Another entity leaves the revision as it was: a probe that knows none is answered with 1 in
  // the next pass, and that pass leaves the phone's poll parked.
  put("Team");
  for (int k = 0; k < 2; ++k) {
    loopback::Client probe(port);
    ASSERT_TRUE(probe.send("GET /events?after=0 HTTP/1.1\r\n" + host + "\r\n"));
    auto current = probe.read();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->body, R"({"revision":1})");
  }
  EXPECT_FALSE(phone.readable(std::chrono::milliseconds(0)));
  put("TextRound");
  auto woken = phone.read();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->status, 200);
  EXPECT_NE(woken->body.find("\"revision\":2"), std::string::npos) << woken->body;
}

}  // namespace
}  // namespace corvanta::testing
