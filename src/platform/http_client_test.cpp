/*
 * Sends real requests from the client to a scripted loopback server and compares three views of
 * one exchange: the returned Response or Error, what the callbacks received, and what the server
 * recorded. A typical test scripts a route, builds a Client through make() with the short limits
 * of quick(), calls send() or fetch_to_file(), then asks the fixture what reached it. The last
 * step matters for refusals, since an error alone does not prove that nothing was sent. Two tests
 * run send() on a second thread and use a promise to learn that the body has begun to flow. A few
 * need no server, such as those on option checking and header lookup.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "tests/support/http_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::http_client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using corvanta::testing::HttpFixture;
using corvanta::testing::redirect_to;
using corvanta::testing::Scripted;
using corvanta::testing::TempDir;

constexpr auto kWait = 5s;  // every wait of these tests ends by itself

// Short bounds, so that a fault shows as a failed test within seconds rather than a hang.
Options quick(Options o = {}) {
  o.connect_timeout = 2s;
  o.total_timeout = 10s;
  return o;
}

// Takes the options by value, so a test can pass the same Options again or change its own copy
// later without touching a client already built. Callables inside are copied too, but what they
// capture by reference must still outlive the client.
Client make(Options o = quick()) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return std::move(*c);
}

// Repeats a to z, so the byte at index 27 is 'b' (27 % 26 = 1). Neighbouring bytes differ, which
// makes a lost, doubled or swapped chunk show up when bodies are compared, unless the shift is a
// multiple of 26.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A sink that keeps what it is given.
struct Sink {
  std::string bytes;
  int calls = 0;
  // The returned function holds a pointer to this Sink, so the Sink must stay alive and in place
  // until send() returns. The view is only valid during the call, hence the append into an owned
  // string.
  std::function<Status(std::string_view)> fn() {
    return [this](std::string_view c) {
      bytes.append(c);
      ++calls;
      return ok();
    };
  }
};

// Covers the order of events and the agreement of the numbers: the announced length, the delivered
// count, the last progress report and the bytes themselves must all give 200,000.
TEST(HttpClient, BodyReachesTheSinkWithItsHeadFirst) {
  HttpFixture fx;
  const std::string body = pattern(200'000);
  fx.route("/file", Scripted{.headers = {{"X-Kind", "clip"}}, .body = body});
  Client client = make();

  Sink sink;
  std::vector<std::string> order;
  std::optional<Head> seen_head;
  Progress last{};
  Request r{.url = fx.url("/file")};
  r.on_head = [&](const Head& h) {
    order.push_back("head");
    seen_head = h;
    return true;
  };
  r.on_body = [&](std::string_view c) {
    // Adds "body" only when the last entry is something else, so however many chunks arrive they
    // leave one entry. A chunk before the head would give "body" first, and a second head would
    // add a third entry; both fail the ElementsAre check.
    if (order.empty() || order.back() != "body") order.push_back("body");
    sink.bytes.append(c);
    return ok();
  };
  // Each report overwrites the one before, so after send() returns `last` holds the final one. It
  // equals the full size only if progress is reported again once the last byte is in.
  r.on_progress = [&](const Progress& p) { last = p; };
  auto res = client.send(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->head.status, 200);
  EXPECT_EQ(res->head.content_length, body.size());
  // Asked for in lower case although the route sends "X-Kind", which also exercises the case-blind
  // lookup on a head that came over the wire.
  ASSERT_NE(res->head.header("x-kind"), nullptr);
  EXPECT_EQ(*res->head.header("x-kind"), "clip");
  EXPECT_EQ(res->head.url, fx.url("/file"));
  EXPECT_EQ(res->body_bytes, body.size());
  EXPECT_TRUE(res->body_delivered);
  EXPECT_EQ(sink.bytes, body);
  EXPECT_THAT(order, ElementsAre("head", "body"));
  ASSERT_TRUE(seen_head);
  EXPECT_EQ(seen_head->content_length, body.size());
  EXPECT_EQ(last.downloaded, body.size());
  EXPECT_EQ(last.download_total, body.size());
}

// No on_head is set, so the answer is accepted and the file is created. The target gives no mode
// either, and the check at the end pins the default: the file is readable by its owner only.
TEST(HttpClient, BodyToFileThroughTheFileSeam) {
  HttpFixture fx;
  TempDir dir("http-client");
  const std::string body = pattern(300'000);
  fx.route("/clip.mp4", Scripted{.body = body});
  Client client = make();

  auto res = client.fetch_to_file(Request{.url = fx.url("/clip.mp4")}, FileTarget{dir / "clip.part"});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body_bytes, body.size());
  auto written = fs::read_file(dir / "clip.part");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, body);
  auto st = fs::stat(dir / "clip.part");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, fs::owner_only);
}

// An answer without a body is still a success. The sink must not be called at all, not even with
// an empty chunk, whereas fetch_to_file must still leave a file, with nothing in it.
TEST(HttpClient, NoContentAnswerHasAnEmptyBody) {
  HttpFixture fx;
  TempDir dir("http-client");
  fx.route("/none", Scripted{.status = 204, .omit_content_length = true});
  Client client = make();

  Sink sink;
  auto res = client.send(Request{.url = fx.url("/none"), .on_body = sink.fn()});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->head.status, 204);
  EXPECT_EQ(res->body_bytes, 0u);
  EXPECT_EQ(sink.calls, 0);

  auto to_file = client.fetch_to_file(Request{.url = fx.url("/none")}, FileTarget{dir / "none.part"});
  ASSERT_TRUE(to_file) << to_file.error().message;
  EXPECT_EQ(to_file->head.status, 204);
  // The fallback text tells an absent or unreadable file apart from an empty one: both would look
  // the same if the fallback were "".
  EXPECT_EQ(fs::read_file(dir / "none.part").value_or("missing"), "");
}

// Stopping at the head is the caller's choice and not a failure, so send() returns a value with
// body_delivered false. Callers must look at the status or that flag before they use the body.
TEST(HttpClient, RefusedStatusStopsBeforeTheBodyAndCreatesNoFile) {
  HttpFixture fx;
  TempDir dir("http-client");
  fx.route("/gone", Scripted{.status = 404, .body = pattern(50'000)});
  Client client = make();
  // Integer division keeps the hundreds: 204 / 100 is 2 and passes, 404 / 100 is 4 and stops the
  // exchange.
  auto only_success = [](const Head& h) { return h.status / 100 == 2; };

  Sink sink;
  auto res = client.send(Request{.url = fx.url("/gone"), .on_head = only_success, .on_body = sink.fn()});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->head.status, 404);
  EXPECT_FALSE(res->body_delivered);
  EXPECT_EQ(sink.calls, 0);

  auto to_file = client.fetch_to_file(Request{.url = fx.url("/gone"), .on_head = only_success},
                                      FileTarget{dir / "gone.part"});
  ASSERT_TRUE(to_file) << to_file.error().message;
  EXPECT_EQ(to_file->head.status, 404);
  EXPECT_FALSE(to_file->body_delivered);
  // exists() can itself fail; value_or(true) counts that as "the file is there", so the test
  // cannot pass on a check that did not work.
  EXPECT_FALSE(fs::exists(dir / "gone.part").value_or(true));
}

// Two different lengths in one head (two headers, or a list) make the answer's size unknowable:
// the exchange ends before the caller sees the head, and no file is created. The same value
// repeated counts as one; a length that is not a number is a broken answer.
TEST(HttpClient, AHeadWithTwoDifferentLengthsIsRefusedBeforeAnyFile) {
  HttpFixture fx;
  TempDir dir("http-client");
  const std::string body = pattern(20);
  // The fixture still adds its own Content-Length of 20 here, which gives two headers with
  // different values. The routes that set omit_content_length send only the scripted header, so
  // the list and the word stand alone.
  fx.route("/two", Scripted{.headers = {{"Content-Length", "10"}}, .body = body});
  fx.route("/list", Scripted{.headers = {{"Content-Length", "20, 10"}}, .body = body, .omit_content_length = true});
  fx.route("/same", Scripted{.headers = {{"Content-Length", "20"}}, .body = body});
  fx.route("/same-list", Scripted{.headers = {{"Content-Length", "20,20"}}, .body = body, .omit_content_length = true});
  fx.route("/word", Scripted{.headers = {{"Content-Length", "twenty"}}, .body = body, .omit_content_length = true});
  Client client = make();
  for (const char* path : {"/two", "/list", "/word"}) {
    SCOPED_TRACE(path);
    // The callback below assigns and returns true in one expression. If a head did get through,
    // the exchange would go on to the body, and the sink's call count would show that as well.
    bool head_seen = false;
    Sink sink;
    auto res = client.send(Request{.url = fx.url(path),
                                   .on_head = [&](const Head&) { return head_seen = true; },
                                   .on_body = sink.fn()});
    ASSERT_FALSE(res);
    // Compares the names of the kinds rather than the enum values, so a failure prints readable
    // text instead of two numbers.
    EXPECT_EQ(kind_name(res.error().kind),
              kind_name(std::string_view(path) == "/word" ? ErrorKind::http_protocol : ErrorKind::length_mismatch))
        << res.error().message;
    EXPECT_FALSE(head_seen);
    EXPECT_EQ(sink.calls, 0);
    // The three paths share one target name. That works because none of them may create the file:
    // one left by an earlier pass would fail the later ones too.
    const std::string target = dir / "two.part";
    auto to_file = client.fetch_to_file(Request{.url = fx.url(path)}, FileTarget{target});
    ASSERT_FALSE(to_file);
    EXPECT_FALSE(fs::exists(target).value_or(true));
  }
  // The message must name both values, so that a log shows which lengths were in conflict.
  EXPECT_THAT(client.send(Request{.url = fx.url("/two")}).error().message, HasSubstr("10 and 20"));
  for (const char* path : {"/same", "/same-list"}) {
    SCOPED_TRACE(path);
    Sink sink;
    auto res = client.send(Request{.url = fx.url(path), .on_body = sink.fn()});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->head.content_length, 20u);
    EXPECT_EQ(sink.bytes, body);
  }
}

// Bodies that must end the exchange with an error the caller can tell apart.
struct BodyCase {
  // One row of the table below, filled by position. An empty max_body_bytes means no limit, and a
  // stall rate of 0 turns the stall check off, so each row can trip only the fault it is about.
  const char* name;
  Scripted script;
  std::optional<std::uint64_t> max_body_bytes;
  std::uint64_t stall_bytes_per_second = 0;
  std::chrono::milliseconds total_timeout = 10s;
  ErrorKind kind;
  std::size_t most_delivered;  // the sink never sees more than this
};

TEST(HttpClient, BodyFaultsEndTheExchangeWithTheirKind) {
  const std::string big = pattern(16 << 20);
  // The numbers sit on the edges. A limit of 4999 against 5000 bytes is over by one: with a length
  // announced nothing is delivered, without one up to 4999 bytes may be. At 50 bytes a second,
  // 100,000 bytes would take 2000 s, so the 1000 bytes a second stall limit ends it first. 1 MiB
  // at 20,000 bytes a second needs about 52 s, far over the 1000 ms total, and with the stall
  // check off only the time-out can fire.
  const BodyCase cases[] = {
      {"breaks off before its length", Scripted{.body = pattern(4000), .break_after = 1500}, {}, 0, 10s,
       ErrorKind::length_mismatch, 1500},
      {"runs past its length", Scripted{.body = pattern(150), .content_length = 100}, {}, 0, 10s,
       ErrorKind::length_mismatch, 100},
      {"passes the size limit", Scripted{.body = big}, 64 * 1024, 0, 10s, ErrorKind::too_large, 64 * 1024},
      {"announces more than the limit", Scripted{.body = pattern(5000)}, 4999, 0, 10s, ErrorKind::too_large, 0},
      {"passes the limit without a length", Scripted{.body = pattern(5000), .omit_content_length = true}, 4999,
       0, 10s, ErrorKind::too_large, 4999},
      {"trickles under the stall limit", Scripted{.body = pattern(100'000), .bytes_per_second = 50}, {}, 1000,
       10s, ErrorKind::stalled, 100'000},
      {"outlasts the total time-out", Scripted{.body = pattern(1 << 20), .bytes_per_second = 20'000}, {}, 0,
       1000ms, ErrorKind::timed_out, 1 << 20},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture fx;
    fx.route("/body", c.script);
    Options o = quick();
    o.stall_bytes_per_second = c.stall_bytes_per_second;
    // Must stay well under the 10 s total time-out, or the trickling case would end as timed_out
    // before the stall window had run out.
    o.stall_window = 1s;
    o.total_timeout = c.total_timeout;
    Client client = make(o);
    Sink sink;
    auto res = client.send(Request{.url = fx.url("/body"), .max_body_bytes = c.max_body_bytes, .on_body = sink.fn()});
    // Reports and moves on instead of using ASSERT, which would leave the test and skip the
    // remaining rows. The jump is needed because error() may only be read when there is no value.
    if (res) {
      ADD_FAILURE() << "the exchange succeeded";
      continue;
    }
    EXPECT_EQ(kind_name(res.error().kind), kind_name(c.kind)) << res.error().message;
    EXPECT_FALSE(res.error().message.empty());
    // An upper bound and not an exact count, since how many bytes arrive before the fault is
    // noticed depends on how the body is split into chunks.
    EXPECT_LE(sink.bytes.size(), c.most_delivered);
  }
}

// Looks at the limit from the server's side: the client must drop the connection and not read the
// rest in silence. Without an announced length, only the count of received bytes can trip the
// limit.
TEST(HttpClient, SizeLimitCutsTheConnectionBeforeTheServerHasSentEverything) {
  HttpFixture fx;
  const std::string big = pattern(16 << 20);
  fx.route("/big", Scripted{.body = big, .omit_content_length = true});
  Client client = make();
  Sink sink;
  auto res = client.send(Request{.url = fx.url("/big"), .max_body_bytes = 100'000, .on_body = sink.fn()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::too_large) << res.error().message;
  EXPECT_LE(sink.bytes.size(), 100'000u);
  // send() returns as soon as the client gives up, while the server may still be writing, so its
  // record is waited for before it is read.
  auto served = fx.wait_served("/big", kWait);
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->complete);
  EXPECT_TRUE(served->peer_gone);
  // The body is 16 MiB so that socket buffers cannot plausibly swallow it whole. With a small one
  // the server could finish writing before it noticed that the client had gone.
  EXPECT_LT(served->body_bytes_sent, big.size());
}

TEST(HttpClient, AnnouncedLengthOverTheLimitCreatesNoFile) {
  HttpFixture fx;
  TempDir dir("http-client");
  fx.route("/big", Scripted{.body = pattern(5000)});
  Client client = make();
  auto res = client.fetch_to_file(Request{.url = fx.url("/big"), .max_body_bytes = 4999}, FileTarget{dir / "big.part"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::too_large) << res.error().message;
  EXPECT_FALSE(fs::exists(dir / "big.part").value_or(true));
  // The limit is inclusive: the same 5000 bytes fail at 4999 and pass at 5000. The first call left
  // no file, so this one also shows that the path is still free to use.
  auto fits = client.fetch_to_file(Request{.url = fx.url("/big"), .max_body_bytes = 5000}, FileTarget{dir / "big.part"});
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fs::read_file(dir / "big.part").value_or("").size(), 5000u);
}

// The three Location values take different forms: relative ("b"), absolute, and a path with a
// query. The rule must receive each one already resolved to a full address, in hop order.
TEST(HttpClient, FollowsARedirectChainAskingTheRuleAtEveryHop) {
  HttpFixture fx;
  fx.route("/a", redirect_to("b", 301));
  fx.route("/b", redirect_to(fx.url("/c"), 307));
  fx.route("/c", redirect_to("/final?x=1", 303));
  fx.route("/final", Scripted{.body = "done"});
  std::vector<std::string> asked;
  Options o = quick();
  o.redirect_rule = [&](std::string_view next) {
    // Copies the text, because the view is only good for the duration of the call.
    asked.emplace_back(next);
    return ok();
  };
  Client client = make(o);
  Sink sink;
  auto res = client.send(Request{.url = fx.url("/a"), .on_body = sink.fn()});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->head.status, 200);
  // Counts hops, not requests: /a to /b, /b to /c and /c to /final make 3, although four requests
  // were sent.
  EXPECT_EQ(res->redirects, 3);
  EXPECT_EQ(res->head.url, fx.url("/final?x=1"));
  EXPECT_EQ(sink.bytes, "done");
  EXPECT_THAT(asked, ElementsAre(fx.url("/b"), fx.url("/c"), fx.url("/final?x=1")));
  for (const char* p : {"/a", "/b", "/c", "/final"}) EXPECT_EQ(fx.count(p), 1u) << p;
}

TEST(HttpClient, StopsAfterTheRedirectLimit) {
  HttpFixture fx;
  fx.route("/loop", redirect_to("/loop"));
  Options o = quick();
  o.max_redirects = 3;
  Client client = make(o);
  auto res = client.send(Request{.url = fx.url("/loop")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::redirect_refused) << res.error().message;
  EXPECT_EQ(fx.count("/loop"), 4u);  // the first request and three hops, then no more
}

TEST(HttpClient, RefusesARedirectToAnotherSchemeBeforeAskingTheRule) {
  HttpFixture fx;
  // The ftp target names the fixture's own port, so following it would at least reach a live
  // listener. The last target starts with the letters of an accepted scheme and is refused only if
  // the whole scheme is compared, not a prefix.
  const std::string targets[] = {"ftp://127.0.0.1:" + std::to_string(fx.port()) + "/x", "file:///etc/passwd",
                                 "gopher://127.0.0.1/x", "HTTPS-not://x"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    fx.route("/away", redirect_to(target));
    int asked = 0;
    Options o = quick();
    o.redirect_rule = [&](std::string_view) {
      ++asked;
      return ok();
    };
    Client client = make(o);
    Sink sink;
    auto res = client.send(Request{.url = fx.url("/away"), .on_body = sink.fn()});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::redirect_refused) << res.error().message;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(sink.calls, 0);
  }
  EXPECT_EQ(fx.count("/x"), 0u);
}

TEST(HttpClient, TheRuleCanRefuseARedirectTarget) {
  HttpFixture fx;
  fx.route("/go", redirect_to("/forbidden"));
  fx.route("/forbidden", Scripted{.body = "secret"});
  Options o = quick();
  o.redirect_rule = [](std::string_view next) -> Status {
    if (next.find("/forbidden") != std::string_view::npos) return fail("Not a media host.");
    return ok();
  };
  Client client = make(o);
  auto res = client.send(Request{.url = fx.url("/go")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::redirect_refused);
  // The error carries both the rule's own text and the refused address, so the message alone tells
  // which hop was turned down and why.
  EXPECT_THAT(res.error().message, HasSubstr("Not a media host."));
  EXPECT_THAT(res.error().message, HasSubstr(fx.url("/forbidden")));
  EXPECT_EQ(fx.count("/forbidden"), 0u);
}

// With following turned off, the redirect becomes the final answer and a success. Location is
// handed over as sent, "/next", not resolved against the request's address; a caller that wants to
// follow it must do that itself.
TEST(HttpClient, RedirectsAreNotFollowedWhenTurnedOff) {
  HttpFixture fx;
  fx.route("/go", redirect_to("/next"));
  Options o = quick();
  o.follow_redirects = false;
  Client client = make(o);
  auto res = client.send(Request{.url = fx.url("/go")});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->head.status, 302);
  ASSERT_NE(res->head.header("Location"), nullptr);
  EXPECT_EQ(*res->head.header("Location"), "/next");
  EXPECT_EQ(fx.count("/next"), 0u);
}

// The fixture gives the same scripted answer whatever is asked, so the proof is the Range header
// it received. Both ends are inclusive: 5 to 9 is five bytes. The pair 0 and 0 asks for exactly
// one byte and must not be mistaken for "no range" or "to the end".
TEST(HttpClient, SendsTheByteRange) {
  HttpFixture fx;
  fx.route("/part", Scripted{.status = 206, .headers = {{"Content-Range", "bytes 5-9/20"}}, .body = "fghij"});
  Client client = make();
  struct Case {
    Range range;
    const char* header;
  };
  for (const Case& c : {Case{{5, 9}, "bytes=5-9"}, Case{{5, std::nullopt}, "bytes=5-"}, Case{{0, 0}, "bytes=0-0"}}) {
    SCOPED_TRACE(c.header);
    Sink sink;
    auto res = client.send(Request{.url = fx.url("/part"), .range = c.range, .on_body = sink.fn()});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->head.status, 206);
    EXPECT_EQ(sink.bytes, "fghij");
    const auto seen = fx.requests();
    ASSERT_FALSE(seen.empty());
    ASSERT_NE(seen.back().header("Range"), nullptr);
    EXPECT_EQ(*seen.back().header("Range"), c.header);
  }
}

TEST(HttpClient, CancelFromAnotherThreadWhileTheBodyFlows) {
  HttpFixture fx;
  fx.route("/slow", Scripted{.body = pattern(1 << 20), .bytes_per_second = 20'000});  // ~50 s
  Client client = make();
  CancelToken token;
  std::promise<void> flowing;
  std::atomic<bool> told{false};
  Request r{.url = fx.url("/slow"), .cancel = &token};
  r.on_body = [&](std::string_view) {
    // The sink runs once per chunk, but set_value() throws on a second call; the exchanged flag
    // lets only the first chunk through.
    if (!told.exchange(true)) flowing.set_value();
    return ok();
  };
  // Declared after the token, the promise and the request. Locals are destroyed in reverse order
  // and the destructor of a future from std::async waits for its task, so the objects used by that
  // thread outlive it on an early return too.
  auto done = std::async(std::launch::async, [&] { return client.send(r); });
  // The outcome is kept and checked only after the exchange has ended. A fatal check here would
  // leave before cancel(), and the future's destructor would then block until the transfer ran
  // into its own time-out.
  const bool flowed = flowing.get_future().wait_for(kWait) == std::future_status::ready;
  token.cancel();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  auto res = done.get();
  EXPECT_TRUE(flowed);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::cancelled) << res.error().message;
}

TEST(HttpClient, AFixtureStoppedMidBodyEndsTheExchange) {
  // Held by pointer so that the server can be destroyed in the middle of the test, while the
  // client is still reading.
  auto fx = std::make_unique<HttpFixture>();
  fx->route("/slow", Scripted{.body = pattern(1 << 20), .bytes_per_second = 20'000});
  Client client = make();
  std::promise<void> flowing;
  std::atomic<bool> told{false};
  Request r{.url = fx->url("/slow")};
  r.on_body = [&](std::string_view) {
    if (!told.exchange(true)) flowing.set_value();
    return ok();
  };
  auto done = std::async(std::launch::async, [&] { return client.send(r); });
  EXPECT_EQ(flowing.get_future().wait_for(kWait), std::future_status::ready);
  fx.reset();  // must not wait for the body to finish
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  auto res = done.get();
  ASSERT_FALSE(res);
  // The server announced 1 MiB and went away after a small part of it, so the client sees a body
  // shorter than its length and not a connect or protocol error.
  EXPECT_EQ(res.error().kind, ErrorKind::length_mismatch) << res.error().message;
}

TEST(HttpClient, RefusesAddressesItCannotOrMustNotUse) {
  HttpFixture fx;
  const std::string port = std::to_string(fx.port());
  // Where an entry names the loopback address with a port, it is mostly the fixture's real one, so
  // a client that repaired or guessed the address would leave a request behind. The entry built
  // with a length of 4 keeps its NUL; from a plain literal the string would end at "/x".
  const std::string urls[] = {
      "",
      "not a url",
      "http://",
      "http://[::1",
      "127.0.0.1:" + port + "/x",  // no scheme: never guessed
      "localhost:" + port + "/x",
      "ftp://127.0.0.1:" + port + "/x",
      "file:///etc/passwd",
      "http://127.0.0.1:" + port + std::string("/x\0y", 4),
      // read one way by the transfer library and another by a web view, or not written as a host
      "http:///127.0.0.1:" + port + "/x",
      "http://127.0.0.1:" + port + "\\@127.0.0.1:" + port + "/x",
      "http://127%2e0.0.1:" + port + "/x",
      "http://127.0.0.1:0/x",
  };
  Client client = make();
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto res = client.send(Request{.url = url});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::invalid_url) << res.error().message;
    EXPECT_FALSE(res.error().message.empty());
  }
  // The error kind alone would not show it, but no request may have arrived for any of the
  // addresses.
  EXPECT_TRUE(fx.requests().empty());
}

TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  // A bound socket that never listens: its port refuses connections and cannot be taken meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 from the zeroed struct, which lets the system pick a free one;
  // getsockname() then writes the chosen port back into the same struct.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Client client = make();
  auto res = client.send(Request{.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"});
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::connect) << res.error().message;
}

TEST(HttpClient, UploadsABodyFromMemoryOrFile) {
  HttpFixture fx;
  TempDir dir("http-client");
  fx.route("/up", Scripted{.status = 201, .body = "stored"});
  const std::string payload = pattern(3 << 20);  // large enough that a wait for "100 Continue" would show
  ASSERT_TRUE(fs::durable_write(dir / "payload.bin", payload));
  Client client = make();
  struct Case {
    const char* name;
    Method method;
    // The view points into `payload` and copies nothing, so that string has to live until the last
    // case has been sent.
    std::variant<std::monostate, std::string_view, UploadFile> body;
    const char* seen_method;
  };
  const Case cases[] = {
      {"PUT from memory", Method::put, std::string_view(payload), "PUT"},
      {"POST from memory", Method::post, std::string_view(payload), "POST"},
      {"PUT from a file", Method::put, UploadFile{dir / "payload.bin"}, "PUT"},
      {"POST from a file", Method::post, UploadFile{dir / "payload.bin"}, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Progress last{};
    auto res = client.send(Request{.method = c.method,
                                   .url = fx.url("/up"),
                                   .body = c.body,
                                   .on_body = sink.fn(),
                                   .on_progress = [&](const Progress& p) { last = p; }});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->head.status, 201);
    EXPECT_EQ(sink.bytes, "stored");
    // Counts the request body, not the answer: 3 << 20 is 3,145,728 bytes, whereas the answer
    // "stored" is only 6.
    EXPECT_EQ(last.uploaded, payload.size());
    const auto seen = fx.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.seen_method);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB.
    EXPECT_TRUE(seen.back().body == payload);
  }
  // An upload source that cannot be opened ends as `write`, like a failing sink, and the message
  // names the path.
  auto missing = client.send(Request{.method = Method::put, .url = fx.url("/up"), .body = UploadFile{dir / "absent"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::write);
  EXPECT_THAT(missing.error().message, HasSubstr(dir / "absent"));
}

TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
  HttpFixture fx;
  fx.route("/h", Scripted{.body = "ok"});
  Options o = quick();
  o.headers = {{"X-Client", "one"}};
  Client client = make(o);
  // The empty value is a case of its own: libcurl takes "X-Empty:" with nothing after it as an
  // order to leave the header out, so the client has to pass it in another form for it to arrive.
  auto res = client.send(Request{.url = fx.url("/h"), .headers = {{"X-Call", "two"}, {"X-Empty", ""}}});
  ASSERT_TRUE(res) << res.error().message;
  const auto seen = fx.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0];
  ASSERT_NE(h.header("X-Client"), nullptr);
  EXPECT_EQ(*h.header("X-Client"), "one");
  ASSERT_NE(h.header("X-Call"), nullptr);
  EXPECT_EQ(*h.header("X-Call"), "two");
  ASSERT_NE(h.header("X-Empty"), nullptr);
  EXPECT_EQ(*h.header("X-Empty"), "");
  EXPECT_EQ(h.header("User-Agent"), nullptr);
  EXPECT_EQ(h.header("Authorization"), nullptr);
  EXPECT_EQ(h.header("Accept-Encoding"), nullptr);

  // A line break in a value would begin a second header on the wire, and a colon in a name would
  // move the split, so that "X:Y" arrived as X. Such headers are refused, not repaired.
  for (const Header& bad : {Header{"X-Bad", "a\r\nInjected: 1"}, Header{"", "v"}, Header{"X:Y", "v"}}) {
    auto refused = client.send(Request{.url = fx.url("/h"), .headers = {bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::other);
  }
  // Still the one request from above: the refusals came before anything was sent.
  EXPECT_EQ(fx.requests().size(), 1u);
}

TEST(HttpClient, SinkAndFileFailuresAreWriteErrors) {
  HttpFixture fx;
  TempDir dir("http-client");
  fx.route("/file", Scripted{.body = pattern(100'000)});
  Client client = make();

  auto sink_fails = client.send(Request{.url = fx.url("/file"), .on_body = [](std::string_view) -> Status {
                                          return fail("disk full");
                                        }});
  ASSERT_FALSE(sink_fails);
  EXPECT_EQ(sink_fails.error().kind, ErrorKind::write);
  // Exact equality, because the sink's text must come through with nothing added; callers may show
  // it as it is.
  EXPECT_EQ(sink_fails.error().message, "disk full");

  auto no_folder = client.fetch_to_file(Request{.url = fx.url("/file")}, FileTarget{dir / "absent/clip.part"});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, ErrorKind::write);
  EXPECT_THAT(no_folder.error().message, HasSubstr(dir / "absent/clip.part"));
}

TEST(HttpClient, PassesAFailureUpAsItsMessage) {
  auto outer = []() -> Status {
    Client client = make();
    // TRY returns from the enclosing function, so it needs a lambda that returns Status. On the
    // way the Error turns into its message text and its kind is lost.
    TRY(client.send(Request{.url = "file:///etc/passwd"}));
    return ok();
  };
  Status s = outer();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error(), HasSubstr("file"));
}

TEST(HttpClient, RefusesOptionsItCannotHonour) {
  Options negative = quick();
  negative.total_timeout = -1ms;
  EXPECT_FALSE(Client::create(negative));
  Options no_window = quick();
  // Only the window changes; the stall rate keeps its non-zero default. A rate with no time to
  // measure it over cannot be applied, so create() refuses the pair.
  no_window.stall_window = 0s;
  EXPECT_FALSE(Client::create(no_window));
  Options redirects = quick();
  redirects.max_redirects = -1;
  EXPECT_FALSE(Client::create(redirects));
}

// The address rule sees the address a name resolved to, before a socket exists: a refusal sends
// nothing, ends the exchange with the rule's own text, and an accepting rule changes nothing.
TEST(HttpClientAddressRule, RefusesAtConnectTimeAndSendsNothing) {
  HttpFixture fx;
  fx.route("/file", Scripted{.body = "bytes"});
  std::vector<std::string> seen;
  Options refusing = quick();
  refusing.address_rule = [&](std::string_view url, const sockaddr& address) -> Status {
    // Stays empty for a family other than IPv4, so an unexpected IPv6 attempt would be recorded
    // without an address and fail the comparison below.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    seen.push_back(std::string(url) + " " + text);
    return fail("address not allowed here");
  };
  auto refused = make(refusing).send(Request{.url = fx.url("/file")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::address_refused);
  EXPECT_EQ(refused.error().message, "address not allowed here");
  // Exactly one entry, so a refusal is final: the rule is not asked again for another try at the
  // same address.
  EXPECT_THAT(seen, ElementsAre(fx.url("/file") + " 127.0.0.1"));
  EXPECT_EQ(fx.count("/file"), 0u);

  Options admitting = quick();
  admitting.address_rule = [](std::string_view, const sockaddr&) -> Status { return ok(); };
  Sink sink;
  auto fetched = make(admitting).send(Request{.url = fx.url("/file"), .on_body = sink.fn()});
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(sink.bytes, "bytes");
}

// A header is found by its whole name in any ASCII case; a NUL in a name ends nothing, and no
// locale folds a byte beyond ASCII.
TEST(HttpClient, AHeaderIsFoundByItsWholeNameInAnyAsciiCase) {
  using namespace std::string_literals;
  Head head;
  // The s suffix keeps the NUL and what follows it; as a plain literal the first name would end at
  // "X-Tag". The last name is paired with a lookup below whose final byte differs only by 0x20
  // (0x89 and 0xA9), the same step that separates ASCII upper and lower case, so folding bytes
  // outside A to Z would wrongly match.
  head.headers = {{"X-Tag\0one"s, "first"}, {"Content-Length", "5"}, {"X-\xC3\x89", "upper"}};
  struct Case {
    std::string name;
    const char* value;  // nullptr: none found
  };
  // "Content-Lengt" checks that a prefix is not enough, and the two X-Tag lookups that the bytes
  // after the NUL are compared, in any case.
  const Case cases[] = {
      {"content-length", "5"}, {"CONTENT-LENGTH", "5"}, {"Content-Lengt", nullptr},
      {"x-tag\0ONE"s, "first"}, {"X-Tag\0two"s, nullptr}, {"x-\xC3\xA9", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* found = head.header(c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(*found, c.value) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvanta::http_client
