/*
 * Drives a real server over loopback TCP. Each test starts its own server, writes raw request
 * bytes through a Client, takes the parsed request with next() and answers it, then checks the
 * reply the client reads. Answers are only queued for the I/O thread, so one test thread can play
 * both phone and owner without blocking itself. Tests of caps and deadlines shrink Limits first,
 * so that the edge is reached with few bytes or within milliseconds. The last tests do the same
 * for answers sent from an open file, where a future reports whether the whole slice went out.
 */
#include "platform/http_server.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanta::http_server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr auto kWait = 5s;  // every wait of these tests ends by itself

using loopback::Client;
using loopback::Reply;

// Port 0 lets the system choose, so tests running side by side never compete for a port. A failed
// start is recorded and returned as null; ADD_FAILURE does not end the test, so callers assert the
// pointer before using it.
std::unique_ptr<Server> start_server(Limits limits = {}) {
  auto s = Server::start(Options{"127.0.0.1", 0, limits});
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(*s) : nullptr;
}

// The next request, waiting a bounded time.
Exchange next(Server& server) {
  // Gives up after kWait plus at most one 50 ms slice. On failure it returns an empty Exchange and
  // the test runs on, so assert the result before calling request() wherever delivery itself is in
  // question.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = server.receive(50ms);
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    // Two layers are unwrapped here: the Result tells whether the server is still open, the
    // optional whether a request came within this slice. The Exchange is moved out because it
    // cannot be copied.
    if (*r) return std::move(**r);
  }
  ADD_FAILURE() << "no request arrived";
  return {};
}

// Waits, up to the tests' patience, until `condition` holds.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The condition is tested before the clock, so one that already holds succeeds without any wait.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Nothing reaches the owner within a short while.
bool nothing_delivered(Server& server, std::chrono::milliseconds wait = 300ms) {
  // True only for a server that is still open and had nothing to give; a receive that fails
  // because the server has closed gives false.
  auto r = server.receive(wait);
  return r && !*r;
}

// `extra` must consist of whole header lines, each with its own line break, because the last
// "\r\n" added here is the blank line that ends the headers.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

using corvanta::testing::thread_count;

TEST(HttpServer, DeliversTheWholeRequestAndSendsTheAnswerAsGiven) {
  auto server = start_server();
  ASSERT_TRUE(server);
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->address(), "127.0.0.1");
  Client c(server->port());
  ASSERT_TRUE(c.connected());
  // The two names differ only in case: the list must keep both as they were sent, while
  // header("X-TWO") must find the first, with value "2".
  ASSERT_TRUE(c.send("POST /api/x?a=1&b=%20 HTTP/1.1\r\nHost: h:1\r\nX-Two: 2\r\nx-two: 3\r\n"
                     "Content-Length: 5\r\n\r\nhello"));
  Exchange ex = next(*server);
  ASSERT_TRUE(ex);
  const Request& r = ex.request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/x?a=1&b=%20");
  EXPECT_THAT(r.headers, ElementsAre(Pair("Host", "h:1"), Pair("X-Two", "2"), Pair("x-two", "3"),
                                     Pair("Content-Length", "5")));
  ASSERT_NE(r.header("X-TWO"), nullptr);
  EXPECT_EQ(*r.header("X-TWO"), "2");
  EXPECT_EQ(r.header("Missing"), nullptr);
  ASSERT_TRUE(r.peer);
  EXPECT_EQ(r.peer->address, "127.0.0.1");
  EXPECT_TRUE(r.peer->v4);
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.body_dropped);

  ex.answer({201, {{"Content-Type", "text/plain"}, {"B-Second", "2"}, {"A-Third", "3"}}, "made"});
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "made");
  // Guards the begin() + 4 below, which would run past the end of a shorter list.
  ASSERT_GE(reply->headers.size(), 4u);
  // The owner's three headers must come first and in the order given, which is deliberately not
  // alphabetical; the server's own Content-Length follows, 4 for "made".
  EXPECT_THAT(std::vector<Header>(reply->headers.begin(), reply->headers.begin() + 4),
              ElementsAre(Pair("Content-Type", "text/plain"), Pair("B-Second", "2"), Pair("A-Third", "3"),
                          Pair("Content-Length", "4")));
  EXPECT_NE(reply->header("Date"), nullptr);
  EXPECT_EQ(reply->header("Connection"), nullptr);  // kept alive

  // The same connection carries the next request.
  ASSERT_TRUE(c.send(get("/second")));
  // This also shows that the first request's five body bytes were consumed exactly: one left over
  // would become the start of this request line.
  Exchange second = next(*server);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.request().target, "/second");
  second.answer({200, {}, "ok"});
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok");
}

