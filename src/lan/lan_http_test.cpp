/*
 * Tests the phones' server on two levels: the pure functions are called directly with tables of
 * cases, and the rest is driven by clients that talk to a running server over sockets. LanFixture
 * starts that server with a small page map, a clock that moves only when a test advances it, and a
 * relay callback that queues on the server thread what the test thread fetches with next_relay().
 * full_pass() gives the loop time to deal with earlier requests before a test moves the clock,
 * stops the server or expects silence. Since the clock stands still otherwise, no poll or relay
 * runs out by accident on a slow machine.
 */
#include "lan/lan_http.hpp"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan/local_wifi.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/threads.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace corvanta::lan_http {
namespace {

using namespace std::chrono_literals;
using loopback::Client;
using loopback::Reply;
using ::testing::ElementsAre;
using ::testing::Pair;

// Keyed by asset path, not by the path a phone asks for. Each content is different, so a reply's
// body shows which asset was served. The transparent comparison lets find() take a string_view.
const std::map<std::string, std::string, std::less<>> kTestPages = {
    {"/mobile/host.css", "host css"},     {"/mobile/host.html", "host html"}, {"/mobile/host.js", "host js"},
    {"/mobile/hostCore.js", "core js"},   {"/mobile/index.html", "index"},    {"/mobile/player.css", "player css"},
    {"/mobile/player.js", "player js"},
};

// A monotonic clock that stands still until the test moves it.
struct TestClock {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Atomic because the server thread reads the clock through the `now` seam while the test thread
  // advances it.
  std::atomic<int64_t> offset_ms{0};
  std::chrono::steady_clock::time_point now() const { return start + std::chrono::milliseconds(offset_ms.load()); }
  void advance(std::chrono::milliseconds d) { offset_ms.fetch_add(d.count()); }
};

// Holds copies, since the id and body reach the callback as references and the test looks at them
// later on another thread.
struct Relayed {
  std::string id;
  Json body;
  uint64_t received_at;
};

// A started server with the test pages, a movable clock and a record of what it relayed.
class LanFixture : public ::testing::Test {
 protected:
  void SetUp() override { server_ = start_server(); }
  // The stop must come before the members go away: the server thread uses clock_, mutex_, arrived_
  // and relayed_ through the seams and the callback, and the last three are declared after
  // server_, so they would be destroyed while it still runs.
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::shared_ptr<LanServer> start_server(std::vector<std::string> addresses = {"192.168.1.20"}) {
    // Port 0 lets the system pick a free port, so tests do not collide; they read the real one
    // from port().
    auto s = LanServer::start(0, std::move(addresses), relay_callback(), seams());
    // ASSERT macros need a function that returns void, so a failed start is recorded here and
    // returned as null. That is why tests begin with ASSERT_TRUE(server_).
    if (!s) ADD_FAILURE() << s.error();
    return s ? *s : nullptr;
  }

  Seams seams() {
    Seams s;
    s.pages = [](std::string_view asset) -> std::optional<std::string> {
      auto it = kTestPages.find(asset);
      if (it == kTestPages.end()) return std::nullopt;
      return it->second;
    };
    s.now = [this] { return clock_.now(); };
    return s;
  }

  // Runs on the server thread, so it only stores the relay and signals; anything slower would hold
  // up the loop that the test is watching.
  RelayCallback relay_callback() {
    return [this](const std::string& id, const Json& body, uint64_t received_at) {
      std::lock_guard lock(mutex_);
      relayed_.push_back({id, body, received_at});
      arrived_.notify_all();
    };
  }

  std::optional<Relayed> next_relay(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before any waiting, so a relay that came in earlier is not missed,
    // and a wait of 0 ms simply asks whether one is already there.
    if (!arrived_.wait_for(lock, wait, [&] { return !relayed_.empty(); })) return std::nullopt;
    Relayed r = std::move(relayed_.front());
    relayed_.pop_front();
    return r;
  }

  // The LAN address is only a name for the Host check. It has to match the default address given
  // to start_server(), or each request built from it would get 403.
  std::string host() const { return "192.168.1.20:" + std::to_string(server_->port()); }

