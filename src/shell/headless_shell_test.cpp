/*
 * Drives the headless shell through real pipes and compares the JSON lines it prints with the
 * exact text expected. A harness runs the shell on a thread of its own, while the test thread
 * writes input lines, reads output lines against a deadline and also calls the shell's methods
 * directly. The handlers run on the shell's thread and record what they saw, so a test reads those
 * records after a later output line, a join or the mutex has shown that the work is done. Ops that
 * print nothing are followed by a "windows" op, whose answer marks them as handled. Output is read
 * strictly in order, so an unexpected extra line fails the next expectation.
 */
#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/asset_scope.hpp"
#include "platform/hash.hpp"
#include "shell/headless_protocol.hpp"
#include "platform/json.hpp"
#include "tests/headless_driver.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::shell {
namespace {

using namespace std::chrono_literals;

// Shared by line() and wait_for_exit_requests(). A stop wait under test has to lie well to one
// side of it: 200 ms ends inside it, while one hour outlasts it.
constexpr auto kWait = 10s;

// Owns both ends of two pipes: "in" carries the test's lines to the shell, "out" brings the
// shell's lines back. Index 0 is the reading end and index 1 the writing end. The value -1 marks
// an end that has been closed already.
struct Pipes {
  Pipes() {
    // The harness may close its end of the output before the shell's last write.
    ::signal(SIGPIPE, SIG_IGN);
    // Nothing can be tested without the pipes, and a constructor has no result to report the
    // failure with, so the whole run stops.
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  }
  ~Pipes() {
    // Skips the ends that close_input() or close_output() has set to -1. Closing such a number
    // again could hit a descriptor opened in the meantime.
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  int in[2];
  int out[2];
};

// Drives one shell through real pipes: run() on its own thread, lines written and read by the
// test with a time-out on every read.
class Harness : Pipes {
 public:
  // The pipes are a base class so that they exist before the shell member takes in[0] and out[1],
  // and are closed after that member is gone: the shell only borrows them.
  explicit Harness(ReplyLimits limits = {}) : shell(in[0], out[1], limits) {}
  // Ends a shell that the test left running. The hold is lifted first, since on_exit_request would
  // otherwise prevent this exit and the join would not return. After finish(), or when nothing was
  // started, runner_ is not joinable and there is nothing to end.
  ~Harness() {
    hold_exit = false;
    if (runner_.joinable()) {
      shell.request_exit(0);
      runner_.join();
    }
    // Joined after the loop: invoke() adds to this list on the shell's thread, so it no longer
    // grows once runner_ has ended.
    for (auto& t : workers_) t.join();
  }

  // Handlers with a small command set; tests change fields before start().
  Handlers handlers() {
    Handlers h;
    // Creates main before guest, the order in which start_ready() reads the two created lines.
    // guest opens without focus, so main still holds it when setup ends.
    h.setup = [this]() -> Status {
      WindowConfig main{.label = "main", .url = "index.html", .title = "Corvanta"};
      TRY(shell.create_window(WindowBuilder::from(main)));
      WindowConfig guest{.label = "guest", .url = "guest.html", .title = "Guest", .focus = false};
      return shell.create_window(WindowBuilder::from(guest));
    };
    // Makes guest the window without rights: its invokes are refused, and emit_to() answers an
    // error for it.
    h.has_capability = [](std::string_view label) { return label != "guest"; };
    h.invoke = [this](Invocation inv) { return invoke(std::move(inv)); };
    // The request is recorded and prevent is set under one lock. A test that has waited for the
    // count can therefore change hold_exit without altering the decision on a request it has
    // already seen.
    h.on_exit_request = [this](ExitRequest& r) {
      std::lock_guard l(mutex);
      exit_requests.push_back(r.code);
      r.prevent = hold_exit.load();
      changed.notify_all();
    };
    h.on_window_event = [this](WindowEvent& e) {
      std::lock_guard l(mutex);
      events.emplace_back(e.kind, e.label);
      // A window labelled "keep" survives its close request; tests choose that label for this
      // effect.
      e.prevent_close = e.label == "keep";
    };
    h.on_second_instance = [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard l(mutex);
      second_argv = argv;
      second_cwd = cwd;
    };
    return h;
  }

  // The lambda is mutable because the handlers are moved out of its capture into run(). It writes
  // code_ on the new thread, so that value must be read after the join, as finish() does.
  void start(Handlers h) {
    runner_ = std::thread([this, h = std::move(h)]() mutable { code_ = shell.run(std::move(h)); });
  }
  void start_ready() { start_ready(handlers()); }
  // Consumes the three lines of a normal start, so that the next line() belongs to the test's own
  // first action. Custom handlers have to keep the setup from handlers(), or these expectations
  // fail.
  void start_ready(Handlers h) {
    start(std::move(h));
    expect_prefix(R"({"window":"created","label":"main")");
    expect_prefix(R"({"window":"created","label":"guest")");
    expect(R"({"ready":true})");
  }
  // Joins run(); its return value.
  int finish() {
    runner_.join();
    return code_;
  }

  // Writes the text and its newline in a single call, so text that itself contains a newline
  // delivers two input lines at once. A failed assertion leaves this function but not the calling
  // test.
  void send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the shell's input: its reader sees end of file once the writing end is closed.
  void close_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Lets line() reach the end of the output at once instead of waiting out kWait. Call it after
  // finish(), because the shell writes to this same descriptor while it runs.
  void close_output() {
    ::close(out[1]);
    out[1] = -1;
  }

  // The next output line; empty when none came in time or the output ended.
  std::string line() {
    // The deadline is fixed once, so a line that arrives in several pieces cannot stretch the wait
    // beyond kWait in total.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // One read may bring several lines. With "a\nb\n" in the buffer, this call returns "a" and
      // leaves "b\n", which the next call returns without touching the pipe.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out[0], POLLIN, 0};
      // A time-out or an interrupted poll goes back to the deadline check, which decides whether
      // to wait again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      // At the end of the output a last piece without a newline stays in the buffer and is not
      // returned as a line.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void expect(std::string_view want) { EXPECT_EQ(line(), want); }
  void expect_prefix(std::string_view want) {
    std::string l = line();
    EXPECT_TRUE(l.starts_with(want)) << l;
  }
  // Text that does not parse, including the empty string of a time-out, fails the test and yields
  // a null value instead of ending the run.
  Json json_line() {
    auto j = json::parse(line());
    EXPECT_TRUE(j) << j.error();
    return j ? *j : Json();
  }
  // Every line up to the end of the output (after close_output()).
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    // An empty string stands for the end here, so a blank output line would stop the collection as
    // well.
    for (std::string l = line(); !l.empty(); l = line()) lines.push_back(l);
    return lines;
  }

  // Waits until the handler has seen at least n requests, counted from the start of the shell and
  // not from this call. Answers false when kWait runs out first.
  bool wait_for_exit_requests(size_t n) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, kWait, [&] { return exit_requests.size() >= n; });
  }

  void spawn(std::function<void()> f) { workers_.emplace_back(std::move(f)); }

  HeadlessShell shell;
  // Atomic because a test changes it while the handler on the shell's thread may be reading it.
  std::atomic<bool> hold_exit{false};
  // Guards the exit requests, the window events and the second-instance fields, which the handlers
  // fill on the shell's thread. A test may read them without it once that thread has been joined.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<int>> exit_requests;
  std::vector<std::pair<WindowEventKind, std::string>> events;
  std::vector<std::string> second_argv;
  std::string second_cwd;
  // The promise of the latest "hold" call; this reference is what keeps the call pending. It is
  // set on the shell's thread without the mutex, so a test reads it after something later in the
  // input has visibly been handled.
  std::shared_ptr<Promise> held;

