/*
 * Drives the commands against a real LanServer, with loopback clients playing the phones. Commands
 * are called straight through the catalogue, and the events they cause travel from the shell
 * through a pipe to a reader thread, which parses them into a queue the tests consume. Discovery,
 * pages, clock and pauses are replaced, so address lists are fixed and timeouts pass only when a
 * test moves the clock. The address and descriptor-limit tests at the end need no fixture.
 */
#include "lan/local_wifi.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan/local_wifi_state.hpp"
#include "tests/support/loopback_client.hpp"
#include "platform/failpoint.hpp"
#include "shell/headless_shell.hpp"
#include "platform/json.hpp"

namespace corvanta::local_wifi {
namespace {

using namespace std::chrono_literals;
using loopback::Client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Time stands still at start plus the offset. The offset is atomic because the test moves it while
// a server may be reading the clock from its own thread.
struct FrozenClock {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ms{0};
  std::chrono::steady_clock::time_point now() const { return start + std::chrono::milliseconds(offset_ms.load()); }
};

// A headless shell that is never run, writing its lines into a pipe that a reader thread
// collects; the Local Wi-Fi state with filled seams; the five commands in a catalogue.
class WifiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(out_), 0);
    // Reading this descriptor gives end of file at once, so the shell has an input that never
    // delivers anything.
    in_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(in_, 0);
    // Started before the first line is written, because the drain at the end of the setup waits
    // for lines that only this thread can deliver.
    reader_ = std::thread([this] { read_lines(); });
    shell_ = std::make_unique<shell::HeadlessShell>(in_, out_[1]);
    app_ = std::make_unique<AppHandle>(*shell_, AppIdentity{"com.corvanta.test", "Corvanta", "0"});