  std::string request(std::string_view method, std::string_view target, std::string_view headers = "") const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
           std::string(headers) + "\r\n";
  }

  // The length is taken from the body's real size, so oversized or malformed bodies are still
  // framed correctly and reach the relay checks.
  std::string post(std::string_view target, std::string_view body, std::string_view type = "application/json") const {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  // Opens a new connection for each call. `head` tells the reader that the reply has no body, as
  // HTTP requires for HEAD.
  std::optional<Reply> exchange(const std::string& text, bool head = false) {
    Client c(server_->port());
    if (!c.send(text)) return std::nullopt;
    return c.read(5s, head);
  }

  // Returns once at least one whole pass of the loop has run after the call began: a poll
  // parked in one pass is answered at the start of the next, so two polls one after the other
  // span a complete pass.
  void full_pass() {
    for (int k = 0; k < 2; ++k) {
      // Revisions start at 1, so 0 always differs and the poll is answered without moving the
      // clock. A failed ASSERT in here ends only this helper, not the test that called it.
      auto r = exchange(request("GET", "/events?after=0"));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
    }
  }

  TestClock clock_;
  std::shared_ptr<LanServer> server_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Relayed> relayed_;
};

std::string error_json(std::string_view message) { return json::compact(Json{{"error", message}}); }

using corvanta::testing::thread_count;

// A joined thread may linger in /proc for a moment after the join returns.
bool threads_back_to(size_t n) {
  // Uses the real clock, because the thread count is a matter of the system and the test clock
  // would never reach the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (thread_count() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(LanPure, DottedDecimalAndPrivateRanges) {
  struct Case {
    std::string text;
    bool parses;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true, true},       {"127.0.0.1", true, true},       {"172.16.0.1", true, true},
      {"172.31.255.255", true, true}, {"172.32.0.1", true, false},     {"172.15.0.1", true, false},
      {"192.168.1.20", true, true},   {"192.169.0.1", true, false},    {"169.254.3.4", true, true},
      {"169.255.0.1", true, false},   {"203.0.113.5", true, false},    {"8.8.8.8", true, false},
      {"0.0.0.0", true, false},       {"255.255.255.255", true, false}, {"010.0.0.1", false, false},
      {"1.2.3", false, false},        {"1.2.3.4.5", false, false},     {"256.1.1.1", false, false},
      {" 1.2.3.4", false, false},     {"1.2.3.4 ", false, false},      {"fe80::1", false, false},
      {"", false, false},             {"1..2.3", false, false},        {"1234.1.1.1", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto ip = parse_ipv4(k.text);
    EXPECT_EQ(ip.has_value(), k.parses);
    if (ip) {
      EXPECT_EQ(private_ip(*ip), k.is_private);
    }
  }
}

TEST(LanPure, PollAfterReadsTheFirstAfterValue) {
  // 18446744073709551615 is the largest uint64_t, and one more must give 0 instead of wrapping.
  // "++7" loses one plus sign and then fails on the other, and "1 2" fails on the blank.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"/events?after=abc", 0},
      {"/events?after=", 0},
      {"/events?after=-1", 0},
      {"/events?x=1", 0},
      {"/events?after=7&x=1", 7},
      {"/events?after=+7", 7},
      {"/events?after=++7", 0},
      {"/events?after=18446744073709551616", 0},
      {"/events?after=18446744073709551615", 18446744073709551615ull},
      {"/events?x=1&after=9", 9},
      {"/events?after=5after=6", 5},
      {"/events?after=3&after=4", 3},
      {"/events?after=1 2", 0},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(poll_after(target), want) << target;
}

TEST(LanPure, ContentTypeByTheLastExtension) {
  // Only the text after the last dot decides, so "/a.min.css" is a style sheet. "/a.JS" and a path
  // with no dot both fall back to the octet stream type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.js", "text/javascript; charset=utf-8"}, {"/a.css", "text/css; charset=utf-8"},
      {"/a.html", "text/html; charset=utf-8"},      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},                      {"/a.jpg", "image/jpeg"},
      {"/a.jpeg", "image/jpeg"},                    {"/a.webp", "image/webp"},
      {"/a.woff", "font/woff"},                     {"/a.woff2", "font/woff2"},
      {"/a.ico", "image/x-icon"},                   {"/a.JS", "application/octet-stream"},
      {"/a.min.css", "text/css; charset=utf-8"},    {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(content_type_for(path), want) << path;
}

// Builds requests by hand because a client on this machine cannot pose as a public, IPv6 or
// missing peer.
TEST(LanPure, ThePeerMustBeAPrivateIpv4Address) {
  struct Case {
    std::optional<http_server::Peer> peer;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {http_server::Peer{"192.168.1.33", true, 5000}, true},
      {http_server::Peer{"127.0.0.1", true, 5000}, true},
      {http_server::Peer{"10.1.2.3", true, 5000}, true},
      {http_server::Peer{"203.0.113.5", true, 5000}, false},
      {http_server::Peer{"172.32.0.1", true, 5000}, false},
      {http_server::Peer{"::1", false, 5000}, false},
      {http_server::Peer{"fe80::1", false, 5000}, false},
      {std::nullopt, false},
  };
  for (const auto& k : cases) {
    http_server::Request r;
    r.method = "GET";
    r.target = "/";
    // Host and Origin are correct in each case, so the peer alone decides the result.
    r.headers = {{"Host", "192.168.1.20:8787"}, {"Origin", "http://192.168.1.20:8787"}};
    r.peer = k.peer;
    EXPECT_EQ(admitted(r, {"192.168.1.20"}, 8787), k.admitted) << (k.peer ? k.peer->address : "none");
  }
}

TEST_F(LanFixture, HostAndOriginDecideAccess) {
  ASSERT_TRUE(server_);
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string name;
    std::string headers;  // the whole header block
    int status;
  };
  const std::vector<Case> cases = {
      {"lan address", "Host: 192.168.1.20:" + port + "\r\n", 200},
      {"loopback", "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"localhost", "Host: localhost:" + port + "\r\n", 403},
      {"no port", "Host: 192.168.1.20\r\n", 403},
      {"other port", "Host: 192.168.1.20:1\r\n", 403},
      {"unknown address", "Host: 192.168.1.21:" + port + "\r\n", 403},
      {"no host", "", 403},
      {"upper-case header name", "HOST: 192.168.1.20:" + port + "\r\n", 200},
      {"first host counts", "Host: 192.168.1.20:" + port + "\r\nHost: evil:1\r\n", 200},
      {"first host refused", "Host: evil:1\r\nHost: 192.168.1.20:" + port + "\r\n", 403},
      {"matching origin", "Host: 192.168.1.20:" + port + "\r\nOrigin: http://192.168.1.20:" + port + "\r\n", 200},
      {"secure origin", "Host: 192.168.1.20:" + port + "\r\nOrigin: https://192.168.1.20:" + port + "\r\n", 403},
      {"origin with slash", "Host: 192.168.1.20:" + port + "\r\nOrigin: http://192.168.1.20:" + port + "/\r\n", 403},
      {"origin of another host", "Host: 192.168.1.20:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 403},
      {"empty origin", "Host: 192.168.1.20:" + port + "\r\nOrigin: \r\n", 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = exchange("GET / HTTP/1.1\r\n" + k.headers + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    // Refusals are JSON errors and the accepted ones get the index page, so the body also proves
    // that the request went past the access check to the page table.
    if (k.status == 403) {
      EXPECT_EQ(r->body, error_json("Local network access only"));
      EXPECT_EQ(*r->header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r->body, "index");
    }
  }
}

TEST_F(LanFixture, APageCarriesItsTypeAndTheThreeFixedHeadersInOrder) {
  ASSERT_TRUE(server_);
  auto r = exchange(request("GET", "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "index");
  ASSERT_GE(r->headers.size(), 4u);
  // Only the first four are compared, in the order respond() writes them; the HTTP layer may add
  // headers of its own after those.
  EXPECT_THAT(std::vector(r->headers.begin(), r->headers.begin() + 4),
              ElementsAre(Pair("Content-Type", "text/html; charset=utf-8"), Pair("Cache-Control", "no-store"),
                          Pair("X-Content-Type-Options", "nosniff"), Pair("Referrer-Policy", "no-referrer")));
}

TEST_F(LanFixture, PathsAliasesAndRefusedPaths) {
  ASSERT_TRUE(server_);
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  const std::string html = "text/html; charset=utf-8", js = "text/javascript; charset=utf-8",
                    css = "text/css; charset=utf-8", json_type = "application/json";
  const std::string missing = error_json("File unavailable");
  // The near misses matter most. "/play/" is an alias by prefix while "/play" is not, "/live/" is
  // no alias, and "/mobile/index.html" is an asset path that phones cannot ask for. "/events"
  // without a query is no poll and ends in the page lookup, while "/index.html?after=1" stays a
  // page although it carries the poll's key.
  const std::vector<Case> cases = {
      {"/", 200, "index", html},
      {"/index.html", 200, "index", html},
      {"/live", 200, "index", html},
      {"/buzzer", 200, "index", html},
      {"/play/ABCD?x=1", 200, "index", html},
      {"/play/", 200, "index", html},
      {"/host", 200, "host html", html},
      {"/host?tab=2", 200, "host html", html},
      {"/host.html", 200, "host html", html},
      {"/host.css", 200, "host css", css},
      {"/host.js", 200, "host js", js},
      {"/hostCore.js", 200, "core js", js},
      {"/player.css", 200, "player css", css},
      {"/player.js", 200, "player js", js},
      {"/play", 404, missing, json_type},
      {"/events", 404, missing, json_type},
      {"/HOST.HTML", 404, missing, json_type},
      {"/a/../index.html", 404, missing, json_type},
      {"/..", 404, missing, json_type},
      {"/index%2Ehtml", 404, missing, json_type},
      {"/index.html\\", 404, missing, json_type},
      {"/mobile/index.html", 404, missing, json_type},
      {"/live/", 404, missing, json_type},
      {"/index.html?after=1", 200, "index", html},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = exchange(request("GET", k.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(*r->header("Content-Type"), k.type);
  }
}

TEST_F(LanFixture, MethodsOtherThanTheRoutedOnesGet405AfterTheAccessCheck) {
  ASSERT_TRUE(server_);
  struct Case {
    std::string method;
    std::string target;
  };
  // Routes compare method and target exactly: a query or a trailing slash on an API path, a POST
  // to the poll path and a lower-case "get" all fall through to 405.
  const std::vector<Case> cases = {{"HEAD", "/"},           {"PUT", "/"},        {"DELETE", "/index.html"},
                                   {"OPTIONS", "/api/mobile"}, {"POST", "/"},   {"POST", "/api/mobile?x=1"},
                                   {"POST", "/api/host/"},  {"POST", "/events?after=1"}, {"get", "/"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    // The HEAD reply is read without a body, since waiting for the announced bytes would never
    // end.
    auto r = exchange(request(k.method, k.target), k.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    if (k.method != "HEAD") {
      EXPECT_EQ(r->body, error_json("Method unavailable"));
    }
  }
  // A refused peer gets 403 even for a method that would get 405.
  auto refused = exchange("HEAD / HTTP/1.1\r\nHost: localhost:1\r\n\r\n", true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(LanFixture, RelayChecksComeInTheirOrder) {
  ASSERT_TRUE(server_);
  // The frame around the text takes 8 bytes, six before it and two after, so 65529 letters make a
  // body one byte over the cap.
  const std::string big(65537 - 8, 'x');  // {"p":"…"} of 65537 bytes
  const std::string over = R"({"p":")" + big + R"("})";
  ASSERT_EQ(over.size(), 65537u);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;
  };
  // Several requests break two rules at once, and the status shows which check came first. The
  // oversized plain text gets 415 and not 413; the oversized body that starts with a bad byte gets
  // 413 and not 400. The UTF-8 cases are well-formed JSON apart from the encoding, so 400 "Invalid
  // request" must come from the check before the parser.
  const std::vector<Case> cases = {
      {"plain text", post("/api/mobile", "{}", "text/plain"), 415, "JSON required"},
      {"capitalised type", post("/api/mobile", "{}", "Application/JSON"), 415, "JSON required"},
      {"short type", post("/api/mobile", "{}", "application/jso"), 415, "JSON required"},
      {"no type", "POST /api/mobile HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\n{}", 415,
       "JSON required"},
      {"415 before 413", post("/api/mobile", over, "text/plain"), 415, "JSON required"},
      {"one byte over", post("/api/mobile", over), 413, "Request too large"},
      {"chunked", "POST /api/mobile HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       413, "Request too large"},
      {"no length", "POST /api/host HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n\r\n", 413,
       "Request too large"},
      {"413 before 400", post("/api/mobile", "\xff" + over.substr(1)), 413, "Request too large"},
      {"not utf-8", post("/api/mobile", "{\"a\":\"\xff\"}"), 400, "Invalid request"},
      {"overlong utf-8", post("/api/mobile", "{\"a\":\"\xc0\xaf\"}"), 400, "Invalid request"},
      {"surrogate", post("/api/mobile", "{\"a\":\"\xed\xa0\x80\"}"), 400, "Invalid request"},
      {"empty body", post("/api/mobile", ""), 400, "Invalid JSON"},
      {"array", post("/api/mobile", "[1]"), 400, "Invalid JSON"},
      {"string", post("/api/mobile", "\"x\""), 400, "Invalid JSON"},
      {"number", post("/api/mobile", "5"), 400, "Invalid JSON"},
      {"truncated", post("/api/host", "{\"a\":"), 400, "Invalid JSON"},
      {"mobile claims host", post("/api/mobile", R"({"hostRemote":null})"), 400, "Invalid request"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = exchange(k.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, error_json(k.error));
  }
  // Each request has been answered by now, and a refusal returns before the callback is reached,
  // so no waiting is needed.
  EXPECT_FALSE(next_relay(0ms));
}

// A body whose framing could be read two ways is refused by the HTTP layer before any relay
// check: neither a length nor a content type makes it a relay.
TEST_F(LanFixture, ABodyFramedTwoWaysIsRefusedBeforeTheRelayChecks) {
  ASSERT_TRUE(server_);
  const std::string start = "POST /api/mobile HTTP/1.1\r\nHost: " + host() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"gzip and a length", start + "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
                                    "Content-Length: 2\r\n\r\n{}"},
      {"chunked and a length", start + "Content-Type: application/json\r\nContent-Length: 12\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"identity and a length, not JSON", start + "Content-Type: text/plain\r\nTransfer-Encoding: identity\r\n"
                                                  "Content-Length: 2\r\n\r\n{}"},
      {"gzip then chunked", start + "Content-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                    "2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(server_->port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // An empty body tells the HTTP layer's refusal from the loop's own, which carry a JSON error.
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(c.closed_by_server());
  }
  full_pass();  // anything let through would have been relayed by now
  EXPECT_FALSE(next_relay(0ms));
}

TEST_F(LanFixture, RelaysCarryTheirBodyAndTheProducersAnswer) {
  ASSERT_TRUE(server_);
  // Taken in wall-clock milliseconds before the post is sent, because received_at comes from the
  // system clock and not from the test clock.
  const uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  Client phone(server_->port());
  // The added charset shows that the content type is matched by its beginning and may carry
  // parameters.
  ASSERT_TRUE(phone.send(post("/api/mobile", R"({"op":"join","n":1})", "application/json; charset=utf-8")));
  auto first = next_relay();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::compact(first->body), R"({"op":"join","n":1})");
  EXPECT_GE(first->received_at, before);

  Client host_phone(server_->port());
  ASSERT_TRUE(host_phone.send(post("/api/host", R"({"hostRemote":1})")));
  auto second = next_relay();
  ASSERT_TRUE(second);
  // The host's body is wrapped whole, even when it uses the same key itself, so it cannot set
  // anything at the outer level.
  EXPECT_EQ(json::compact(second->body), R"({"hostRemote":{"hostRemote":1}})");

  // One instance id, numbers from 1.
  const std::string instance = first->id.substr(0, 36);
  auto parsed = uuid::parse(instance);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_EQ(parsed->str(), instance);
  EXPECT_EQ(first->id, instance + ":1");
  EXPECT_EQ(second->id, instance + ":2");

  server_->answer_relay(first->id, 200, Json{{"ok", true}});
  auto answer = phone.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(*answer->header("Content-Type"), "application/json");
  EXPECT_EQ(*answer->header("Referrer-Policy"), "no-referrer");
  server_->answer_relay(first->id, 201, Json{{"again", true}});  // already answered: ignored
  server_->answer_relay("never-relayed", 200, Json(nullptr));
  // Neither the second answer nor the one for an unknown id may put another byte on the
  // connection.
  EXPECT_FALSE(phone.readable(100ms));

  // 600 is the first status above the allowed range. The phone still gets a reply, a 500 in place
  // of the producer's answer.
  server_->answer_relay(second->id, 600, Json{{"x", 1}});
  auto invalid = host_phone.read();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 500);
  EXPECT_EQ(invalid->body, error_json("Invalid request"));

  // A new server has a new instance id and counts from 1 again.
  server_->stop();
  server_ = start_server();
  ASSERT_TRUE(server_);
  Client again(server_->port());
  ASSERT_TRUE(again.send(post("/api/mobile", "{}")));
  auto third = next_relay();
  ASSERT_TRUE(third);
  EXPECT_NE(third->id.substr(0, 36), instance);
  EXPECT_EQ(third->id.substr(36), ":1");
}

TEST_F(LanFixture, BodilessStatusesAndExactlyTheLargestBody) {
  ASSERT_TRUE(server_);
  // 65528 letters plus the 8 bytes of the frame give exactly kMaxBody, which must still be
  // accepted.
  const std::string at_cap = R"({"p":")" + std::string(65536 - 8, 'y') + R"("})";
  ASSERT_EQ(at_cap.size(), 65536u);
  for (uint16_t status : {204, 304}) {
    Client phone(server_->port());
    ASSERT_TRUE(phone.send(post("/api/mobile", at_cap)));
    auto relayed = next_relay();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->body["p"].get<std::string>().size(), 65536u - 8);
    // The data passed here must be dropped: the phone sees neither a body nor a Content-Length.
    server_->answer_relay(relayed->id, status, Json{{"ignored", true}});
    auto r = phone.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), nullptr);
  }
}

TEST_F(LanFixture, ARelayExpiresOnlyAfterMoreThanElevenSeconds) {
  ASSERT_TRUE(server_);
  // Both posts arrive at the same reading of the stopped clock, so they reach eleven seconds
  // together. One is answered at that moment and the other is left to pass it.
  Client waiting(server_->port());
  ASSERT_TRUE(waiting.send(post("/api/mobile", R"({"a":1})")));
  auto kept = next_relay();
  ASSERT_TRUE(kept);
  Client expiring(server_->port());
  ASSERT_TRUE(expiring.send(post("/api/mobile", R"({"a":2})")));
  auto expired = next_relay();
  ASSERT_TRUE(expired);

  clock_.advance(11s);  // exactly 11 seconds still waits
  full_pass();
  server_->answer_relay(kept->id, 200, Json{{"late", "but in time"}});
  auto in_time = waiting.read();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(in_time->status, 200);

  // Now the age is 11001 ms, which is more than the limit. No request is sent to trigger the
  // expiry; the loop finds it on its own pass.
  clock_.advance(1ms);
  auto r = expiring.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, error_json("Producer is not responding. Keep its window open."));
  server_->answer_relay(expired->id, 200, Json{{"too", "late"}});  // ignored
  EXPECT_FALSE(expiring.readable(100ms));
}

TEST_F(LanFixture, LongPollsWaitForAChangeOrTheirDeadline) {
  ASSERT_TRUE(server_);
  EXPECT_EQ(server_->revision(), 1u);
  // A phone that knows another revision is answered in the next pass, larger or smaller alike.
  for (std::string after : {"0", "5"}) {
    auto r = exchange(request("GET", "/events?after=" + after));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"revision":1})");
    EXPECT_EQ(*r->header("Content-Type"), "application/json");
  }

  Client current(server_->port()), timed(server_->port());
  ASSERT_TRUE(current.send(request("GET", "/events?after=1")));
  full_pass();
  // The phone already knows revision 1 and the clock has not moved, so the poll must still be
  // waiting after a complete pass.
  EXPECT_FALSE(current.readable(0ms));
  server_->raise_revision();
  auto woken = current.read();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->body, R"({"revision":2})");

  ASSERT_TRUE(timed.send(request("GET", "/events?after=2")));
  full_pass();
  // Exactly 20 seconds is enough here, unlike for relays, because a poll's deadline counts as
  // reached at equality.
  clock_.advance(20s);
  auto ran_out = timed.read();
  ASSERT_TRUE(ran_out);
  EXPECT_EQ(ran_out->status, 200);
  // The number is the one the phone already had: a poll that runs out gets an ordinary 200 and not
  // an error.
  EXPECT_EQ(ran_out->body, R"({"revision":2})");
}

bool enough_descriptors(rlim_t wanted) {
  (void)local_wifi::raise_fd_limit();
  // Raising the limit may not succeed, so its result is ignored and the soft limit now in force
  // decides.
  rlimit l{};
  return ::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur >= wanted;
}

TEST_F(LanFixture, The1025thParkedPollIsRefused) {
  ASSERT_TRUE(server_);
  // Client and server run in this one process, so each connection takes two descriptors: 2 * 1024
  // + 200 = 2248 are asked for, with the 200 to spare for everything else.
  if (!enough_descriptors(2 * kMaxParked + 200)) GTEST_SKIP() << "not enough file descriptors";
  std::vector<std::unique_ptr<Client>> polls;
  for (size_t k = 0; k < kMaxParked; ++k) {
    polls.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(polls.back()->send(request("GET", "/events?after=1")));
  }
  // Once every poll is parked the next one is refused; until then a probe that knows another
  // revision is parked and answered in the next pass, so each probe is one pass.
  std::optional<Reply> refused;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    auto r = exchange(request("GET", "/events?after=0"));
    ASSERT_TRUE(r);
    if (r->status == 503) refused = r;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, error_json("Too many connections"));
  // The refusals must not have disturbed the parked polls; none of them may have been answered
  // before the revision rises.
  for (auto& p : polls) EXPECT_FALSE(p->readable(0ms));
  server_->raise_revision();
  for (auto& p : polls) {
    auto r = p->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"revision":2})");
  }
}

TEST_F(LanFixture, The513thPendingRelayIsRefused) {
  ASSERT_TRUE(server_);
  if (!enough_descriptors(2 * kMaxPending + 200)) GTEST_SKIP() << "not enough file descriptors";
  std::vector<std::unique_ptr<Client>> phones;
  for (size_t k = 0; k < kMaxPending; ++k) {
    phones.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(phones.back()->send(post("/api/mobile", "{}")));
    // Waiting for each relay makes sure that it is already in the pending map, so after the loop
    // the count is exactly 512. The clock stands still, so none of them expires meanwhile.
    ASSERT_TRUE(next_relay());
  }
  // Sent to the other endpoint to show that player and host posts share one cap.
  auto busy = exchange(post("/api/host", "{}"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, error_json("Local server is busy"));
}

TEST_F(LanFixture, StopAnswersEverythingHeldAndClosesThePort) {
  ASSERT_TRUE(server_);
  const uint16_t port = server_->port();
  Client poll(port), phone(port);
  ASSERT_TRUE(poll.send(request("GET", "/events?after=1")));
  ASSERT_TRUE(phone.send(post("/api/mobile", "{}")));
  auto relayed = next_relay();
  ASSERT_TRUE(relayed);
  // Lets the poll be parked before the stop. The relay needs no such step, as next_relay() has
  // already shown it to be pending.
  full_pass();

  server_->stop();
  EXPECT_FALSE(server_->running());
  for (Client* c : {&poll, &phone}) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, error_json("Local Wi-Fi stopped"));
  }
  server_->answer_relay(relayed->id, 200, Json(nullptr));  // of a stopped server: ignored
  // stop() returns only after the thread has ended and closed the port, so a new connection must
  // fail at once.
  Client late(port);
  EXPECT_FALSE(late.connected());
  server_->stop();  // a second stop is harmless
}