 private:
  // The commands of the test program. True means that the command is known, even when it rejects;
  // false makes the shell answer "Command <cmd> not found".
  bool invoke(Invocation inv) {
    auto& p = *inv.promise;
    // Null when the call carries bytes. A call with neither field arrives as an empty object,
    // which is why "echo" without args answers {}.
    const Json* args = std::get_if<Json>(&inv.payload);
    if (inv.command == "echo") {
      p.resolve(args ? *args : Json("bytes"));
    } else if (inv.command == "refuse") {
      p.reject(args && args->contains("error") ? (*args)["error"] : Json("nope"));
    } else if (inv.command == "bytes") {
      const Bytes* b = std::get_if<Bytes>(&inv.payload);
      // The comma expression rejects first and then returns true, since the command itself exists
      // and has given its answer.
      if (!b) return p.reject(Json("not bytes")), true;
      p.resolve(Json{{"size", b->size()}, {"hex", hash::to_hex(*b)}});
    } else if (inv.command == "headers") {
      Json list = Json::array();
      // A list of pairs instead of an object, so that the order and the letter case of the names
      // show in the answer.
      for (const auto& [k, v] : inv.headers) list.push_back(Json::array({k, v}));
      p.resolve(list);
    } else if (inv.command == "caller") {
      p.resolve(Json(inv.window));
    } else if (inv.command == "drop") {
      // the promise goes out of scope unanswered
    } else if (inv.command == "later") {
      // The lambda's own copy of the promise keeps it alive after invoke() has returned. The
      // answer then comes from a thread other than the loop's.
      spawn([promise = inv.promise] { promise->resolve(Json("late")); });
    } else if (inv.command == "hold") {
      // Unlike "drop", this leaves a reference behind, so the call is not ended when inv goes
      // away.
      held = inv.promise;
    } else {
      return false;
    }
    return true;
  }

  std::thread runner_;
  std::vector<std::thread> workers_;
  // Stays -1 until run() has returned.
  int code_ = -1;
  // Bytes already read from the pipe but not yet handed out as lines.
  std::string buffer_;
};

TEST(HeadlessShell, InvokeAnswersEachLineUnderItsId) {
  struct Case {
    const char* line;
    const char* answer;
  };
  // Whole lines are compared, so key order counts: args with b before a must come back that way.
  // The id may be a number, a string or an object, and a missing one is answered as null.
  // "AAEC/w==" gives the four bytes 00 01 02 ff, while an empty "bytes" string is still a payload,
  // of size 0. "ghost" is refused because there is no such window, "guest" because it has no
  // rights.
  const Case cases[] = {
      {R"({"op":"invoke","id":7,"window":"main","cmd":"echo","args":{"b":1,"a":[true,null,-2,1.5]}})",
       R"({"id":7,"ok":true,"value":{"b":1,"a":[true,null,-2,1.5]}})"},
      {R"({"op":"invoke","id":"x-1","window":"main","cmd":"echo"})", R"({"id":"x-1","ok":true,"value":{}})"},
      {R"({"op":"invoke","id":{"n":[1]},"window":"main","cmd":"echo","args":[1]})",
       R"({"id":{"n":[1]},"ok":true,"value":[1]})"},
      {R"({"op":"invoke","window":"main","cmd":"caller"})", R"({"id":null,"ok":true,"value":"main"})"},
      {R"({"op":"invoke","id":3,"window":"main","cmd":"refuse"})", R"({"id":3,"ok":false,"error":"nope"})"},
      {R"({"op":"invoke","id":3,"window":"main","cmd":"refuse","args":{"error":{"code":5}}})",
       R"({"id":3,"ok":false,"error":{"code":5}})"},
      {R"({"op":"invoke","id":4,"window":"main","cmd":"nosuch"})",
       R"({"id":4,"ok":false,"error":"Command nosuch not found"})"},
      {R"({"op":"invoke","id":5,"window":"ghost","cmd":"echo"})",
       R"({"id":5,"ok":false,"error":"Unknown calling window ghost."})"},
      {R"({"op":"invoke","id":6,"window":"guest","cmd":"echo"})",
       R"({"id":6,"ok":false,"error":"Command echo not allowed for window guest."})"},
      {R"({"op":"invoke","id":8,"window":"main","cmd":"bytes","bytes":"AAEC/w=="})",
       R"({"id":8,"ok":true,"value":{"size":4,"hex":"000102ff"}})"},
      {R"({"op":"invoke","id":8,"window":"main","cmd":"bytes","bytes":""})",
       R"({"id":8,"ok":true,"value":{"size":0,"hex":""}})"},
      {R"({"op":"invoke","id":9,"window":"main","cmd":"bytes","bytes":"AAE*"})",
       R"({"id":9,"ok":false,"error":"Invalid base64 data."})"},
      {R"({"op":"invoke","id":9,"window":"main","cmd":"bytes","bytes":"AA==","args":{}})",
       R"({"id":9,"ok":false,"error":"An invoke carries either \"args\" or \"bytes\", not both."})"},
      {R"({"op":"invoke","id":10,"window":"main","cmd":"headers","headers":{"X-B":"2","x-a":"1"}})",
       R"({"id":10,"ok":true,"value":[["X-B","2"],["x-a","1"]]})"},
      {R"({"op":"invoke","id":10,"window":"main","cmd":"headers","headers":{"X-B":2}})",
       R"({"id":10,"ok":false,"error":"The \"headers\" field must be an object of strings."})"},
      {R"({"op":"invoke","id":11,"window":"main"})",
       R"({"id":11,"ok":false,"error":"The \"cmd\" field must be a string."})"},
      {R"({"op":"invoke","id":12,"cmd":"echo"})",
       R"({"id":12,"ok":false,"error":"The \"window\" field must be a string."})"},
      {R"({"op":"invoke","id":13,"window":"main","cmd":"drop"})",
       R"({"id":13,"ok":false,"error":"The command ended without an answer."})"},
      {R"({"op":"invoke","id":14,"window":"main","cmd":"later"})", R"({"id":14,"ok":true,"value":"late"})"},
  };
  Harness h;
  h.start_ready();
  // The next line is sent after the answer has been read, so an answer from another thread, as for
  // "later", cannot mix with its neighbours.
  for (const auto& c : cases) {
    h.send(c.line);
    EXPECT_EQ(h.line(), c.answer) << c.line;
  }
}

TEST(HeadlessShell, EndOfInputIsAnExitRequestWithNoCode) {
  Harness h;
  h.start_ready();
  h.close_input();
  h.expect(R"({"exit":0})");
  EXPECT_EQ(h.finish(), 0);
  // Read without the lock, because finish() has joined the thread that filled the list.
  ASSERT_EQ(h.exit_requests.size(), 1u);
  EXPECT_EQ(h.exit_requests[0], std::nullopt);
}