TEST(HttpServer, FramingHeadersAndLineBreaksFromTheOwnerAreLeftOut) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/")));
  Exchange ex = next(*server);
  // Written out raw, the X-Evil value would end its line early and put "Injected: 1" on the wire
  // as a header of its own. The false length of 999 would leave the client waiting for 996 bytes
  // that never come.
  ex.answer({200,
             {{"Content-Length", "999"}, {"Connection", "close"}, {"X-Evil", "a\r\nInjected: 1"}, {"X-Fine", "y"}},
             "abc"});
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abc");
  EXPECT_EQ(*reply->header("Content-Length"), "3");
  EXPECT_EQ(reply->header("Injected"), nullptr);
  EXPECT_EQ(reply->header("X-Evil"), nullptr);
  EXPECT_EQ(*reply->header("X-Fine"), "y");
  EXPECT_EQ(reply->header("Connection"), nullptr);
}

TEST(HttpServer, AHeldRequestIsAnsweredOnceFromAnyThreadAndADroppedOneGets500) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Client a(server->port()), b(server->port());
  ASSERT_TRUE(a.send(get("/a")));
  Exchange ea = next(*server);
  ASSERT_TRUE(b.send(get("/b")));
  Exchange eb = next(*server);

  // The join comes before the client reads, so both answers have been given by the time the reply
  // is checked. The lambda is mutable because answer() changes the Exchange it captured.
  std::thread([ex = std::move(ea)]() mutable {
    ex.answer({200, {}, "first"});
    EXPECT_TRUE(ex.answered());
    ex.answer({202, {}, "second"});  // ignored
  }).join();
  auto ra = a.read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(ra->body, "first");

  { Exchange dropped = std::move(eb); }
  // The move into a scoped local ends the Exchange's life at that closing brace, while b is still
  // connected to read the 500 this causes.
  auto rb = b.read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 500);
  EXPECT_EQ(rb->body, "");
  EXPECT_EQ(*rb->header("Content-Length"), "0");

  // Both connections live on after their answers.
  ASSERT_TRUE(a.send(get("/again")));
  Exchange again = next(*server);
  EXPECT_EQ(again.request().target, "/again");
}