    Options options;
    // Reads the list at each start instead of copying it now, so set_addresses() works after the
    // setup.
    options.discover = [this] {
      std::lock_guard lock(mutex_);
      return discovered_;
    };
    // Only one page exists; any other asset is reported as missing.
    options.server.pages = [](std::string_view asset) -> std::optional<std::string> {
      if (asset == "/mobile/index.html") return std::string("player page");
      return std::nullopt;
    };
    options.server.now = [this] { return clock_.now(); };
    // Pauses return at once, so waits that go through this seam cost the tests no real time.
    options.server.pause = [](std::chrono::milliseconds) {};
    auto state = std::make_shared<LocalWifiState>(std::move(options));
    // A plain pointer for direct access. It is valid only while app_ keeps the state, so it must
    // not be used once app_ is reset.
    state_ = state.get();
    app_->manage(state);
    register_commands(catalogue_);
    // Two windows are needed: main may change the show, and viewer-1 is the caller that must be
    // refused.
    ASSERT_TRUE(shell_->create_window(shell::WindowBuilder::from({.label = "main", .url = "index.html"})));
    ASSERT_TRUE(shell_->create_window(shell::WindowBuilder::from({.label = "viewer-1", .url = "index.html"})));
    // Discards whatever the window creation wrote, so each test begins with an empty queue.
    drain();
  }

  void TearDown() override {
    // Must go before the shell, since the relay callback of a running server holds a reference to
    // it.
    app_.reset();  // stops a server still running
    shell_.reset();
    ::close(out_[1]);
    // The write end was closed just above, so read() returns 0 and the thread ends. Joining
    // earlier would hang, and the read end may close only after the join.
    reader_.join();
    ::close(out_[0]);
    ::close(in_);
  }

  // Cuts the byte stream into lines. A read may end in the middle of one: after a complete line
  // followed by half of another, the half stays in the buffer until the next read completes it.
  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      // End of file and a read error both end the thread.
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        auto parsed = json::parse(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
        // Lines that are not valid JSON are dropped, so a test notices them only through a missing
        // event.
        if (!parsed) continue;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(*parsed));
        line_ready_.notify_all();
      }
    }
  }

  // The next event line of that name, skipping others.
  std::optional<Json> next_event(std::string_view name, std::chrono::milliseconds wait = 5s) {
    // Skipped lines are consumed, not put back, so a test that needs several events must ask for
    // them in the order they are written.
    std::unique_lock lock(mutex_);
    // One deadline covers the whole search; unrelated lines do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (!lines_.empty()) {
        Json line = std::move(lines_.front());
        lines_.pop_front();
        if (line.contains("event") && line["event"] == name) return line;
      }
      // A line that arrives just as the time runs out is still examined: the search gives up only
      // on a timeout with an empty queue.
      if (line_ready_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) return std::nullopt;
    }
  }

  // Every event line written so far, after a marker line proves the pipe is caught up.
  std::vector<Json> events_so_far() {
    (void)shell_->emit("test-marker", Json(nullptr));
    std::vector<Json> out;
    // The pipe keeps the order, so whatever was emitted before the marker has been collected once
    // the marker appears. This is what lets a test assert that no event was sent. If the marker
    // never comes, the wait inside next_any_event() ends the loop.
    while (auto e = next_any_event()) {
      if ((*e)["event"] == "test-marker") break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  std::optional<Json> next_any_event() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The five seconds start afresh for each line, unlike the single deadline of next_event().
      if (!line_ready_.wait_for(lock, 5s, [&] { return !lines_.empty(); })) return std::nullopt;
      Json line = std::move(lines_.front());
      lines_.pop_front();
      if (line.contains("event")) return line;
    }
  }

  void drain() { (void)events_so_far(); }

  // Calls the handler directly on the test thread, bypassing the shell's input. The window label
  // defaults to main and can be set to try a refused caller.
  Result<Json> invoke(std::string_view name, Json args = Json::object(), std::string window = "main") {
    const command::Command* c = catalogue_.find(name);
    if (!c) return fail("unknown command");
    EXPECT_EQ(c->kind, command::Kind::Sync);
    shell::Invocation inv;
    inv.command = std::string(name);
    inv.payload = std::move(args);
    inv.window = std::move(window);
    // The promise ignores its outcome, because the tests look at the handler's return value.
    inv.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    command::Call call(*app_, std::move(inv));
    return c->handler(call);
  }

  // Port 0 unless told: tests never take a fixed port.
  Result<Json> start(std::string session = "show-1", Json port = Json(0), std::string window = "main") {
    // The port is passed as raw JSON so that a test can choose any value to send.
    Json request = Json::object();
    request["sessionId"] = session;
    request["port"] = port;
    return invoke("native_lan_start", Json{{"request", request}}, std::move(window));
  }

  void set_addresses(std::vector<std::string> list) {
    std::lock_guard lock(mutex_);
    discovered_ = std::move(list);
  }

  // Returns a shared pointer, so a test can go on inspecting a server after its show was replaced.
  // The lock is released on return and works even when poisoned.
  std::shared_ptr<lan_http::LanServer> server() {
    auto active = state_->active.lock_anyway();
    return *active ? (*active)->server : nullptr;
  }

  // Compared as text, so the key order and the explicit nulls are part of the expectation.
  std::string stopped_json() const { return R"({"running":false,"sessionId":null,"port":null,"addresses":[]})"; }

  FrozenClock clock_;
  int out_[2] = {-1, -1};
  int in_ = -1;
  std::thread reader_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<AppHandle> app_;
  LocalWifiState* state_ = nullptr;
  command::Catalogue catalogue_;
  std::mutex mutex_;
  std::condition_variable line_ready_;
  std::deque<Json> lines_;
  // Three private addresses, so that selecting the last one can tell a swap from a rotation.
  std::vector<std::string> discovered_ = {"192.168.1.20", "10.8.0.2", "172.16.0.9"};
};

TEST_F(WifiFixture, StartAnnouncesAndReportsTheRunningShow) {
  auto started = start("show-1");
  ASSERT_TRUE(started) << started.error();
  auto s = server();
  ASSERT_TRUE(s);
  const uint16_t port = s->port();
  // Port 0 was requested, so this must be the port the system really assigned.
  EXPECT_NE(port, 0);
  const std::string running = R"({"running":true,"sessionId":"show-1","port":)" + std::to_string(port) +
                              R"(,"addresses":["192.168.1.20","10.8.0.2","172.16.0.9"]})";
  EXPECT_EQ(json::compact(*started), running);
  auto event = next_event("kvx-local-wifi-status");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["to"], "*");
  EXPECT_EQ(json::compact((*event)["payload"]), running);
  // Asked from viewer-1: reading the status is open to other windows.
  EXPECT_EQ(json::compact(invoke("native_lan_status", Json::object(), "viewer-1").value()), running);

  // The server admits its own addresses, as discovered at start.
  Client phone(port);
  // The connection itself runs over loopback; it is the Host header that names one of the
  // discovered addresses.
  ASSERT_TRUE(phone.send("GET / HTTP/1.1\r\nHost: 10.8.0.2:" + std::to_string(port) + "\r\n\r\n"));
  auto page = phone.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "player page");
}