// An exit that has passed gives the calls still running a bounded time, then answers them with
// the stopping error before its last line; their own late answers are dropped quietly.
TEST(HeadlessShell, ACallStillRunningAtTheExitIsAnsweredWithTheStoppingErrorBeforeTheLastLine) {
  // The held call gets no answer from the program, so the exit waits out the whole limit; a short
  // one keeps the test quick.
  Harness h(ReplyLimits{.stop_wait = 200ms});
  h.start_ready();
  h.send(R"({"op":"invoke","id":1,"window":"main","cmd":"hold"})");
  h.send(R"({"op":"exit-request","code":3})");
  h.expect(R"({"id":1,"ok":false,"error":"The shell has stopped."})");
  h.expect(R"({"exit":3})");
  EXPECT_EQ(h.finish(), 3);
  ASSERT_TRUE(h.held);
  ::testing::internal::CaptureStderr();
  // The promise outlives run(). Its call has been answered with the stopping error, so this second
  // answer must print neither a line nor a complaint.
  h.held->resolve(Json("too late"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "") << "a late answer after the stopping error is expected, not a fault";
  (void)h.shell.emit("kvx-after", Json(nullptr));
  // Ends the pipe so that rest() returns at once. What it then finds would be a line written by
  // the late answer or by the emit after the exit line.
  h.close_output();
  EXPECT_EQ(h.rest(), std::vector<std::string>{});
  EXPECT_EQ(h.exit_requests, (std::vector<std::optional<int>>{3}));
}

// A call answered while the exit waits wakes the loop at once: with a stop wait far longer than
// the test's read time-out, a lost wake-up shows as a missing exit line.
TEST(HeadlessShell, ACallAnsweredDuringTheStopWaitEndsTheWaitAtOnce) {
  Harness h(ReplyLimits{.stop_wait = std::chrono::hours(1)});
  h.start_ready();
  h.send(R"({"op":"invoke","id":1,"window":"main","cmd":"hold"})");
  h.send(R"({"op":"exit-request","code":0})");
  // Lines are handled in order, so once the handler has seen the exit request, the invoke before
  // it has run and held is set.
  ASSERT_TRUE(h.wait_for_exit_requests(1));
  ASSERT_TRUE(h.held);
  // Answers from a thread other than the loop's, which is the case that needs a wake-up.
  std::thread([p = h.held] { p->resolve(Json("done")); }).join();
  h.expect(R"({"id":1,"ok":true,"value":"done"})");
  h.expect(R"({"exit":0})");
  EXPECT_EQ(h.finish(), 0);
}

// Lines read before the exit passed are all handled: a call among them, which the program can no
// longer serve, is refused with the stopping error instead of being dropped unanswered.
TEST(HeadlessShell, ACallReadAfterTheExitPassedIsRefusedWithTheStoppingError) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "with a call still running" : "with no call running");
    Harness h(ReplyLimits{.stop_wait = 200ms});
    h.start_ready();
    if (running) h.send(R"({"op":"invoke","id":1,"window":"main","cmd":"hold"})");
    // One write: the reader has both lines before the loop looks at either.
    h.send("{\"op\":\"exit-request\",\"code\":0}\n{\"op\":\"invoke\",\"id\":2,\"window\":\"main\",\"cmd\":\"echo\"}");
    h.expect(R"({"id":2,"ok":false,"error":"The shell has stopped."})");
    // Call 2 is refused as soon as the loop gets to it, while call 1 still has its 200 ms to
    // finish. The answers therefore come in the order 2, 1, and the exit line follows both.
    if (running) h.expect(R"({"id":1,"ok":false,"error":"The shell has stopped."})");
    h.expect(R"({"exit":0})");
    EXPECT_EQ(h.finish(), 0);
  }
}

// Test builds list the calls not answered yet, in the order they came.
TEST(HeadlessShell, PendingListsTheCallsNotAnsweredYet) {
  Harness h(ReplyLimits{.stop_wait = 200ms});
  h.start_ready();
  h.send(R"({"op":"pending"})");
  h.expect(R"({"pending":[]})");
  h.send(R"({"op":"invoke","id":"a","window":"main","cmd":"hold"})");
  // Answered at once, so it must not show up in the next listing beside the held call.
  h.send(R"({"op":"invoke","id":2,"window":"main","cmd":"echo"})");
  h.expect(R"({"id":2,"ok":true,"value":{}})");
  h.send(R"({"op":"pending"})");
  Json listed = h.json_line();
  // Stops the test here when the list is empty, because the checks below index its first entry.
  ASSERT_EQ(listed["pending"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["pending"][0]["id"], "a");
  EXPECT_EQ(listed["pending"][0]["cmd"], "hold");
  EXPECT_EQ(listed["pending"][0]["window"], "main");
  EXPECT_GE(listed["pending"][0]["ageMs"].get<int64_t>(), 0);
  std::thread([p = h.held] { p->resolve(Json(1)); }).join();
  h.expect(R"({"id":"a","ok":true,"value":1})");
  h.send(R"({"op":"pending"})");
  h.expect(R"({"pending":[]})");
}

TEST(HeadlessShell, HeldExitKeepsTheLoopRunningUntilALaterRequestPasses) {
  Harness h;
  // Set before the start so that both requests below are prevented.
  h.hold_exit = true;
  h.start_ready();
  h.send(R"({"op":"exit-request","code":null})");
  h.close_input();
  // The second request is the end of the input. No further line can arrive after it, so from here
  // the loop is reached through the shell's methods alone.
  ASSERT_TRUE(h.wait_for_exit_requests(2));
  // The loop still runs posted tasks after both requests were held.
  std::thread([&] { h.shell.post([&] { (void)h.shell.emit("kvx-alive", Json(1)); }); }).join();
  h.expect(R"({"event":"kvx-alive","to":"*","payload":1})");
  h.hold_exit = false;
  std::thread([&] { h.shell.request_exit(0); }).join();
  h.expect(R"({"exit":0})");
  EXPECT_EQ(h.finish(), 0);
  // The op with a null code and the end of input both arrive without a code; the request made by
  // the program carries its 0.
  EXPECT_EQ(h.exit_requests, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 0}));
}

TEST(HeadlessShell, SetupFailureEndsWithExitOne) {
  Harness h;
  Handlers handlers = h.handlers();
  handlers.setup = [] { return Status(fail("The data folder is missing.")); };
  ::testing::internal::CaptureStderr();
  // This setup creates no window and fails, so the exit line is already the first output.
  // start_ready() would wait for lines that do not come.
  h.start(std::move(handlers));
  h.expect(R"({"exit":1})");
  EXPECT_EQ(h.finish(), 1);
  // Taken after finish(), when run() has printed its sentence. The text is searched and not
  // compared, so other output on stderr does not matter.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error while running Corvanta desktop: The data folder is missing.\n"), std::string::npos)
      << err;
}

TEST(HeadlessShell, CloseRequestDestroysTheWindowAndItsChildrenUnlessPrevented) {
  Harness h;
  h.start_ready();
  h.send(R"({"op":"create-window","label":"keep","url":"index.html"})");
  h.expect_prefix(R"({"window":"created","label":"keep")");
  h.send(R"({"op":"create-window","label":"viewer","url":"viewer.html"})");
  h.expect_prefix(R"({"window":"created","label":"viewer")");
  h.send(R"({"op":"create-window","label":"viewer-tools","url":"tools.html","parent":"viewer"})");
  h.expect_prefix(R"({"window":"created","label":"viewer-tools")");

  // The handler prevents this close and no line is printed for it, so the next line read is
  // already about viewer-tools.
  h.send(R"({"op":"window-event","window":"keep","event":"close-requested"})");
  h.send(R"({"op":"window-event","window":"viewer","event":"close-requested"})");
  h.expect(R"({"window":"destroyed","label":"viewer-tools"})");
  h.expect(R"({"window":"destroyed","label":"viewer"})");
  // This event removes the window without asking: the record at the end holds Destroyed for guest
  // but no CloseRequested.
  h.send(R"({"op":"window-event","window":"guest","event":"destroyed"})");
  h.expect(R"({"window":"destroyed","label":"guest"})");
  h.send(R"({"op":"window-event","window":"viewer","event":"moved"})");
  h.expect(R"({"error":"No window with the label viewer."})");

  EXPECT_EQ(h.shell.windows(), (std::vector<std::string>{"main", "keep"}));
  using K = WindowEventKind;
  // The loop is still running here, so the list is read under the lock.
  std::lock_guard l(h.mutex);
  EXPECT_EQ(h.events, (std::vector<std::pair<K, std::string>>{{K::CloseRequested, "keep"},
                                                              {K::CloseRequested, "viewer"},
                                                              {K::Destroyed, "viewer-tools"},
                                                              {K::Destroyed, "viewer"},
                                                              {K::Destroyed, "guest"}}));
}