// The server thread belongs to its LanServer and never holds it: dropping the last handle, with
// no stop before, ends the loop, answers what it held and joins the thread before it returns.
TEST_F(LanFixture, DroppingTheLastHandleStopsAndJoinsTheServerThread) {
  // The fixture's own server goes first, so that the count below is taken with no server thread
  // running.
  server_->stop();
  server_.reset();
  const size_t before = thread_count();
  server_ = start_server();
  ASSERT_TRUE(server_);
  const uint16_t port = server_->port();
  Client poll(port);
  ASSERT_TRUE(poll.send(request("GET", "/events?after=1")));
  full_pass();
  // With no other handle left, this runs the destructor, which has to join the thread before the
  // reset returns.
  server_.reset();  // the only handle
  auto r = poll.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, error_json("Local Wi-Fi stopped"));
  Client late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
}

#ifdef CORVANTA_FAILPOINTS  // the hook that breaks a server is in test builds only
TEST_F(LanFixture, AFailedReceiveEndsTheLoopLikeAStop) {
  ASSERT_TRUE(server_);
  Client poll(server_->port());
  ASSERT_TRUE(poll.send(request("GET", "/events?after=1")));
  full_pass();
  server_->break_receive_for_test();
  auto r = poll.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, error_json("Local Wi-Fi stopped"));
  EXPECT_FALSE(server_->running());  // cleared before the end steps answer anything
  // The revision still counts for a server that ended by itself.
  server_->raise_revision();
  EXPECT_EQ(server_->revision(), 2u);
}
#endif