TEST(HttpServer, BodilessAnswersAndStatusesOutsideTheRange) {
  struct Case {
    std::string method;
    uint16_t status;
    int sent_status;
    bool has_length;
    std::string length;
    std::string body;
  };
  // 204 and 304 carry neither length nor body. HEAD keeps the length of "body", 4, but not its
  // bytes. 0, 99 and 600 lie outside 200..599 and become an empty 500, while 599, the last status
  // inside the range, goes out unchanged.
  const std::vector<Case> cases = {
      {"GET", 204, 204, false, "", ""},   {"GET", 304, 304, false, "", ""},     {"HEAD", 200, 200, true, "4", ""},
      {"GET", 99, 500, true, "0", ""},    {"GET", 600, 500, true, "0", ""},     {"GET", 0, 500, true, "0", ""},
      {"GET", 599, 599, true, "4", "body"}, {"GET", 200, 200, true, "4", "body"},
  };
  auto server = start_server();
  ASSERT_TRUE(server);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + std::to_string(k.status));
    Client c(server->port());
    ASSERT_TRUE(c.send(k.method + " / HTTP/1.1\r\nHost: x\r\n\r\n"));
    Exchange ex = next(*server);
    ex.answer({k.status, {{"X-Kept", "1"}}, "body"});
    // A reply to HEAD announces 4 bytes and sends none, and nothing in the reply itself says so.
    // The client has to be told, or it would wait for a body.
    auto r = c.read(kWait, k.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.sent_status);
    EXPECT_EQ(r->header("Content-Length") != nullptr, k.has_length);
    if (k.has_length) {
      EXPECT_EQ(*r->header("Content-Length"), k.length);
    }
    EXPECT_EQ(r->body, k.body);
    // Nothing else arrived: the body was not sent after the header.
    ASSERT_TRUE(c.send(get("/next")));
    Exchange follow = next(*server);
    follow.answer({200, {}, "n"});
    auto n = c.read();
    ASSERT_TRUE(n);
    // Had "body" been sent after a 204 or a HEAD reply, those four bytes would stand in front of
    // this status line.
    EXPECT_EQ(n->status, 200);
    EXPECT_EQ(n->body, "n");
  }
}

TEST(HttpServer, BodiesOverTheCapAreNotReadButTheRequestStillArrives) {
  Limits limits;
  limits.max_body_bytes = 64;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  // One byte on either side of the cap of 64: a body of exactly 64 is delivered, one of 65 is
  // dropped, so the cap itself is allowed.
  const std::string at_cap(64, 'a'), over_cap(65, 'b');
  struct Case {
    std::string name;
    std::string request;
    bool dropped;
    std::string body;
  };
  // Chunk sizes are hexadecimal, so "41" announces 65 bytes, the length of over_cap. A chunked
  // request declares no total, so the server can only find the excess while it reads the chunks.
  const std::vector<Case> cases = {
      {"declared at the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + at_cap, false, at_cap},
      {"declared over the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + over_cap, true, ""},
      {"chunked under the cap", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, "abc"},
      {"chunked over the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + over_cap + "\r\n0\r\n\r\n", true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new connection for each case, because a dropped body costs the connection.
    Client c(server->port());
    ASSERT_TRUE(c.send(k.request));
    Exchange ex = next(*server);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex.request().body_dropped, k.dropped);
    EXPECT_EQ(ex.request().body, k.body);
    ex.answer({413, {}, "too big"});
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "too big");
    // The unread body may still be in the stream, where it could be taken for the next request, so
    // the connection cannot be used again.
    if (k.dropped) {
      EXPECT_EQ(*r->header("Connection"), "close");
      EXPECT_TRUE(c.closed_by_server());
    }
  }
}

TEST(HttpServer, ExpectContinueGetsItsInterimAnswer) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Client c(server->port());
  // The body is held back until the interim answer arrives. A server that waited for the body
  // before sending its 100 would leave both sides waiting for each other.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hi"));
  Exchange ex = next(*server);
  EXPECT_EQ(ex.request().body, "hi");
}

TEST(HttpServer, RequestsTheParserRefusesNeverReachTheOwner) {
  Limits limits;
  // The X-Big value of 2000 bytes alone exceeds this cap, while the other cases stay far below it
  // and so can only fail for their syntax.
  limits.max_header_bytes = 1024;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"headers over the cap", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431},
      {"no request line", "\r\n\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: nine\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(server->port());
    ASSERT_TRUE(c.send(k.bytes));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(*r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
  }
  // One check at the end covers the whole table: a request let through in an earlier case would
  // still be waiting in the queue.
  EXPECT_TRUE(nothing_delivered(*server));
}