TEST(HeadlessShell, AFrameMovesWithItsWindowAndTheWindowKnowsItsDisplay) {
  Harness h;
  h.start_ready();
  // The second display has no name and lies to the left of the first, covering x from -640 to -1.
  // Its work area leaves out the top 20 pixels.
  h.send(R"({"op":"displays","displays":[{"name":"A","width":1000,"height":800,"primary":true},)"
         R"({"x":-640,"width":640,"height":480,"work":{"x":-640,"y":20,"width":640,"height":460}}]})");
  // Gives the window a frame: the content begins 4 to the right of and 30 below the window's
  // corner, and the outer size is 8 wider and 34 higher than the content.
  h.send(R"({"op":"set-window","window":"main","state":{"x":0,"y":0,"width":800,"height":600,)"
         R"("innerX":4,"innerY":30,"outerWidth":808,"outerHeight":634}})");
  h.send(R"({"op":"windows"})");
  // The two ops above print nothing. This answer shows that they have been handled before the
  // calls below change the same window.
  h.expect_prefix(R"({"windows":)");
  ASSERT_TRUE(h.shell.set_position("main", -600, 10));
  ASSERT_TRUE(h.shell.set_size("main", 500, 400));
  h.expect(R"({"window":"moved","label":"main","x":-600,"y":10})");
  h.expect(R"({"window":"resized","label":"main","width":500,"height":400})");
  auto st = h.shell.window_state("main");
  ASSERT_TRUE(st);
  // The frame keeps its offsets: -600 + 4 = -596, 10 + 30 = 40, 500 + 8 = 508 and 400 + 34 = 434.
  EXPECT_EQ(std::tie(st->inner_x, st->inner_y, st->outer_width, st->outer_height),
            std::make_tuple(-596, 40, 508u, 434u));
  // The answer has two layers: the outer result fails for an unknown window, the inner value is
  // empty for a window that is on no display. The centre is now near x -350, y 210, which lies on
  // the unnamed display.
  auto on = h.shell.window_display("main");
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->has_value());
  EXPECT_EQ((*on)->name, "");
  EXPECT_EQ((*on)->x, -640);
  EXPECT_EQ((*on)->work_area, (Area{-640, 20, 640, 460}));
  EXPECT_FALSE(h.shell.window_display("nope"));
}

// A window's display is the one its monitor names, whoever set it: set-window (the desktop moved
// it), the program's own moves, or a change of the displays.
TEST(HeadlessShell, AWindowIsOnTheDisplayItsMonitorNames) {
  Harness h;
  h.start_ready();
  h.send(R"({"op":"displays","displays":[{"name":"Twin","width":1000,"height":800,"primary":true},)"
         R"({"name":"Twin","x":1000,"width":1000,"height":800},{"name":"Side","x":-640,"width":640,"height":480}]})");
  struct Case {
    const char* name;
    const char* state;    // a set-window state, or "" for the program's own move to -600,10
    const char* monitor;  // what the window then reports (nullptr: none)
    std::optional<int32_t> display_x;  // the display it is on
  };
  // The cases build on each other. The window opened at 560,240 with 800x600, so its centre
  // 960,540 lies on the first Twin. With x 1200 and y 0 the centre is 1600,300, on the second
  // Twin. With x -600 it is -200,300, which lies on neither Twin, so the first of them is taken.
  // The last move puts it at -200,310, on Side.
  const Case cases[] = {
      {"placed again when the displays changed", "{}", "Twin", 0},
      {"put on another display, geometry unchanged", R"({"monitor":"Side"})", "Side", -640},
      {"a shared name: the one holding the centre", R"({"x":1200,"y":0,"monitor":"Twin"})", "Twin", 1000},
      {"a shared name, centre on neither: the first", R"({"x":-600,"monitor":"Twin"})", "Twin", 0},
      {"a display that is not listed", R"({"monitor":"Gone"})", "Gone", std::nullopt},
      {"no display", R"({"monitor":null})", nullptr, std::nullopt},
      {"moved by the program", "", "Side", -640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string selects the program's own move, whereas "{}" is a set-window that names no
    // field.
    if (*c.state) {
      h.send(std::string(R"({"op":"set-window","window":"main","state":)") + c.state + "}");
    } else {
      ASSERT_TRUE(h.shell.set_position("main", -600, 10));
      h.expect(R"({"window":"moved","label":"main","x":-600,"y":10})");
    }
    h.send(R"({"op":"windows"})");
    Json list = h.json_line();
    // A name that is not listed is still reported as given, although the window is then on no
    // display.
    EXPECT_EQ(list["windows"][0]["monitor"], c.monitor ? Json(c.monitor) : Json(nullptr));
    auto on = h.shell.window_display("main");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->has_value(), c.display_x.has_value());
    if (on->has_value() && c.display_x) EXPECT_EQ((*on)->x, *c.display_x);
  }
}

