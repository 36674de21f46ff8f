#include "media/media_bridge.hpp"
#include "tests/support/loopback_client.hpp"

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::media {
namespace {

using namespace std::chrono_literals;
using loopback::Client;

constexpr auto kWait = 5s;  // every wait here ends by itself, well before the server's own deadlines

uint16_t bridge_port() {
  auto url = youtube_bridge_url();
  EXPECT_TRUE(url) << url.error();
  if (!url) return 0;
  std::smatch m;
  static const std::regex shape(R"(http://127\.0\.0\.1:([1-9][0-9]{0,4})/youtube-player\.html)");
  EXPECT_TRUE(std::regex_match(*url, m, shape)) << *url;
  return m.empty() ? 0 : static_cast<uint16_t>(std::stoul(m[1].str()));
}

std::string request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Kept first in the file: these calls are the ones that start the bridge in this process.
TEST(YoutubeBridge, EveryCallerGetsTheOneAddressEvenWhenTheFirstCallsRace) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> callers;
  for (auto& slot : seen)
    callers.emplace_back([&slot] {
      auto url = youtube_bridge_url();
      slot = url ? *url : "error: " + url.error();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << seen.front();
  const uint16_t port = bridge_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(seen.front(), "http://127.0.0.1:" + std::to_string(port) + "/youtube-player.html");
  EXPECT_EQ(*youtube_bridge_url(), seen.front());
}

TEST(YoutubeBridge, ThePageForGetsOfItsPathAndNotFoundForAnythingElse) {
  struct Case {
    std::string_view method, target;
    bool page;
  };
  const Case cases[] = {
      {"GET", "/youtube-player.html", true},
      {"GET", "/youtube-player.html?token=t1&video=abcdefghijk&start=12.9", true},
      {"GET", "/youtube-player.html.old", true},  // the first 20 bytes decide
      {"GET", "/youtube-player.html/x", true},
      {"GET", "/", false},
      {"GET", "/youtube-player.htm", false},
      {"GET", "/YOUTUBE-PLAYER.HTML", false},
      {"GET", "/x/youtube-player.html", false},
      {"GET", "youtube-player.html", false},
      {"POST", "/youtube-player.html", false},
      {"HEAD", "/youtube-player.html", false},
      {"get", "/youtube-player.html", false},
  };
  const uint16_t port = bridge_port();
  ASSERT_NE(port, 0);
  Client client(port);  // one kept-alive connection carries every case in turn
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    ASSERT_TRUE(client.send(request(c.method, c.target)));
    auto reply = client.read(kWait, c.method == "HEAD");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->header("Content-Type"));
    if (c.page) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(*reply->header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(reply->body, youtube_player_page());
    } else {
      EXPECT_EQ(reply->status, 404);
      EXPECT_EQ(*reply->header("Content-Type"), "text/plain; charset=utf-8");
      if (c.method != "HEAD") {
        EXPECT_EQ(reply->body, "Not found");
      }
    }
  }
}

// The bridge answers one request at a time, so a peer that holds its request open must never be
// the bridge's business: the server keeps such peers to themselves until their own deadline.
TEST(YoutubeBridge, ASilentOrSlowPeerDoesNotHoldUpAnotherPeersPage) {
  const uint16_t port = bridge_port();
  ASSERT_NE(port, 0);
  Client silent(port);  // connected first, never sends a byte
  ASSERT_TRUE(silent.connected());
  Client slow_header(port);
  ASSERT_TRUE(slow_header.send("GET /youtube-player.html HTTP/1.1\r\nHo"));
  Client slow_body(port);
  ASSERT_TRUE(slow_body.send("POST /youtube-player.html HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));

  Client frame(port);
  ASSERT_TRUE(frame.send(request("GET", "/youtube-player.html?token=a&video=abcdefghijk")));
  auto reply = frame.read(kWait);
  ASSERT_TRUE(reply) << "a peer's unfinished request held up another's answer";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, youtube_player_page());

  // Unfinished requests got nothing; finished at last, each is answered as any other.
  EXPECT_FALSE(slow_header.readable(0ms));
  EXPECT_FALSE(slow_body.readable(0ms));
  ASSERT_TRUE(slow_header.send("st: x\r\n\r\n"));
  reply = slow_header.read(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(slow_body.send("defghij"));
  reply = slow_body.read(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "Not found");
}

TEST(YoutubeBridge, APeerThatLeavesMidRequestLeavesTheBridgeServing) {
  const uint16_t port = bridge_port();
  ASSERT_NE(port, 0);
  {
    Client gone(port);
    ASSERT_TRUE(gone.send("GET /youtube-player.html HTTP/1.1\r\nHost"));
  }
  {
    Client gone(port);  // asks, then leaves without reading its answer
    ASSERT_TRUE(gone.send(request("GET", "/youtube-player.html")));
  }
  Client frame(port);
  ASSERT_TRUE(frame.send(request("GET", "/youtube-player.html")));
  auto reply = frame.read(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace corvanta::media
