/*
 * These tests drive the reply table and its promises through in-memory sinks and compare what the
 * sinks received with how the call ended. A test opens calls, keeps the returned promises alive,
 * ends them by an answer, a drop or a closing, then checks the sink, the table's size and, in two
 * tests, stderr. Holding the promise matters, because letting go of an unanswered one is itself a
 * rejection. The last two tests add threads: answers racing close_all, and the table's own
 * watcher.
 */
#include "shell/replies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanta::shell {
namespace {

using namespace std::chrono_literals;

// What one call's sink was given, in order.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, Json>> got;
  // The sink keeps a bare pointer to this object, so it must outlive every promise still able to
  // answer; the tests declare it before their promises, which are therefore destroyed first.
  Promise::Sink sink() {
    return [this](bool ok, const Json& v) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, v);
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

// The arrival time is left to its default, the moment this runs, and the overdue bound counts from
// there.
PendingCall call(int id, std::string cmd = "cmd", std::string window = "main") {
  return PendingCall{Json(id), std::move(cmd), std::move(window)};
}

// Every way a call can end takes it out of the table, and only the first answer reaches the sink.
TEST(ReplyTable, EveryEndOfACallTakesItOutAndOnlyTheFirstAnswerIsGiven) {
  struct Case {
    const char* name;
    // The promise comes by reference so that a case can reset the test's only handle and trigger
    // the destructor's rejection.
    std::function<void(std::shared_ptr<Promise>&, ReplyTable&)> end;
    std::vector<std::pair<bool, Json>> want;
  };
  const Case cases[] = {
      {"resolved", [](auto& p, auto&) { p->resolve(Json(1)); }, {{true, Json(1)}}},
      {"rejected", [](auto& p, auto&) { p->reject(Json("no")); }, {{false, Json("no")}}},
      {"dropped unanswered", [](auto& p, auto&) { p.reset(); },
       {{false, Json("The command ended without an answer.")}}},
      {"forgone", [](auto& p, auto&) { p->forgo(); }, {}},
      {"closed by the shell", [](auto&, auto& t) { t.close_all(Json("stopping")); }, {{false, Json("stopping")}}},
      {"its window closed", [](auto&, auto& t) { t.close_window("main", Json("gone")); }, {{false, Json("gone")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyTable table;
    Answers answers;
    auto promise = table.open(call(1), answers.sink());
    EXPECT_EQ(table.size(), 1u);
    c.end(promise, table);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(answers.got, c.want);
    // Whatever comes after the end is not given.
    if (promise) promise->resolve(Json("again"));
    EXPECT_EQ(answers.got, c.want);
  }
}

TEST(ReplyTable, ASecondAnswerOfTheProgramIsNamedOnStderrButALateOneAfterTheShellsIsNot) {
  ReplyTable table;
  Answers answers;
  auto twice = table.open(call(7, "native_x", "viewer-1"), answers.sink());
  auto late = table.open(call(8, "native_y", "main"), answers.sink());
  twice->resolve(Json(1));
  ASSERT_EQ(table.close_all(Json("stopping")), 1u);  // only the call still open
  ::testing::internal::CaptureStderr();
  twice->reject(Json("again"));
  late->resolve(Json("late"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "corvanta: bug: the command native_x (id 7) from window viewer-1 was answered twice; the second "
            "answer was dropped\n");
  EXPECT_EQ(answers.got, (std::vector<std::pair<bool, Json>>{{true, Json(1)}, {false, Json("stopping")}}));
}

TEST(ReplyTable, ClosingAWindowAnswersOnlyItsOwnCalls) {
  ReplyTable table;
  Answers a, b;
  // Were this handle discarded, the promise would reject at once and close_window would find
  // nothing to count.
  auto mine = table.open(call(1, "c", "viewer-1"), a.sink());
  auto other = table.open(call(2, "c", "main"), b.sink());
  EXPECT_EQ(table.close_window("viewer-1", Json("gone")), 1u);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 0u);
  ASSERT_EQ(table.pending().size(), 1u);
  EXPECT_EQ(table.pending()[0].window, "main");
  EXPECT_EQ(table.pending_json()["pending"][0]["id"], 2);
}

// Answers from many threads racing the shell's own answer: each call is answered exactly once,
// and the table ends empty.
TEST(ReplyTable, AnswersRacingTheStopAnswerGiveEachCallOneAnswer) {
  constexpr int kCalls = 2000;
  ReplyTable table;
  std::atomic<int> given{0};
  std::vector<std::atomic<int>> per_call(kCalls);
  std::vector<std::shared_ptr<Promise>> promises;
  for (int i = 0; i < kCalls; ++i)
    promises.push_back(table.open(call(i), [&, i](bool, const Json&) {
      per_call[i].fetch_add(1);
      given.fetch_add(1);
    }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread 1 takes 1, 5, 9 up to 1997; the four strides cover all calls without overlap, so
      // only close_all competes for a given promise.
      for (int i = t; i < kCalls; i += 4) promises[i]->resolve(Json(i));
    });
  // How many calls this wins depends on timing, so its count is not checked.
  table.close_all(Json("stopping"));
  for (auto& t : threads) t.join();
  ::testing::internal::CaptureStderr();
  // The destructors try to settle again; they must neither reach a sink nor print, since the calls
  // have already ended.
  promises.clear();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(given.load(), kCalls);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(per_call[i].load(), 1) << i;
  EXPECT_TRUE(table.empty());
}

// The watcher names a call that stays open past the bound, once, and not one answered in time;
// a call opened after every open one was named wakes it again.
TEST(ReplyTable, ACallOpenPastTheBoundIsNamedOnce) {
  // These three stand outside the block because the watcher writes to them until the table's
  // destructor has joined it.
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::string> lines;
  {
    ReplyTable table(ReplyLimits{.overdue = 50ms}, [&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      reported.notify_all();
    });
    Answers answers;
    auto quick = table.open(call(1, "native_quick"), answers.sink());
    quick->resolve(Json(nullptr));
    auto slow = table.open(call(2, "native_slow", "viewer-2"), answers.sink());
    auto wait_lines = [&](size_t n) {
      // The predicate covers a line reported before the wait begins; 20 seconds only limits a
      // failing run.
      std::unique_lock lock(mutex);
      return reported.wait_for(lock, 20s, [&] { return lines.size() >= n; });
    };
    ASSERT_TRUE(wait_lines(1));
    auto later = table.open(call(3, "native_later"), answers.sink());
    // The slow call is still open here, so a repeated report of it would show up in the lines
    // checked below.
    ASSERT_TRUE(wait_lines(2));
    slow->resolve(Json(nullptr));
    later->resolve(Json(nullptr));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("the command native_slow (id 2) from window viewer-2 has had no answer for "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("the command native_later (id 3) from window main has had no answer for "))
      << lines[1];
}

}  // namespace
}  // namespace corvanta::shell