TEST(HeadlessShell, NavigationFiltersNewWindowsAndCloseRequestsOfTheProgram) {
  Harness h;
  h.start_ready();
  WindowBuilder panel = WindowBuilder::from(WindowConfig{.label = "keep", .url = "https://a.example/", .focus = false});
  // The slash after the host belongs to the prefix. Without it, an address on a longer host such
  // as a.example.org would pass too.
  panel.navigation_filter = [](std::string_view url) { return url.starts_with("https://a.example/"); };
  panel.refuse_new_windows = true;
  ASSERT_TRUE(h.shell.create_window(panel));
  h.expect_prefix(R"({"window":"created","label":"keep")");
  h.send(R"({"op":"navigate","window":"keep","url":"https://b.example/"})");
  h.expect(R"({"navigation":{"window":"keep","url":"https://b.example/","allowed":false}})");
  // The answer to this op is the next line read, so the refusal above sent nothing to the browser.
  // A window with a filter of its own differs in this from main further down.
  h.send(R"({"op":"navigate","window":"keep","url":"https://a.example/x"})");
  h.expect(R"({"navigation":{"window":"keep","url":"https://a.example/x","allowed":true}})");
  EXPECT_EQ(h.shell.window_state("keep")->url, "https://a.example/x");
  // A refused address is no error for the program: the call succeeds, and the refusal shows in the
  // printed line.
  ASSERT_TRUE(h.shell.navigate("keep", "http://a.example/"));
  h.expect(R"({"window":"navigation-refused","label":"keep","url":"http://a.example/"})");
  h.send(R"({"op":"new-window","window":"keep","url":"https://a.example/y"})");
  h.expect(R"({"new-window":{"window":"keep","url":"https://a.example/y","refused":true}})");
  // A window without a rule of its own stays on its page's origin (the app's, for a relative
  // page): a web link it is sent to goes to the browser once, as asked for; its new windows too.
  const struct {
    std::string url;
    bool allowed, opened;
  } homeward[] = {
      {"https://c.example/away?case=1", false, true},
      {"http://127.0.0.1:8123/cast", false, true},
      {"corvanta://localhost/index.html#/cast", true, false},
      {"CORVANTA://LOCALHOST/other.html", true, false},
      {"corvanta://other/index.html", false, false},
      {"about:blank", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"file:///etc/hostname", false, false},
  };
  for (const auto& c : homeward) {
    SCOPED_TRACE(c.url);
    h.send(json::compact(Json{{"op", "navigate"}, {"window", "main"}, {"url", c.url}}));
    // For a navigation the browser line comes before the answer; for the new window further down
    // it comes after it.
    if (c.opened) h.expect(json::compact(Json{{"open-url", c.url}}));
    h.expect(json::compact(Json{{"navigation", {{"window", "main"}, {"url", c.url}, {"allowed", c.allowed}}}}));
  }
  // The last address that was allowed, in the spelling it was given. The refused ones after it
  // left the record alone.
  EXPECT_EQ(h.shell.window_state("main")->url, "CORVANTA://LOCALHOST/other.html");
  h.send(R"({"op":"new-window","window":"main","url":"https://c.example/"})");
  h.expect(R"({"new-window":{"window":"main","url":"https://c.example/","refused":false}})");
  h.expect(R"({"open-url":"https://c.example/"})");

  // The program's close request reaches the handler as a task, which may keep the window.
  ASSERT_TRUE(h.shell.request_close("keep"));
  h.expect(R"({"window":"close-requested","label":"keep"})");
  // No destroyed line for "keep" comes in between, since its close was prevented; guest has no
  // such protection and goes.
  ASSERT_TRUE(h.shell.request_close("guest"));
  h.expect(R"({"window":"close-requested","label":"guest"})");
  h.expect(R"({"window":"destroyed","label":"guest"})");
  EXPECT_EQ(h.shell.windows(), (std::vector<std::string>{"main", "keep"}));
  EXPECT_FALSE(h.shell.request_close("guest"));
}

TEST(HeadlessShell, DestroyFromAnotherThreadDeliversItsEventOnTheLoop) {
  Harness h;
  h.start_ready();
  std::thread([&] { ASSERT_TRUE(h.shell.destroy("guest")); }).join();
  h.expect(R"({"window":"destroyed","label":"guest"})");
  // For callers the window is gone once its line is out. That the handler was told as well is
  // checked below, after the loop has had its turn.
  EXPECT_EQ(h.shell.destroy("guest").error(), "No window with the label guest.");
  h.send(R"({"op":"windows"})");  // runs after the posted event
  h.json_line();
  std::lock_guard l(h.mutex);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0], std::pair(WindowEventKind::Destroyed, std::string("guest")));
}

TEST(HeadlessShell, CreatedLineCarriesTheBuilderConfiguration) {
  Harness h;
  h.start_ready();
  // The fractional width is reported as the whole number 1280.
  WindowConfig c{.label = "viewer-1", .url = "viewer.html", .title = "Viewer", .width = 1280.4, .height = 720};
  c.x = 10;
  c.y = -20;
  c.resizable = false;
  c.fullscreen = true;
  c.parent = "main";
  WindowBuilder b = WindowBuilder::from(c);
  b.init_scripts = {"window.a=1"};
  b.data_store = "6f1c";
  ASSERT_TRUE(h.shell.create_window(b));
  // The whole line is compared, so an added, missing or reordered field breaks this test. The
  // window has no frame, so its inner position and outer size repeat x, y, width and height. Its
  // centre, 650,340, puts it on the one display there is.
  h.expect(
      R"({"window":"created","label":"viewer-1","url":"viewer.html","title":"Viewer","x":10,"y":-20,)"
      R"("width":1280,"height":720,"innerX":10,"innerY":-20,"outerWidth":1280,"outerHeight":720,)"
      R"("scale":1.0,"fullscreen":true,"maximized":false,"minimized":false,)"
      R"("resizable":false,"visible":true,"focused":true,"monitor":"Headless-1","parent":"main",)"
      R"("alwaysOnTop":false,"decorations":true,"acceptFocus":true,"navigationFilter":false,)"
      R"("refusesNewWindows":false,"dataStore":"6f1c","initScripts":["window.a=1"]})");
  EXPECT_EQ(h.shell.create_window(b).error(), "A window with the label viewer-1 already exists.");
  // The new window took the focus from main; an unplaced window opens centred.
  EXPECT_FALSE(h.shell.window_state("main")->focused);
  auto main = h.shell.window_state("main");
  // On the display present at the start this gives 560, and 240 for y.
  EXPECT_EQ(main->x, (1920 - 800) / 2);
  EXPECT_EQ(main->y, (1080 - 600) / 2);
  EXPECT_EQ(h.shell.window_state("nope").error(), "No window with the label nope.");
}

TEST(HeadlessShell, SetWindowIsWhatTheShellReports) {
  Harness h;
  h.start_ready();
  // "colour" is no known key and is passed over. No display is called HDMI-2, yet the name is kept
  // and reported.
  h.send(R"({"op":"set-window","window":"guest","state":{"x":-1920,"y":40,"width":1024,"height":768,)"
         R"("scale":2,"fullscreen":true,"maximized":true,"minimized":true,"resizable":false,)"
         R"("visible":false,"focused":true,"url":"guest.html#2","monitor":"HDMI-2","colour":"red"}})");
  // A bad value changes nothing, not even the valid keys before it.
  h.send(R"({"op":"set-window","window":"guest","state":{"x":5,"width":"wide"}})");
  h.expect(R"({"error":"The \"width\" field must be a number."})");
  h.send(R"({"op":"windows"})");
  Json list = h.json_line();
  ASSERT_EQ(list["windows"].size(), 2u);
  Json guest = list["windows"][1];
  EXPECT_EQ(guest["label"], "guest");
  EXPECT_EQ(guest["title"], "Guest");
  EXPECT_EQ(guest["x"], -1920);
  EXPECT_EQ(guest["width"], 1024);
  EXPECT_EQ(guest["url"], "guest.html#2");
  EXPECT_EQ(guest["monitor"], "HDMI-2");
  EXPECT_EQ(guest["fullscreen"], true);

  // The program's view of the window has to agree with what the windows op printed.
  auto st = h.shell.window_state("guest");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->x, -1920);
  EXPECT_EQ(st->y, 40);
  EXPECT_EQ(st->width, 1024u);
  EXPECT_EQ(st->height, 768u);
  EXPECT_EQ(st->scale, 2.0);
  EXPECT_TRUE(st->fullscreen && st->maximized && st->minimized && st->focused);
  EXPECT_FALSE(st->resizable || st->visible);
  EXPECT_EQ(st->url, "guest.html#2");
  EXPECT_EQ(st->monitor, "HDMI-2");

  // Null clears the name; leaving the key out would keep HDMI-2.
  h.send(R"({"op":"set-window","window":"guest","state":{"monitor":null}})");
  h.send(R"({"op":"windows"})");
  h.json_line();
  EXPECT_EQ(h.shell.window_state("guest")->monitor, std::nullopt);
}

TEST(HeadlessShell, ProgramCallsChangeTheRecordAndPrintTheirLine) {
  Harness h;
  h.start_ready();
  h.send(R"({"op":"displays","displays":[{"name":"Left","x":0,"y":0,"width":1920,"height":1080,)"
         R"("scale":1,"primary":true},{"name":"Right","x":1920,"y":0,"width":2560,"height":1440,"scale":1.5}]})");
  h.send(R"({"op":"windows"})");
  h.json_line();
  auto displays = h.shell.displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1].name, "Right");
  EXPECT_EQ(displays[1].scale, 1.5);
  EXPECT_FALSE(displays[1].primary);

  ASSERT_TRUE(h.shell.set_position("main", 2000, 100));
  h.expect(R"({"window":"moved","label":"main","x":2000,"y":100})");
  // From 2000,100 the centre of the 800x600 window is 2400,400, and Right covers x from 1920 to
  // 4479.
  EXPECT_EQ(h.shell.window_state("main")->monitor, "Right");
  ASSERT_TRUE(h.shell.set_size("main", 640, 480));
  h.expect(R"({"window":"resized","label":"main","width":640,"height":480})");
  ASSERT_TRUE(h.shell.set_fullscreen("main", true));
  h.expect(R"({"window":"fullscreen","label":"main","on":true})");
  // The window was not maximized before, so this shows that the call prints its line even when the
  // state stays the same.
  ASSERT_TRUE(h.shell.set_maximized("main", false));
  h.expect(R"({"window":"maximized","label":"main","on":false})");
  ASSERT_TRUE(h.shell.set_title("main", "Show 1"));
  h.expect(R"({"window":"titled","label":"main","title":"Show 1"})");
  ASSERT_TRUE(h.shell.hide("main"));
  h.expect(R"({"window":"hidden","label":"main"})");
  ASSERT_TRUE(h.shell.focus("guest"));
  h.expect(R"({"window":"focused","label":"guest"})");
  auto st = h.shell.window_state("main");
  EXPECT_EQ(st->width, 640u);
  EXPECT_TRUE(st->fullscreen);
  EXPECT_FALSE(st->visible || st->focused);
  EXPECT_TRUE(h.shell.window_state("guest")->focused);
  EXPECT_EQ(h.shell.minimize("ghost").error(), "No window with the label ghost.");
}

TEST(HeadlessShell, EventsEvalAndOpenUrlLines) {
  Harness h;
  h.start_ready();
  ASSERT_TRUE(h.shell.emit("kvx-local-store-health", Json{{"ok", true}}));
  h.expect(R"({"event":"kvx-local-store-health","to":"*","payload":{"ok":true}})");
  ASSERT_TRUE(h.shell.emit_to("main", "kvx-one", Json::array({1, "two"})));
  h.expect(R"({"event":"kvx-one","to":"main","payload":[1,"two"]})");
  EXPECT_EQ(h.shell.emit_to("ghost", "kvx-one", Json()).error(), "No window with the label ghost.");
  // guest exists but has no rights, so its error differs from the one for a missing window.
  EXPECT_EQ(h.shell.emit_to("guest", "kvx-one", Json()).error(), "The window guest may not receive events.");
  ASSERT_TRUE(h.shell.eval("main", "location.reload()"));
  // The delimiter x is needed because the expected text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string too early.
  h.expect(R"x({"eval":{"window":"main","script":"location.reload()"}})x");
  EXPECT_EQ(h.shell.eval("ghost", "x").error(), "No window with the label ghost.");
  ASSERT_TRUE(h.shell.open_url("https://example.org/a?b=1"));
  h.expect(R"({"open-url":"https://example.org/a?b=1"})");
  ASSERT_TRUE(h.shell.open_folder("/home/producer/Documents/Corvanta/Game Media"));
  h.expect(R"({"open-folder":"/home/producer/Documents/Corvanta/Game Media"})");
  EXPECT_FALSE(h.shell.open_folder(std::string("/tmp/\xff")));
  // Text that is not UTF-8 would make the stream unreadable: it is refused, and nothing is written.
  EXPECT_FALSE(h.shell.emit("kvx-bad", Json(std::string("\xff\xfe"))));
  h.send(R"({"op":"windows"})");
  // This is the next line read, which shows that the refused calls above wrote nothing.
  h.expect_prefix(R"({"windows":[)");
}

TEST(HeadlessShell, DialogsTakeTheQueuedAnswersInOrder) {
  Harness h;
  h.start_ready();
  DialogRequest pick{DialogRequest::Kind::OpenFile, "Pick", std::nullopt, {{"Text", {"txt", "md"}}}, "main"};
  // A single path becomes a list of one, a list stays a list, and null becomes the empty answer.
  h.send(R"({"op":"dialog-answers","answers":["/a.txt",["/b","/c"],null]})");
  h.send(R"({"op":"windows"})");
  h.json_line();
  std::vector<Result<DialogAnswer>> got;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) got.push_back(h.shell.dialog(pick));
  }).join();
  // With the answers queued beforehand, the three dialogs have ended before their lines are read
  // here; the lines waited in the pipe.
  for (int i = 0; i < 3; ++i)
    h.expect(R"({"dialog":{"kind":"open-file","title":"Pick","defaultPath":null,)"
             R"("filters":[{"name":"Text","extensions":["txt","md"]}],"parent":"main"}})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value(), DialogAnswer(std::vector<std::string>{"/a.txt"}));
  EXPECT_EQ(got[1].value(), DialogAnswer(std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(got[2].value(), DialogAnswer());

  // A dialog with no answer queued waits until one arrives.
  DialogRequest save{DialogRequest::Kind::SaveFile, "Save", "/home/show.json", {}, std::nullopt};
  // Starts as an error, so that a dialog that gave no answer cannot be mistaken for one that was
  // cancelled.
  Result<DialogAnswer> saved = fail("not yet");
  // Needs a thread of its own: the call blocks until this one has sent the answer.
  std::thread waiter([&] { saved = h.shell.dialog(save); });
  h.expect(R"({"dialog":{"kind":"save-file","title":"Save","defaultPath":"/home/show.json",)"
           R"("filters":[],"parent":null}})");
  h.send(R"({"op":"dialog-answers","answers":["/out/show.json"]})");
  waiter.join();
  EXPECT_EQ(saved.value(), DialogAnswer(std::vector<std::string>{"/out/show.json"}));

  // The main thread reads the answers, so a dialog there could never end.
  Result<DialogAnswer> on_main = DialogAnswer();
  // Posted before the windows line is sent, so the task has run by the time that answer is read.
  h.shell.post([&] { on_main = h.shell.dialog(pick); });
  h.send(R"({"op":"windows"})");
  h.json_line();
  EXPECT_EQ(on_main.error(), "A dialog cannot wait on the main thread.");
}

TEST(HeadlessShell, AWaitingDialogEndsWhenTheShellStops) {
  Harness h;
  h.start_ready();
  Result<DialogAnswer> got = DialogAnswer();
  std::thread waiter([&] { got = h.shell.dialog(DialogRequest{}); });
  h.expect_prefix(R"({"dialog":{"kind":"open-file")");
  h.send(R"({"op":"exit-request","code":0})");
  h.expect(R"({"exit":0})");
  // No answer was queued for this dialog, so the end of the shell has to release it; otherwise
  // this join would hang.
  waiter.join();
  EXPECT_EQ(got.error(), "The shell has stopped.");
}

TEST(HeadlessShell, MalformedLinesAreReportedAndTheShellGoesOn) {
  struct Case {
    const char* line;
    const char* error;  // the expected line, or its start when it ends with '*'
  };
  // The first cases go from the outside in: valid JSON, an object, a string "op", a known op. The
  // others fail on a field or a window of their op: 1e12 is a number but out of range, 1.5 is a
  // number but no integer, and a list holding null is no list of paths.
  const Case cases[] = {
      {"not json", R"({"error":"The line is not valid JSON: *)"},
      {R"({"op":"windows")", R"({"error":"The line is not valid JSON: *)"},
      {R"([{"op":"windows"}])", R"({"error":"The line is not a JSON object."})"},
      {R"("windows")", R"({"error":"The line is not a JSON object."})"},
      {R"({})", R"({"error":"The line has no \"op\" string."})"},
      {R"({"op":5})", R"({"error":"The line has no \"op\" string."})"},
      {R"({"op":"teleport"})", R"({"error":"Unknown op \"teleport\"."})"},
      {R"({"op":"window-event","window":"main","event":"exploded"})",
       R"({"error":"Unknown window event \"exploded\"."})"},
      {R"({"op":"window-event","window":"ghost","event":"moved"})",
       R"({"error":"No window with the label ghost."})"},
      {R"({"op":"window-event","event":"moved"})", R"({"error":"The \"window\" field must be a string."})"},
      {R"({"op":"set-window","window":"ghost","state":{}})", R"({"error":"No window with the label ghost."})"},
      {R"({"op":"set-window","window":"main","state":[]})", R"({"error":"The \"state\" field must be an object."})"},
      {R"({"op":"set-window","window":"main","state":{"x":1e12}})", R"({"error":"The \"x\" field is out of range."})"},
      {R"({"op":"set-window","window":"main","state":{"width":-1}})",
       R"({"error":"The \"width\" field is out of range."})"},
      {R"({"op":"set-window","window":"main","state":{"visible":1}})",
       R"({"error":"The \"visible\" field must be true or false."})"},
      {R"({"op":"exit-request","code":"soon"})", R"({"error":"The \"code\" field must be an integer or null."})"},
      {R"({"op":"exit-request","code":1.5})", R"({"error":"The \"code\" field must be an integer or null."})"},
      {R"({"op":"second-instance","argv":"corvanta"})",
       R"({"error":"The \"argv\" field must be a list of strings."})"},
      {R"({"op":"dialog-answers","answers":[5]})",
       R"({"error":"Each dialog answer must be a path, a list of paths or null."})"},
      {R"({"op":"dialog-answers","answers":[["/a",null]]})",
       R"({"error":"Each dialog answer must be a path, a list of paths or null."})"},
      {R"({"op":"dialog-answers"})", R"({"error":"The \"answers\" field must be a list."})"},
      {R"({"op":"displays","displays":[{"name":3}]})", R"({"error":"The \"name\" field must be a string."})"},
      {R"({"op":"displays","displays":[{"work":[]}]})", R"({"error":"The \"work\" field must be an object."})"},
      {R"({"op":"displays","displays":[{"name":"A","scale":0}]})",
       R"({"error":"The \"scale\" field must be above zero."})"},
      {R"({"op":"create-window","label":"main","url":"index.html"})",
       R"({"error":"A window with the label main already exists."})"},
      {R"({"op":"create-window","label":"x","url":"index.html","parent":"ghost"})",
       R"({"error":"No window with the label ghost."})"},
      {R"({"op":"create-window","url":"index.html"})", R"({"error":"The \"label\" field must be a string."})"},
      {R"({"op":"fetch"})", R"({"error":"The \"url\" field must be a string."})"},
  };
  Harness h;
  h.start_ready();
  for (const auto& c : cases) {
    h.send(c.line);
    // A bad line yields exactly one output line; a second one would be taken for the answer to the
    // next case.
    std::string got = h.line();
    std::string_view want = c.error;
    // What follows the colon is the wording of the JSON parser, so these lines are compared only
    // up to that point.
    if (want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << c.line << " -> " << got;
    } else {
      EXPECT_EQ(got, want) << c.line;
    }
  }
  // Blank lines are skipped and CRLF endings accepted; the bad lines changed nothing.
  h.send("");
  // Spaces alone count as blank too. Neither line prints anything, since the answer to the echo is
  // the next line read.
  h.send("   ");
  h.send("{\"op\":\"invoke\",\"id\":1,\"window\":\"main\",\"cmd\":\"echo\",\"args\":2}\r");
  h.expect(R"({"id":1,"ok":true,"value":2})");
  // The failed create-window ops left no record behind, not even for the label x, whose only fault
  // was the missing parent.
  EXPECT_EQ(h.shell.windows(), (std::vector<std::string>{"main", "guest"}));
  // The refused lists did not replace the display present at the start.
  EXPECT_EQ(h.shell.displays().size(), 1u);
  EXPECT_TRUE(h.exit_requests.empty());
}

