#include "platform/async.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::async {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // every wait ends by itself; no test relies on this being short

// A gate that tasks wait on until it opens (or the patience runs out).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals; wait_for(n) blocks until n have arrived.
class Counter {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Waits, up to the tests' patience, until `condition` holds.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

TEST(Runtime, SpawnAndBlockingRoundTrip) {
  Runtime& rt = Runtime::get();
  EXPECT_GE(rt.worker_count(), 4u);
  std::promise<int> answer;
  auto answered = answer.get_future();
  rt.spawn([&] {
    auto f = rt.blocking([] { return 41; });
    answer.set_value(f.get() + 1);
  });
  ASSERT_TRUE(ready(answered));
  EXPECT_EQ(answered.get(), 42);

  auto moved = rt.blocking([] { return std::make_unique<int>(7); });
  ASSERT_TRUE(ready(moved));
  EXPECT_EQ(*moved.get(), 7);

  std::atomic<bool> ran{false};
  auto done = rt.blocking([&] { ran = true; });
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(ran);
}

// Only this runtime's blocking threads count as its blocking pool: not the caller, not its
// workers, not another runtime's blocking threads.
TEST(Runtime, KnowsItsOwnBlockingThreads) {
  Runtime rt(Runtime::Options{.workers = 2});
  Runtime other(Runtime::Options{.workers = 1});
  EXPECT_FALSE(rt.in_blocking_pool());
  std::promise<bool> on_worker;
  auto worker_answer = on_worker.get_future();
  rt.spawn([&] { on_worker.set_value(rt.in_blocking_pool()); });
  ASSERT_TRUE(ready(worker_answer));
  EXPECT_FALSE(worker_answer.get());
  auto blocking = rt.blocking([&] { return std::make_pair(rt.in_blocking_pool(), other.in_blocking_pool()); });
  ASSERT_TRUE(ready(blocking));
  EXPECT_EQ(blocking.get(), std::make_pair(true, false));
  auto elsewhere = other.blocking([&] { return rt.in_blocking_pool(); });
  ASSERT_TRUE(ready(elsewhere));
  EXPECT_FALSE(elsewhere.get());
}

// Each task blocks until all have started: only a pool that grows a thread per task finishes.
TEST(Runtime, BlockingPoolGrowsForTasksThatWaitOnEachOther) {
  Runtime& rt = Runtime::get();
  constexpr int kTasks = 64;
  Counter started;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kTasks; ++i)
    results.push_back(rt.blocking([&] {
      started.arrive();
      return started.wait_for(kTasks);
    }));
  for (auto& r : results) {
    ASSERT_TRUE(ready(r));
    EXPECT_TRUE(r.get());
  }
}

// Workers that wait on blocking work must not starve it, even with every worker waiting.
TEST(Runtime, EveryWorkerWaitingOnBlockingWorkStillCompletes) {
  Runtime rt(Runtime::Options{.workers = 4});
  Counter done;
  Gate gate;
  for (int i = 0; i < 4; ++i)
    rt.spawn([&] {
      auto f = rt.blocking([&] { return gate.wait(); });
      if (f.get()) done.arrive();
    });
  // Thousands more queued blocking tasks behind them.
  Counter small;
  for (int i = 0; i < 2000; ++i) rt.spawn_blocking([&] { small.arrive(); });
  gate.open();
  EXPECT_TRUE(done.wait_for(4));
  EXPECT_TRUE(small.wait_for(2000));
}

// An idle thread notified for one task must not be counted for the next one too: with four idle
// threads, eight tasks that wait on each other need four more threads.
TEST(Runtime, EachIdleThreadIsCountedForOneTaskOnly) {
  Runtime rt(Runtime::Options{.workers = 4});
  {
    Gate gate;
    Counter started;
    std::vector<std::future<bool>> first;
    for (int i = 0; i < 4; ++i)
      first.push_back(rt.blocking([&] {
        started.arrive();
        return gate.wait();
      }));
    ASSERT_TRUE(started.wait_for(4));
    gate.open();
    for (auto& r : first) ASSERT_TRUE(ready(r));
  }
  // The four threads are all back in their idle wait. A miscount shows only when the posts below
  // outrun the wake-ups, so this test catches it often, not always.
  ASSERT_TRUE(eventually([&] { return rt.idle_blocking_threads() == 4; }));
  Counter started;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(rt.blocking([&] {
      started.arrive();
      return started.wait_for(8);
    }));
  for (auto& r : results) {
    ASSERT_TRUE(ready(r));
    EXPECT_TRUE(r.get());
  }
}