// Several calls are wrong in two ways at once, and the message shows which check ran first.
TEST_F(WifiFixture, StartFailuresComeInOrderChangeNothingAndAnnounceNothing) {
  // The argument is read first, then the caller, then the show.
  auto bad = invoke("native_lan_start", Json{{"request", Json{{"port", 1}}}}, "viewer-1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), StartsWith("invalid args `request` for command `native_lan_start`"));
  // 70000 is above 65535, so reading the argument fails before a server is tried.
  auto wrong_port = invoke("native_lan_start", Json{{"request", Json{{"sessionId", "s"}, {"port", 70000}}}});
  ASSERT_FALSE(wrong_port);
  EXPECT_THAT(wrong_port.error(), HasSubstr("u16"));
  // The session is empty and the caller is wrong; the caller's error must win.
  EXPECT_EQ(start("", Json(0), "viewer-1").error(), "Use the main Producer window.");
  EXPECT_EQ(start("").error(), "Choose a show first.");

  set_addresses({});
  EXPECT_EQ(start().error(), "Connect this computer to your router first, then try again.");
  set_addresses({"192.168.1.20"});

  // A port that stays busy.
  auto holder = lan_http::LanServer::start(0, {}, {}, {});
  ASSERT_TRUE(holder);
  const uint16_t busy = (*holder)->port();
  EXPECT_EQ(start("show-1", Json(busy)).error(),
            "Cannot open Local Wi-Fi port " + std::to_string(busy) + ": Address already in use");
  (*holder)->stop();

  // Comes last because from here on the commands that need the lock fail. The address and relay id
  // below are unknown as well, yet the lock error is reported first.
  state_->active.poison();
  EXPECT_EQ(start().error(), "Local Wi-Fi lock failed");
  EXPECT_EQ(invoke("native_lan_stop").error(), "Local Wi-Fi lock failed");
  EXPECT_EQ(invoke("native_lan_select_address", Json{{"request", Json{{"address", "x"}}}}).error(),
            "Local Wi-Fi lock failed");
  EXPECT_EQ(invoke("native_lan_reply", Json{{"request", Json{{"id", "x"}, {"status", 200}, {"data", 1}}}}).error(),
            "Local Wi-Fi lock failed");
  // The status is read all the same.
  EXPECT_EQ(json::compact(invoke("native_lan_status").value()), stopped_json());

  // Covers all the calls above at once: none of the failures, nor the status query, may emit an
  // event.
  EXPECT_TRUE(events_so_far().empty());
}

TEST_F(WifiFixture, ASecondStartWhileRunningIsRefused) {
  ASSERT_TRUE(start("show-1"));
  // Removes the event of the first start, so the emptiness check below speaks only for the refused
  // one.
  drain();
  EXPECT_EQ(start("show-2").error(), "Stop the current Local Wi-Fi show first.");
  EXPECT_EQ(invoke("native_lan_status").value()["sessionId"], "show-1");
  EXPECT_TRUE(events_so_far().empty());
}

TEST_F(WifiFixture, StartRequestReadsAnAbsentOrNullPortAsTheDefault) {
  for (const char* text : {R"({"sessionId":"s"})", R"({"sessionId":"s","port":null})"}) {
    auto r = StartRequest::read(json::parse(text).value());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port.value_or(kDefaultPort), 8787);
  }
  auto with_port = StartRequest::read(json::parse(R"({"sessionId":"s","port":9000})").value());
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->port, 9000);
}