TEST(HeadlessShell, SecondInstanceReachesItsHandler) {
  Harness h;
  h.start_ready();
  h.send(R"({"op":"second-instance","argv":["corvanta","--show","x.json"],"cwd":"/home/a"})");
  // The op above prints nothing, so this answer is what shows that its handler has run.
  h.send(R"({"op":"windows"})");
  h.json_line();
  std::lock_guard l(h.mutex);
  EXPECT_EQ(h.second_argv, (std::vector<std::string>{"corvanta", "--show", "x.json"}));
  EXPECT_EQ(h.second_cwd, "/home/a");
}

TEST(HeadlessShell, FetchServesSchemesTheAppAndAllowedFiles) {
  // Declared before the harness, so that the files outlast the shell that serves them.
  const corvanta::testing::TempDir temp("shell-test");
  const std::string& dir = temp.path();
  // The space has to arrive percent-encoded in the address, as %20 below, and be decoded before
  // the file is looked up.
  std::ofstream(dir + "/clip one.mp3") << "ID3";
  std::ofstream(dir + "/other.txt") << "no";

  Harness h;
  Handlers handlers = h.handlers();
  // Echoes the path it receives, which makes visible that the query stays part of it.
  handlers.schemes.emplace_back("kvworkshop", [](std::string_view path) {
    return SchemeResponse{200, "application/json", "{\"path\":\"" + std::string(path) + "\"}",
                          {{"Cache-Control", "no-store"}, {"X-Policy", "a; b"}}};
  });
  handlers.asset = [](std::string_view path) {
    if (path == "app.js") return Asset{"let a;", "text/javascript"};
    return Asset{"<html>", "text/html"};
  };
  h.start_ready(std::move(handlers));

  h.send(R"({"op":"fetch","url":"kvworkshop://localhost/show/1?x=2"})");
  h.expect(R"({"fetch":{"status":200,"contentType":"application/json",)"
           R"("headers":{"Cache-Control":"no-store","X-Policy":"a; b"},"body":"{\"path\":\"/show/1?x=2\"}"}})");
  h.send(R"({"op":"fetch","url":"nope://x/y"})");
  h.expect(R"({"fetch":{"status":404,"contentType":"text/plain","headers":{},"body":"No handler for the scheme nope."}})");
  // The leading slash and the query are removed before the handler is asked, so the name matches
  // app.js.
  EXPECT_EQ(h.shell.fetch("/app.js?v=3").body, "let a;");
  // The page for an unknown path is the choice of the handler above, not of the shell.
  EXPECT_EQ(h.shell.fetch("missing/page").body, "<html>");

  std::string clip = "asset://localhost" + dir + "/clip%20one.mp3";
  // The file exists but no scope covers it yet, hence 403. A missing file inside a scope gives
  // 404, as shown below.
  EXPECT_EQ(h.shell.fetch(clip).status, 403);
  // Allows this one file; other.txt beside it stays refused until the directory itself is allowed.
  h.shell.allow_asset_path(dir + "/clip one.mp3", false);
  auto served = h.shell.fetch(clip);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "audio/mpeg");
  EXPECT_EQ(served.body, "ID3");
  EXPECT_EQ(h.shell.fetch("asset://localhost" + dir + "/other.txt").status, 403);
  h.shell.allow_asset_path(dir, true);
  EXPECT_EQ(h.shell.fetch("asset://localhost" + dir + "/other.txt").status, 200);
  EXPECT_EQ(h.shell.fetch("asset://localhost" + dir + "/missing.txt").status, 404);
  // The ".." is resolved first, which leaves the allowed directory.
  EXPECT_FALSE(h.shell.asset_path_allowed(dir + "/../etc/passwd"));
  // The directory's name is merely a prefix of this text. A plain comparison of strings would let
  // it through.
  EXPECT_FALSE(h.shell.asset_path_allowed(dir + "-sibling/x"));
  // A path need not exist to be judged: this one resolves to a/c below the directory and so lies
  // inside.
  EXPECT_TRUE(h.shell.asset_path_allowed(dir + "/a/b/../c"));
}