// Where a body ends must be beyond doubt. A Transfer-Encoding beside a Content-Length, or a coding
// other than chunked, lets two readers of the same bytes (a proxy and us) disagree about it, and
// the bytes one of them takes for body the other takes for a second, smuggled request.
TEST(HttpServer, BodyFramingThatCouldBeReadTwoWaysIsRefusedWith400) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // 12 bytes in chunked form: 3 for "2\r\n", 4 for "hi\r\n", 3 for "0\r\n" and 2 for the last line
  // break. The Content-Length of 12 in the first two cases therefore ends at the same byte as the
  // chunks, and the request must be refused even though both readings agree.
  const std::string chunk = "2\r\nhi\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", chunk},
      {"a length and chunked", "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n", chunk},
      {"identity and a length", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n", "hi"},
      {"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "hi"},
      {"an empty coding and a length", "Transfer-Encoding: \r\nContent-Length: 2\r\n", "hi"},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", "hi"},
      {"identity alone", "Transfer-Encoding: identity\r\n", ""},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunk},
      {"gzip then chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunk},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunk},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", chunk},
      {"a lookalike", "Transfer-Encoding: xchunked\r\n", chunk},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(server->port());
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\n" + k.headers + "\r\n" + k.body));
    auto r = c.read();
    // The refusal is instead of the delivery: a request let through is held here, unanswered.
    auto delivered = server->receive(0ms);
    // Looked at before the reply: a request let through gets no answer while it is held, so `r`
    // would be empty too, and its failure would not tell why.
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(*delivered);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(c.closed_by_server());
  }

  // Chunked alone, in any case and with blanks around it, is plain framing.
  for (std::string coding : {"chunked", "Chunked", "  CHUNKED "}) {
    SCOPED_TRACE(coding);
    Client c(server->port());
    // No blank is added after the colon, since each coding brings its own: "chunked" is sent with
    // none, "  CHUNKED " with two before and one after.
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + coding + "\r\n\r\n" + chunk));
    Exchange ex = next(*server);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex.request().body, "hi");
    ex.answer({200, {}, "ok"});
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Client c(server->port());
  // Both requests go out in one write, so the bytes of the second are already on their way while
  // the first is being held.
  ASSERT_TRUE(c.send(get("/one") + get("/two")));
  Exchange one = next(*server);
  EXPECT_EQ(one.request().target, "/one");
  // The second is not read until the first is answered.
  EXPECT_TRUE(nothing_delivered(*server, 100ms));
  one.answer({200, {}, "1"});
  Exchange two = next(*server);
  EXPECT_EQ(two.request().target, "/two");
  two.answer({200, {}, "2"});
  // The replies are read only after both answers were given, so this checks their order on the
  // wire.
  auto r1 = c.read();
  auto r2 = c.read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "1");
  EXPECT_EQ(r2->body, "2");
}