// Checks the refusals first, without a show, from the wrong window and for an unknown address,
// then a real choice and its announcement.
TEST_F(WifiFixture, SelectSwapsTheChoiceToTheFront) {
  EXPECT_EQ(invoke("native_lan_select_address", Json{{"request", Json{{"address", "10.8.0.2"}}}}).error(),
            "Local Wi-Fi is stopped");
  ASSERT_TRUE(start());
  const uint16_t port = server()->port();
  drain();
  EXPECT_EQ(invoke("native_lan_select_address", Json{{"request", Json{{"address", "172.16.0.9"}}}}, "viewer-1").error(),
            "Use the main Producer window.");
  EXPECT_EQ(invoke("native_lan_select_address", Json{{"request", Json{{"address", "10.9.9.9"}}}}).error(),
            "Choose an available router address");
  EXPECT_TRUE(events_so_far().empty());

  auto chosen = invoke("native_lan_select_address", Json{{"request", Json{{"address", "172.16.0.9"}}}});
  ASSERT_TRUE(chosen);
  EXPECT_THAT((*chosen)["addresses"].get<std::vector<std::string>>(),
              ElementsAre("172.16.0.9", "10.8.0.2", "192.168.1.20"));
  auto event = next_event("kvx-local-wifi-status");
  ASSERT_TRUE(event);
  EXPECT_EQ(json::compact((*event)["payload"]), json::compact(*chosen));

  // The server's own list, used by the Host check, stays as it was.
  Client phone(port);
  // Uses the address that was just moved to the back: phones that joined through it must still be
  // admitted.
  ASSERT_TRUE(phone.send("GET / HTTP/1.1\r\nHost: 192.168.1.20:" + std::to_string(port) + "\r\n\r\n"));
  auto page = phone.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Stops once with nothing running, then with two clients waiting, to show that both cases succeed
// and that waiting phones get an answer.
TEST_F(WifiFixture, StopAnswersWhatIsHeldAndAnnouncesTheStoppedStatus) {
  auto stopped = invoke("native_lan_stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::compact(*stopped), stopped_json());
  auto first = next_event("kvx-local-wifi-status");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::compact((*first)["payload"]), stopped_json());
  EXPECT_EQ(invoke("native_lan_stop", Json::object(), "viewer-1").error(), "Use the main Producer window.");

  ASSERT_TRUE(start());
  const uint16_t port = server()->port();
  Client poll(port);
  // A fresh server is at revision 1, so a poll for anything after 1 has nothing to report and
  // waits.
  ASSERT_TRUE(poll.send("GET /events?after=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  Client phone(port);
  ASSERT_TRUE(phone.send("POST /api/mobile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  // Seeing the relay event proves that the phone's request is pending before the show is stopped.
  ASSERT_TRUE(next_event("kvx-lan-request"));
  drain();

  auto after = invoke("native_lan_stop");
  ASSERT_TRUE(after);
  EXPECT_EQ(json::compact(*after), stopped_json());
  for (Client* c : {&poll, &phone}) {
    auto r = c->read();
    ASSERT_TRUE(r);
    // Stopping must answer both kinds of waiting client instead of just dropping their
    // connections.
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"Local Wi-Fi stopped"})");
  }
  // A new connection must fail, which shows that the port is no longer listening.
  Client late(port);
  EXPECT_FALSE(late.connected());
  auto events = events_so_far();
  // The stop is announced exactly once, even though two clients were released by it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::compact(events[0]["payload"]), stopped_json());
}

#ifdef CORVANTA_FAILPOINTS  // the hook that breaks a server is in test builds only
// A show outlives its server here: the state still holds session, port and addresses, and only
// `running` turns false.
TEST_F(WifiFixture, AServerThatEndedByItselfKeepsItsShowUntilReplaced) {
  ASSERT_TRUE(start("show-1"));
  auto s = server();
  const uint16_t port = s->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  Client poll(port);
  ASSERT_TRUE(poll.send("GET /events?after=1 HTTP/1.1\r\n" + host + "\r\n"));
  // Two probes one after the other span a whole pass of the loop: the poll is parked by then.
  for (int k = 0; k < 2; ++k) {
    Client probe(port);
    // Asking for anything after 0 is answered at once, because the revision is already 1.
    ASSERT_TRUE(probe.send("GET /events?after=0 HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(probe.read());
  }
  s->break_receive_for_test();
  // The loop's end steps answer the parked poll after they have cleared `running`.
  auto ended = poll.read();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 503);
  // Safe to check without waiting, since the answer read above is sent only after the flag was
  // cleared.
  EXPECT_FALSE(s->running());
  auto status = invoke("native_lan_status").value();
  EXPECT_EQ(json::compact(status), R"({"running":false,"sessionId":"show-1","port":)" + std::to_string(port) +
                                       R"(,"addresses":["192.168.1.20","10.8.0.2","172.16.0.9"]})");
  // The ended show's revision still counts.
  on_entity_changed(*state_, "TextRound");
  // The revision goes from 1 to 2 although the server no longer runs.
  EXPECT_EQ(s->revision(), 2u);

  // No stop is needed in between, because lan_start refuses only while the server is running.
  auto again = start("show-2");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["running"], true);
  EXPECT_EQ((*again)["sessionId"], "show-2");
  // The replacement is a new server, so its revision starts again at 1 instead of continuing from
  // 2.
  EXPECT_EQ(server()->revision(), 1u);
}
#endif

TEST_F(WifiFixture, ShutdownWithTheProducerStopsAndAnnouncesOnce) {
  shutdown_with_producer(*app_);
  auto idle = events_so_far();
  // Even with nothing to stop, the closing producer window causes one announcement.
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(json::compact(idle[0]["payload"]), stopped_json());

  ASSERT_TRUE(start());
  const uint16_t port = server()->port();
  // Drops the start event, so the count below covers the shutdown alone.
  drain();
  shutdown_with_producer(*app_);
  auto events = events_so_far();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::compact(events[0]["payload"]), stopped_json());
  Client late(port);
  EXPECT_FALSE(late.connected());

  // A poisoned lock skips the stop but still announces.
  state_->active.poison();
  shutdown_with_producer(*app_);
  // status() reads through the poisoned lock, which is why an event can still be sent.
  EXPECT_EQ(events_so_far().size(), 1u);
}

// Follows one request from phone to producer window and back, then the replies that come twice,
// carry an odd status, arrive too late or find no show.
TEST_F(WifiFixture, RepliesTravelBackToThePhone) {
  ASSERT_TRUE(start());
  const uint16_t port = server()->port();
  // Computes Content-Length from the body, so the requests stay well formed whatever a test posts.
  auto post = [&](std::string_view body) {
    return "POST /api/mobile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  Client phone(port);
  ASSERT_TRUE(phone.send(post(R"({"want":"state"})")));
  auto event = next_event("kvx-lan-request");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["to"], "main");
  const Json& payload = (*event)["payload"];
  const std::string id = payload["id"].get<std::string>();
  // The id has a 36-character prefix, and the first request of a server ends in :1.
  EXPECT_EQ(id.substr(36), ":1");
  EXPECT_EQ(json::compact(payload["body"]), R"({"want":"state"})");
  EXPECT_TRUE(payload["receivedAt"].is_number_unsigned());
  // Checks the order of the keys and not just their presence.
  EXPECT_THAT(std::vector<std::string>({payload.begin().key(), std::next(payload.begin()).key(),
                                        std::next(payload.begin(), 2).key()}),
              ElementsAre("id", "body", "receivedAt"));

  auto reply_args = [](const std::string& relay, Json status, Json data) {
    return Json{{"request", Json{{"id", relay}, {"status", status}, {"data", data}}}};
  };
  // This refusal and the -1 below must leave the request pending; otherwise the valid reply after
  // them would not reach the phone.
  EXPECT_EQ(invoke("native_lan_reply", reply_args(id, 200, Json{{"a", 1}}), "viewer-1").error(),
            "Use the main Producer window.");
  EXPECT_FALSE(invoke("native_lan_reply", reply_args(id, -1, 1)));
  auto answered = invoke("native_lan_reply", reply_args(id, 200, Json{{"a", 1}}));
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->is_null());
  auto r = phone.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":1})");
  // The first reply used up the id, so the second finds nothing, yet the command still answers
  // null.
  auto again = invoke("native_lan_reply", reply_args(id, 200, Json{{"b", 2}}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());

  // A status outside the HTTP range is sent as 500.
  Client odd(port);
  ASSERT_TRUE(odd.send(post("{}")));
  auto odd_event = next_event("kvx-lan-request");
  ASSERT_TRUE(odd_event);
  const std::string odd_id = (*odd_event)["payload"]["id"].get<std::string>();
  // 700 fits a uint16_t, so the command succeeds; the server then replaces both the status and the
  // body.
  ASSERT_TRUE(invoke("native_lan_reply", reply_args(odd_id, 700, Json{{"x", 1}})));
  auto odd_reply = odd.read();
  ASSERT_TRUE(odd_reply);
  EXPECT_EQ(odd_reply->status, 500);
  EXPECT_EQ(odd_reply->body, R"({"error":"Invalid request"})");

  // After the 504 a reply finds nothing and still answers null.
  Client slow(port);
  ASSERT_TRUE(slow.send(post("{}")));
  auto slow_event = next_event("kvx-lan-request");
  ASSERT_TRUE(slow_event);
  // Moves the clock by 11,001 ms in one step, so the request expires without the test waiting that
  // long.
  clock_.offset_ms.fetch_add(11'001);
  auto expired = slow.read();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 504);
  const std::string slow_id = (*slow_event)["payload"]["id"].get<std::string>();
  auto late = invoke("native_lan_reply", reply_args(slow_id, 200, Json{{"late", true}}));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->is_null());

  // With no show the reply is null too.
  ASSERT_TRUE(invoke("native_lan_stop"));
  // Reuses an id from the show that has ended; with no active show it is not even looked up.
  auto stopped = invoke("native_lan_reply", reply_args(id, 200, 1));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_null());
}