// The headless shell reads an address as the desktop shell's web views do: the same scheme rule
// (text before the first ":" that is no scheme makes a path of the app), the same path handed to
// a scheme handler, the same path asked of the app.
TEST(HeadlessShell, FetchReadsAnAddressAsAWebViewDoes) {
  struct Case {
    const char* url;
    const char* body;
  };
  // A scheme handler gets the query but not the fragment, and a path that begins with a slash even
  // when the address has none. The app gets neither query nor fragment and no leading slashes, so
  // "//assets" is not read as a host. "1kv", "a b", the empty text and "dir/a" are no schemes: one
  // starts with a digit, and the others hold a space, nothing or a slash.
  const Case cases[] = {
      {"kvworkshop://localhost/doc-1/index.html?a=b#frag", "scheme /doc-1/index.html?a=b"},
      {"KVWorkshop://localhost/x", "scheme /x"},
      {"kvworkshop://localhost", "scheme /"},
      {"kvworkshop://localhost?q", "scheme /?q"},
      {"kvworkshop:doc-1", "scheme /doc-1"},
      {"index.html#top", "app index.html"},
      {"//assets/app.js?v=2", "app assets/app.js"},
      {"1kv:page", "app 1kv:page"},
      {"a b:page", "app a b:page"},
      {":page", "app :page"},
      {"dir/a:b", "app dir/a:b"},
  };
  Harness h;
  Handlers handlers = h.handlers();
  handlers.schemes.emplace_back("kvworkshop", [](std::string_view path) {
    return SchemeResponse{200, "text/plain", "scheme " + std::string(path)};
  });
  // The word at the front of the body tells which of the two handlers was asked.
  handlers.asset = [](std::string_view path) { return Asset{"app " + std::string(path), "text/plain"}; };
  h.start_ready(std::move(handlers));
  for (const auto& c : cases) {
    SchemeResponse r = h.shell.fetch(c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
  }
}

// The asset protocol's table of cases, through the fetch op as a script sends it. Swaps happen
// through the file seam at the moment the shell opens the file it checked.
TEST(HeadlessShell, TheAssetScopeTable) {
  const corvanta::testing::TempDir temp("shell-assets");
  // The shell judges paths after resolving their links, so the root is resolved here too and the
  // result does not depend on where the temporary directory lies.
  const std::string root = std::filesystem::canonical(temp.path()).string();
  Harness h;
  h.start_ready();
  // Has to exist for as long as the seam below is installed, and is therefore declared before it.
  asset_scope::SwapAtOpen swap;
  fs::ScopedFs installed(swap);
  for (const auto& c : testing::asset_cases()) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::make_asset_case(root, c.name);
    h.shell.allow_asset_path(dir + "/media", true);
    if (!c.swap_open.empty())
      swap.arm(dir + "/" + c.swap_open, dir + "/" + c.swap_replace, dir + "/" + c.swap_to);
    // Built as a value and then printed, so that a quote or backslash in a path is escaped
    // properly.
    Json line = Json::object();
    line["op"] = "fetch";
    line["url"] = "asset://localhost" + dir + "/" + c.request;
    h.send(json::compact(line));
    Json got = h.json_line();
    ASSERT_TRUE(got.contains("fetch")) << got.dump();
    EXPECT_EQ(got["fetch"]["status"], c.status);
    EXPECT_EQ(got["fetch"]["body"], c.body);
    if (!c.swap_open.empty()) {
      // Without this check a case could pass although the file was not exchanged at the moment it
      // aims at.
      EXPECT_TRUE(swap.swapped());
    }
  }
}