TEST(HttpServer, SlowAndIdleConnectionsAreCutAtTheirDeadlines) {
  // The defaults of 10 and 30 seconds are longer than these tests are prepared to wait; 200 ms
  // lets each cut come quickly.
  Limits limits;
  limits.header_timeout = 200ms;
  limits.body_timeout = 200ms;
  limits.idle_timeout = 200ms;
  auto server = start_server(limits);
  ASSERT_TRUE(server);

  Client silent(server->port());  // never sends a byte
  Client slow_header(server->port());
  ASSERT_TRUE(slow_header.send("GET / HTTP/1.1\r\nHo"));
  Client slow_body(server->port());
  // Complete headers but only 3 of the 10 declared bytes, so it is the body deadline that runs.
  ASSERT_TRUE(slow_body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  Client idle(server->port());
  ASSERT_TRUE(idle.send(get("/")));
  // Of the four connections only `idle` has sent a whole request, so this can be no other.
  Exchange ex = next(*server);
  ex.answer({200, {}, "x"});
  ASSERT_TRUE(idle.read());

  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(slow_header.closed_by_server());
  EXPECT_TRUE(slow_body.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
  // Requests cut off halfway must not reach the owner as partial ones.
  EXPECT_TRUE(nothing_delivered(*server, 50ms));
}

TEST(HttpServer, ConnectionsOverTheCapAreRefusedWith503) {
  Limits limits;
  limits.max_connections = 2;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  // Held by pointer so that the test can close this connection midway.
  auto a = std::make_unique<Client>(server->port());
  Client b(server->port());
  ASSERT_TRUE(a->send(get("/a")));
  // Receiving the request proves that the server has accepted the connection. A successful connect
  // alone does not, as the system completes it in the listen backlog, and the cap must be full
  // before the third client comes.
  Exchange ea = next(*server);
  ASSERT_TRUE(b.send(get("/b")));
  Exchange eb = next(*server);
  {
    Client over(server->port());
    // The client sends nothing: the 503 answers the connection, not a request.
    auto refused = over.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(over.closed_by_server());
  }

  // A place that frees up is taken by the next connection.
  ea.answer({200, {}, ""});
  ASSERT_TRUE(a->read());
  a.reset();
  // The server learns of the closed socket on its own thread, some time after reset(). A client
  // connecting before the count drops to 1, with only b left, could still be met with 503.
  ASSERT_TRUE(eventually([&] { return server->connections() == 1; }));
  Client next_client(server->port());
  ASSERT_TRUE(next_client.send(get("/c")));
  Exchange ec = next(*server);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.request().target, "/c");
}

TEST(HttpServer, HundredsOfHeldRequestsCostNoThreads) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Counted after the start, so the I/O thread is already included and any increase would come
  // from the connections.
  const size_t threads = thread_count();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Exchange> held;
  // Both ends of each connection live in this process, so 300 clients take about 600 descriptors;
  // mind the descriptor limit and max_connections before raising the number.
  for (int k = 0; k < 300; ++k) {
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(clients.back()->send(get("/wait/" + std::to_string(k))));
  }
  while (held.size() < clients.size()) {
    Exchange ex = next(*server);
    ASSERT_TRUE(ex);
    held.push_back(std::move(ex));
  }
  // Compared before the answering thread below is started, as that one would count too.
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(server->connections(), 300u);
  std::thread answerer([&] {
    for (auto& ex : held) ex.answer({200, {}, ex.request().target});
  });
  answerer.join();
  for (auto& c : clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    // Requests from different connections may arrive in any order, so only the prefix is checked;
    // rfind from position 0 tests whether the body begins with it.
    EXPECT_EQ(r->body.rfind("/wait/", 0), 0u);
  }
}

TEST(HttpServer, CloseFailsTheReceiveRefusesNewConnectionsAndStillDeliversAnswers) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  // One connection for each state that close() treats differently: a request already received, no
  // request at all, and a request still in the queue.
  Client held_client(port), idle_client(port), queued_client(port);
  ASSERT_TRUE(held_client.send(get("/held")));
  Exchange held = next(*server);
  ASSERT_TRUE(queued_client.send(get("/queued")));
  // The second request reaches the queue and stays there, not received.
  ASSERT_TRUE(eventually([&] { return server->waiting() == 1; }));

  server->close();
  auto r = server->receive(10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The server has stopped.");
  // The failure lasts: a second call must not go back to waiting or to giving nothing.
  EXPECT_FALSE(server->receive(10ms));

  EXPECT_TRUE(idle_client.closed_by_server());
  auto queued = queued_client.read();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 500);
  Client late(port);
  EXPECT_FALSE(late.connected());

  // close() has run but the destructor has not, so a request received earlier can still be
  // answered.
  held.answer({503, {}, "stopped"});
  server.reset();  // drains the answer before the sockets go
  // The server no longer exists; the client reads what the drain delivered to its socket.
  auto answer = held_client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "stopped");
}

TEST(HttpServer, OnceCloseReturnsTheListeningSocketIsGone) {
  // The socket is closed on the I/O thread; close() must not return before that has happened,
  // or a connection made right after it still lands in the backlog.
  for (int round = 0; round < 20; ++round) {
    // Repeated because a close() that returned too early would lose this race only some of the
    // time.
    auto server = start_server();
    ASSERT_TRUE(server);
    server->close();
    Client late(server->port());
    EXPECT_FALSE(late.connected()) << "round " << round;
  }
}