TEST_F(LanFixture, ABusyPortIsTriedElevenTimesWithTenPauses) {
  ASSERT_TRUE(server_);
  // The fixture's server holds this port, which makes each bind attempt below fail.
  const uint16_t busy = server_->port();
  std::vector<std::chrono::milliseconds> pauses;
  Seams s = seams();
  // start() calls this on the test's own thread, so the vector needs no lock, and as nothing
  // sleeps the retries take no real time.
  s.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  auto refused = LanServer::start(busy, {"192.168.1.20"}, {}, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot open Local Wi-Fi port " + std::to_string(busy) + ": Address already in use");
  // Eleven attempts have ten gaps between them; a pause after the last failure would show up as an
  // eleventh entry.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, 20ms));

  // The eleventh attempt counts: the port frees during the last pause.
  pauses.clear();
  s.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // stop() has closed the port by the time it returns, so the attempt right after this pause
    // finds it free.
    if (pauses.size() == 10) server_->stop();
  };
  auto taken = LanServer::start(busy, {"192.168.1.20"}, {}, s);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ((*taken)->port(), busy);
  EXPECT_EQ(pauses.size(), 10u);
  (*taken)->stop();
}

TEST_F(LanFixture, APageTheSourceLacksIsNotServed) {
  Seams s = seams();
  s.pages = [](std::string_view asset) -> std::optional<std::string> {
    if (asset == "/mobile/index.html") return std::string("only index");
    return std::nullopt;
  };
  auto partial = LanServer::start(0, {"192.168.1.20"}, {}, s);
  ASSERT_TRUE(partial);
  Client c((*partial)->port());
  ASSERT_TRUE(c.send("GET /host HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*partial)->port()) + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  (*partial)->stop();
}

}  // namespace
}  // namespace corvanta::lan_http