// Files of the asset scope are data, never documents: the fetch op shows the headers a page gets
// from the desktop shell, with the sandbox on every type a browser would run as a document and
// no guessing of types anywhere, refusals included.
TEST(HeadlessShell, AssetAnswersCarryTheSandboxOfDocumentTypes) {
  const corvanta::testing::TempDir temp("shell-asset-types");
  const std::string root = std::filesystem::canonical(temp.path()).string();
  std::filesystem::create_directories(root + "/media");
  Harness h;
  h.start_ready();
  h.shell.allow_asset_path(root + "/media", true);
  const std::string sandbox = "sandbox; default-src 'none'";
  struct Case {
    std::string file;
    int status;
    bool sandboxed;
  };
  // Capital letters in the extension make no difference, as PAGE.HTM shows. The two refused
  // addresses end in .html as well but carry no sandbox, since their answer is not the file.
  for (const Case& c : {Case{"media/page.html", 200, true}, Case{"media/PAGE.HTM", 200, true},
                        Case{"media/drawing.svg", 200, true}, Case{"media/clip.txt", 200, false},
                        Case{"media/song.mp3", 200, false}, Case{"media/no-extension", 200, false},
                        Case{"outside.html", 403, false}, Case{"media/missing.html", 404, false}}) {
    SCOPED_TRACE(c.file);
    // The same script text goes into each file, song.mp3 included, so the sandbox has to follow
    // from the name and not from the content. outside.html really exists, so its 403 comes from
    // the scope.
    std::ofstream(root + "/" + c.file) << "<script>alert(1)</script>";
    if (c.status == 404) std::filesystem::remove(root + "/" + c.file);
    Json line = Json::object();
    line["op"] = "fetch";
    line["url"] = "asset://localhost" + root + "/" + c.file;
    h.send(json::compact(line));
    Json got = h.json_line();
    ASSERT_TRUE(got.contains("fetch")) << got.dump();
    const Json& f = got["fetch"];
    EXPECT_EQ(f["status"], c.status);
    // An absent header reads as an empty string and fails the comparison instead of throwing.
    EXPECT_EQ(f["headers"].value("X-Content-Type-Options", ""), "nosniff") << f.dump();
    EXPECT_EQ(f["headers"].value("Access-Control-Allow-Origin", ""), "corvanta://localhost") << f.dump();
    if (c.sandboxed) {
      EXPECT_EQ(f["headers"].value("Content-Security-Policy", ""), sandbox) << f.dump();
    } else {
      EXPECT_FALSE(f["headers"].contains("Content-Security-Policy")) << f.dump();
    }
  }
}

// A member sent twice counts once, the last one, as the router and every record reader read it.
TEST(HeadlessShell, ADuplicatedMemberOfAnInvokeIsReadByTheLast) {
  const Json line = *json::parse(
      R"({"op":"invoke","id":1,"window":"guest","cmd":"nope","args":1,"window":"main","cmd":"echo",)"
      R"("args":2,"headers":{"a":"b"}})");
  // Checks the reader on its own first; the lines sent further down take the same rule through a
  // running shell.
  auto inv = headless_protocol::read_invocation(line);
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ(inv->command, "echo");
  EXPECT_EQ(inv->window, "main");
  EXPECT_EQ(std::get<Json>(inv->payload), Json(2));

  Harness h;
  h.start_ready();
  // Here the op is repeated as well: "nope" comes first and "invoke" last, so the line has to be
  // dispatched as an invoke.
  h.send(R"({"op":"nope","id":1,"window":"guest","cmd":"nope","window":"main","cmd":"echo","args":3,"op":"invoke"})");
  h.expect(R"({"id":1,"ok":true,"value":3})");
  h.send(R"({"op":"window-event","window":"guest","event":"focused","window":"main"})");
  h.send(R"({"op":"windows"})");
  Json windows = h.json_line();
  EXPECT_EQ(windows["windows"][0]["label"], "main");
  // Had the first "window" counted, guest would have gained the focus and taken it from main.
  EXPECT_EQ(windows["windows"][0]["focused"], true) << windows.dump();
}

}  // namespace
}  // namespace corvanta::shell

namespace corvanta::shell {
namespace {

TEST(HeadlessShell, SurfacesAreRecordedInTheirWindowAndGoWithIt) {
  Harness h;
  h.start_ready();
  EXPECT_FALSE(h.shell.surface_host("ghost"));
  auto host = h.shell.surface_host("main");
  ASSERT_TRUE(host);
  auto main = *host;
  ASSERT_TRUE(main->content_bounds());
  EXPECT_EQ(main->content_bounds()->width, 800);
  EXPECT_EQ(main->content_bounds()->height, 600);
  EXPECT_TRUE(main->flipped());
  // Added first and therefore lowest, so the surfaces op lists it before the next one.
  auto below = main->add_surface({10, 20, 30, 40});
  auto above = main->add_surface({0, 0, 5, 5});
  ASSERT_TRUE(below && above);
  below->set_fill(true);
  auto frame = std::make_shared<native::Frame>(native::Frame{4, 2, 16, std::vector<uint8_t>(32)});
  below->show(frame);
  // The same picture shown again counts once more, hence the 2 under "frames" below.
  below->show(frame);
  // Replaces the place given when the surface was added: the listing shows 1, 2, 3, 4 and no
  // longer 0, 0, 5, 5. Nothing was shown on it, so its picture size is 0 by 0.
  above->set_frame({1, 2, 3, 4});
  h.send(R"({"op":"surfaces"})");
  h.expect(R"({"surfaces":[)"
           R"({"window":"main","x":10.0,"y":20.0,"width":30.0,"height":40.0,"fill":true,"frames":2,"frameWidth":4,"frameHeight":2},)"
           R"({"window":"main","x":1.0,"y":2.0,"width":3.0,"height":4.0,"fill":false,"frames":0,"frameWidth":0,"frameHeight":0}]})");
  above->remove();
  // The removed surface can still be asked about; its host merely no longer holds it.
  EXPECT_FALSE(main->holds(*above));
  EXPECT_TRUE(main->holds(*below));

  // A destroyed window has no content any more; its surfaces went with it.
  auto guest = *h.shell.surface_host("guest");
  // Still in place when its window is destroyed, so the checks below see it leave without a call
  // to remove().
  auto lost = guest->add_surface({0, 0, 1, 1});
  h.send(R"({"op":"window-event","window":"guest","event":"destroyed"})");
  h.expect(R"({"window":"destroyed","label":"guest"})");
  EXPECT_FALSE(guest->content_bounds());
  EXPECT_FALSE(guest->holds(*lost));
  // Adding to a window that is gone answers null instead of failing in some other way.
  EXPECT_EQ(guest->add_surface({0, 0, 1, 1}), nullptr);
  // The end of guest leaves main's remaining surface alone, with its place and its count of 2.
  h.send(R"({"op":"surfaces"})");
  h.expect(R"({"surfaces":[)"
           R"({"window":"main","x":10.0,"y":20.0,"width":30.0,"height":40.0,"fill":true,"frames":2,"frameWidth":4,"frameHeight":2}]})");
}

}  // namespace
}  // namespace corvanta::shell
