// The player page's loopback address as a script driving the headless program sees it: one
// address for the life of the program, the page behind it, and a peer that never finishes its
// request unable to keep the page from another.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "headless_driver.hpp"
#include "tests/support/loopback_client.hpp"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(MediaBridge, OneAddressForTheProgramsLifeServingThePage) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(program.wait_ready()) << program.stderr_text();

  const Json first = program.invoke("native_youtube_bridge_url", Json::object());
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  ASSERT_TRUE(first["value"].is_string()) << first.dump();
  const std::string url = first["value"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:([1-9][0-9]{0,4})/youtube-player\.html)")))
      << url;
  const auto port = static_cast<uint16_t>(std::stoul(m[1].str()));
  for (int i = 0; i < 3; ++i) {
    const Json again = program.invoke("native_youtube_bridge_url", Json::object());
    EXPECT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_EQ(again["value"], first["value"]);
  }

  // Held open before the page is asked for: a silent peer and one stopped mid-header.
  loopback::Client silent(port);
  ASSERT_TRUE(silent.connected());
  loopback::Client stalled(port);
  ASSERT_TRUE(stalled.send("GET /youtube-player.html HTTP/1.1\r\nHost: 127"));

  loopback::Client frame(port);
  ASSERT_TRUE(frame.send(get("/youtube-player.html?token=t&video=abcdefghijk&start=3")));
  auto page = frame.read(5s);
  ASSERT_TRUE(page) << "the page was held up by an unfinished request";
  EXPECT_EQ(page->status, 200);
  ASSERT_TRUE(page->header("Content-Type"));
  EXPECT_EQ(*page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page->body.starts_with("<!doctype html>")) << page->body.substr(0, 80);
  EXPECT_NE(page->body.find("<title>Corvanta YouTube Player</title>"), std::string::npos);
  EXPECT_NE(page->body.find("\"corva-youtube\""), std::string::npos);

  for (std::string_view target : {"/", "/youtube-player.htm", "/index.html"}) {
    ASSERT_TRUE(frame.send(get(target)));
    auto missing = frame.read(5s);
    ASSERT_TRUE(missing) << target;
    EXPECT_EQ(missing->status, 404) << target;
    EXPECT_EQ(missing->body, "Not found") << target;
  }
  ASSERT_TRUE(frame.send("POST /youtube-player.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  auto posted = frame.read(5s);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 404);

  // Finished at last, the stalled request gets the page too.
  ASSERT_TRUE(stalled.send(".0.0.1\r\n\r\n"));
  auto late = stalled.read(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, page->body);
}

}  // namespace
}  // namespace corvanta::testing