TEST(HttpServer, AnAnswerAfterTheServerEndedIsIgnored) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/")));
  Exchange ex = next(*server);
  // The server ends while a request is still held. The Exchange shares ownership of its State, so
  // it stays usable as an object after the server has gone.
  server.reset();
  ex.answer({200, {}, "late"});  // no crash, no write
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, AWakeEndsAWaitingReceiveWithNothing) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto wake = server->waker();
  std::mutex mutex;
  std::condition_variable cv;
  bool returned = false;
  // A wake that lands just before the wait begins may be missed, so it is repeated until the
  // receive has returned; a receive that never woke would wait the full minute.
  std::thread waker([&] {
    // wait_for returns the predicate's value: false after 10 ms without news, which calls wake()
    // again, and true once `returned` is set, which ends the thread. wake() runs with the mutex
    // held, so it must not block.
    std::unique_lock lock(mutex);
    while (!cv.wait_for(lock, 10ms, [&] { return returned; })) wake();
  });
  auto r = server->receive(std::chrono::minutes(1));
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  cv.notify_all();
  waker.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  server.reset();
  wake();  // harmless once the server is gone
}

TEST(HttpServer, ABusyPortFailsWithTheSystemsWordsAndPortZeroPicksOne) {
  auto first = start_server();
  ASSERT_TRUE(first);
  auto second = Server::start(Options{"127.0.0.1", first->port(), {}});
  ASSERT_FALSE(second);
  // The system's own text for an address in use, passed on without a prefix.
  EXPECT_EQ(second.error(), "Address already in use");
  auto bad = Server::start(Options{"not an address", 0, {}});
  EXPECT_FALSE(bad);
}

// Accepting while the process has no descriptor left fails with EMFILE; the server must take the
// connection once descriptors are free again instead of giving up.
TEST(HttpServer, RunningOutOfDescriptorsOnlyDelaysAccepting) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The descriptor limit belongs to the whole process, so the old value is kept to be put back for
  // the tests that follow.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

  // Fill every descriptor below a lowered limit, then free exactly one for the client's socket.
  int highest = 0;
  // Each entry's name is the number of an open descriptor; "." and ".." are skipped. The
  // descriptor of the listing itself is counted as well, which at most raises the limit a little.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit low = saved;
  // The limit is one above the highest number allowed: with `highest` at 12 it becomes 20, and
  // descriptors up to 19 can still be opened.
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // open() takes the lowest free number, so this fills the gaps below `highest` too and stops when
  // none is left.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  // Forgotten as well as closed: the client's socket is about to take this number, and the
  // clean-up loop below would otherwise close it.
  fillers.pop_back();

  auto client = std::make_unique<Client>(server->port());
  // Connecting works without an accept, because the system finishes the handshake in the listen
  // backlog; the request bytes wait there as well.
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(client->send(get("/after-emfile")));
  // The server cannot accept now.
  EXPECT_TRUE(nothing_delivered(*server, 300ms));

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  Exchange ex = next(*server);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex.request().target, "/after-emfile");
  ex.answer({200, {}, "fine"});
  auto r = client->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

}  // namespace
}  // namespace corvanta::http_server