TEST(Runtime, BlockingPoolStopsGrowingAtItsCapAndStillRunsEverything) {
  Runtime rt(Runtime::Options{.workers = 4, .blocking_cap = 3});
  Gate gate;
  Counter started, finished;
  for (int i = 0; i < 10; ++i)
    rt.spawn_blocking([&] {
      started.arrive();
      gate.wait();
      finished.arrive();
    });
  ASSERT_TRUE(started.wait_for(3));
  // No idle thread could take any of the ten, so an uncapped pool would have 10 threads now.
  EXPECT_EQ(rt.blocking_threads(), 3u);
  EXPECT_EQ(started.count(), 3);
  gate.open();
  EXPECT_TRUE(finished.wait_for(10));
}

TEST(Runtime, IdleBlockingThreadsLeave) {
  Runtime rt(Runtime::Options{.workers = 4, .blocking_idle = 20ms});
  Gate gate;
  Counter started;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(rt.blocking([&] {
      started.arrive();
      return gate.wait();
    }));
  ASSERT_TRUE(started.wait_for(8));
  EXPECT_EQ(rt.blocking_threads(), 8u);
  gate.open();
  for (auto& r : results) ASSERT_TRUE(ready(r));
  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
  auto again = rt.blocking([] { return 5; });  // a fresh thread after they all left
  ASSERT_TRUE(ready(again));
  EXPECT_EQ(again.get(), 5);
}

TEST(Runtime, ShutdownFinishesQueuedWorkAndDropsLaterWork) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 4});
  std::atomic<int> worker_runs{0}, blocking_runs{0};
  for (int i = 0; i < 100; ++i)
    rt->spawn([&, r = rt.get()] {
      ++worker_runs;
      // Work the draining tasks add themselves still runs.
      r->spawn_blocking([&, r] {
        ++blocking_runs;
        r->spawn([&] { ++worker_runs; });
      });
    });
  rt->shutdown();
  EXPECT_EQ(blocking_runs.load(), 100);
  EXPECT_GE(worker_runs.load(), 100);  // the workers may finish before the last blocking spawns

  auto token = std::make_shared<int>(0);
  rt->spawn([token] { ++*token; });
  rt->spawn_blocking([token] { ++*token; });
  EXPECT_EQ(token.use_count(), 1);  // both dropped, not kept
  EXPECT_EQ(*token, 0);
  auto late = rt->blocking([] { return 1; });
  ASSERT_TRUE(ready(late));
  EXPECT_THROW(late.get(), std::future_error);
  rt->shutdown();  // idempotent
  rt.reset();
}

// An exception escaping a task reaches the panic handler with its text, then the process ends.
struct PanicCase {
  const char* name;
  bool blocking;
  const char* expected;
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.name; }

class RuntimeDeathTest : public ::testing::TestWithParam<PanicCase> {};

TEST_P(RuntimeDeathTest, ExceptionReachesThePanicHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PanicCase c = GetParam();
  EXPECT_DEATH(
      {
        set_panic_handler([](std::string_view where, std::string_view what) {
          std::fprintf(stderr, "handler saw <%.*s> <%.*s>\n", static_cast<int>(where.size()),
                       where.data(), static_cast<int>(what.size()), what.data());
        });
        Runtime rt(Runtime::Options{.workers = 4});
        if (c.blocking)
          rt.spawn_blocking([] { throw std::runtime_error("disk on fire"); });
        else
          rt.spawn([] { throw std::runtime_error("disk on fire"); });
        Gate never;
        never.wait();  // the panic ends the process first
      },
      c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pools, RuntimeDeathTest,
    ::testing::Values(
        PanicCase{"worker", false, "handler saw <async worker task> <disk on fire>"},
        PanicCase{"blocking", true, "handler saw <async blocking task> <disk on fire>"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta::async