TEST_F(WifiFixture, OnlyPhoneEntitiesRaiseTheRevisionAndWakeAParkedPoll) {
  on_entity_changed(*state_, "TextRound");  // no show: nothing, no failure
  ASSERT_TRUE(start());
  auto s = server();
  const uint16_t port = s->port();
  Client poll(port);
  ASSERT_TRUE(poll.send("GET /events?after=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));

  // Near misses: an unrelated name, wrong case, a plural and an empty name. None may match, so the
  // revision stays at 1.
  for (auto other : {"HostRemoteState", "textround", "GameSessions", ""}) on_entity_changed(*state_, other);
  EXPECT_EQ(s->revision(), 1u);
  // Goes through the AppHandle overload, while the other calls use the state directly.
  on_entity_changed(*app_, "TextRound");
  auto woken = poll.read();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->body, R"({"revision":2})");

  for (auto entity : {"GameSession", "PlayerInputOpportunity", "TextRound", "TagWagerRound", "TagWagerGame",
                      "TagWagerGuess", "TilePeekGameState", "PlayerInputResponse"}) {
    EXPECT_TRUE(phone_entity(entity)) << entity;
    on_entity_changed(*state_, entity);
  }
  // The single change above gave 2, and the eight entities add one each: 2 + 8 = 10.
  EXPECT_EQ(s->revision(), 10u);

  state_->active.poison();
  on_entity_changed(*state_, "TextRound");
  // With a poisoned lock the change is silently ignored, so the count stays at 10.
  EXPECT_EQ(s->revision(), 10u);
}

TEST(LocalWifiAddresses, OnlyUsableAddressesOnceEachProbeFirst) {
  struct Case {
    std::string name;
    std::optional<std::string> probe;
    std::vector<std::string> interfaces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"route and interfaces", "192.168.1.20", {"127.0.0.1", "10.8.0.2", "192.168.1.20"}, {"192.168.1.20", "10.8.0.2"}},
      {"no route", std::nullopt, {"10.8.0.2", "169.254.3.4"}, {"10.8.0.2", "169.254.3.4"}},
      {"public route", "203.0.113.9", {"172.31.255.255", "172.32.0.1"}, {"172.31.255.255"}},
      {"only public and loopback", "8.8.4.4", {"127.0.0.1", "127.1.2.3", "8.8.8.8"}, {}},
      {"not addresses", "fe80::1", {"", "10.0.0.01", "10.0.0.1 ", "10.0.0.1"}, {"10.0.0.1"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The lambdas refer to the current case, so this object must not outlive the iteration.
    Discovery d{[&] { return k.probe; }, [&] { return k.interfaces; }};
    EXPECT_EQ(addresses(d), k.want);
  }
}

TEST(LocalWifiAddresses, TheInterfaceListIsReadWithoutSendingAnything) {
  // Only the interface half of the real discovery: the route probe is never run by tests.
  for (const auto& a : system_discovery().interfaces()) EXPECT_TRUE(lan_http::parse_ipv4(a)) << a;
}

TEST(LocalWifiAddresses, ATestBuildTakesTheListFromTheEnvironment) {
  // Without the build flag the variable is never read, and addresses() would run the real
  // discovery.
  if (!failpoint::enabled) GTEST_SKIP() << "test builds only";
  ::setenv("CORVANTA_TEST_LAN_ADDRESSES", "127.0.0.1, 10.0.0.2,,", 1);
  EXPECT_THAT(addresses(), ElementsAre("127.0.0.1", "10.0.0.2"));
  ::setenv("CORVANTA_TEST_LAN_ADDRESSES", "", 1);
  // Set but empty means no addresses, which lets a run imitate a computer without a network.
  EXPECT_TRUE(addresses().empty());
  ::unsetenv("CORVANTA_TEST_LAN_ADDRESSES");
}

// Changes the limit of the whole test process, and it stays raised for tests that run later.
TEST(LocalWifiLimits, TheSoftDescriptorLimitRisesToTheHardOne) {
  auto raised = raise_fd_limit();
  ASSERT_TRUE(raised) << raised.error();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // Reads the limit back from the system, so the returned number is checked against what is really
  // in force.
  EXPECT_EQ(now.rlim_cur, *raised);
  // With an unlimited hard limit the soft one may settle lower, so equality is required only for a
  // finite one.
  if (now.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
  }
}

}  // namespace
}  // namespace corvanta::local_wifi