namespace corvanta::http_server {
namespace {

// A file of `size` bytes whose byte i is 'a' + i % 26, so any slice of it can be checked.
std::string pattern(size_t size) {
  // 26 does not divide the usual block sizes, so data from a wrong block shows up: byte 4096 is
  // 'o' (4096 % 26 = 14), not 'a' as at byte 0.
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The caller gets the descriptor and hands it to answer_file, which closes it. Writing leaves the
// file position at the end, so the answer has to go by its explicit offset.
int open_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return fd;
}

TEST(HttpServerFileAnswer, SendsTheSliceWithItsLengthAndHeadGetsTheLengthOnly) {
  corvanta::testing::TempDir dir("http-file");
  const std::string content = pattern(9 * 1024 * 1024 + 7);  // several pieces and turns, past one socket buffer
  // The whole file, a slice from the middle, an empty slice, and a HEAD request that gets the
  // length of 500 without the bytes. The cases share one connection, so a surplus byte after one
  // would spoil the next reply.
  struct Case {
    const char* method;
    std::uint64_t offset, length;
  } cases[] = {{"GET", 0, content.size()}, {"GET", 1000, 70'000}, {"GET", 5, 0}, {"HEAD", 10, 500}};
  auto server = start_server();
  ASSERT_TRUE(server);
  Client c(server->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + std::to_string(k.offset));
    ASSERT_TRUE(c.send(std::string(k.method) + " /f HTTP/1.1\r\nHost: x\r\n\r\n"));
    Exchange ex = next(*server);
    // Opened anew for each case, since the server closes the descriptor it was given.
    const int fd = open_file(dir / "f", content);
    auto done = ex.answer_file(Response{206, {{"Content-Type", "text/plain"}}, "ignored"}, fd, k.offset, k.length);
    const bool head = std::string_view(k.method) == "HEAD";
    // The client reads before the future is waited for: the 9 MiB do not fit in the socket
    // buffers, so the sending only finishes while someone reads.
    auto reply = c.read(kWait, head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    ASSERT_TRUE(reply->header("Content-Length"));
    EXPECT_EQ(*reply->header("Content-Length"), std::to_string(k.length));
    EXPECT_EQ(reply->body, head ? "" : content.substr(k.offset, k.length));
    // The next case truncates and rewrites the same file, so this answer must be finished with it
    // first.
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  // The connection is still good for the next request: nothing extra was sent after a body.
  ASSERT_TRUE(c.send(get("/after")));
  Exchange ex = next(*server);
  ex.answer(Response{200, {}, "ok"});
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
}

TEST(HttpServerFileAnswer, AFileThatEndsEarlyClosesTheConnectionWithoutPadding) {
  corvanta::testing::TempDir dir("http-file");
  const std::string content = pattern(100'000);
  auto server = start_server();
  ASSERT_TRUE(server);
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/f")));
  Exchange ex = next(*server);
  const int fd = open_file(dir / "f", content);
  ASSERT_EQ(::ftruncate(fd, 60'000), 0);  // shrank after its length was taken
  // Announces 100,000 bytes of a file that now holds 60,000, so the server meets the end of the
  // file after the headers have promised more.
  auto done = ex.answer_file(Response{200, {}, {}}, fd, 0, content.size());
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(c.read(kWait));  // the announced body never completes
  // The client is still open here, so a count of 0 means that the server closed the connection
  // itself.
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

TEST(HttpServerFileAnswer, OnlyTheFirstAnswerCountsAndAGonePeerReportsFalse) {
  corvanta::testing::TempDir dir("http-file");
  auto server = start_server();
  ASSERT_TRUE(server);
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(get("/f")));
    Exchange ex = next(*server);
    ex.answer(Response{204, {}, {}});
    // The request already has its 204, so the future must come back false instead of staying
    // pending, and the client must see only the first answer.
    auto late = ex.answer_file(Response{200, {}, {}}, open_file(dir / "f", "abc"), 0, 3);
    ASSERT_EQ(late.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(late.get());
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
  }
  // A peer that never reads a body larger than the socket buffers is cut at the write deadline.
  Limits limits;
  limits.write_timeout = 300ms;
  auto slow_server = start_server(limits);
  ASSERT_TRUE(slow_server);
  Client c(slow_server->port());
  // A small receive buffer lets the system take in little on the client's behalf, so the 16 MiB
  // answer soon stalls.
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send(get("/big")));
  Exchange ex = next(*slow_server);
  const std::string content = pattern(16 * 1024 * 1024);
  auto done = ex.answer_file(Response{200, {}, {}}, open_file(dir / "big", content), 0, content.size());
  // The client stays connected and never reads, so the false comes from 300 ms without progress
  // and not from a closed socket.
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace corvanta::http_server
