#pragma once
// Test fixture for the store writer: a temporary data folder with a flat or partitioned store
// root, a clock the test moves by hand, a hook that holds a flush in its write-back until the
// test lets it go, and a notifier that records the change notices. Used only by the writer's
// *_test.cpp files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer.hpp"
#include "store/store_test_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_writer::testing {

using store_testing::error_of;
using store_testing::read_text;
using store_testing::write_text;

using namespace std::chrono_literals;

inline Json rec(Json value) { return json::canonical(std::move(value)); }

inline Json rows_of(const Snapshot& snapshot) { return to_array(snapshot.rows); }

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override {
    return base_ + std::chrono::milliseconds(offset_ms_.load());
  }
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms_.load()));
  }
  void advance(std::chrono::milliseconds by) {
    offset_ms_ += by.count();
    wall_ms_ += by.count();
  }
  void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
  std::atomic<std::int64_t> wall_ms_{1'700'000'000'000};
};

// Holds the thread that reaches an armed hook point until release(); counts the waits on
// writes_done. Every wait here ends by itself, so a failing test cannot hang.
class Pause {
 public:
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view point) { on(point); };
  }
  void arm(std::string point) {
    std::lock_guard l(m_);
    armed_ = std::move(point);
    reached_ = released_ = false;
  }
  bool wait_reached() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 20s, [&] { return reached_; });
  }
  // True once `n` sleeps on writes_done have begun since the start.
  bool wait_sleepers(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 20s, [&] { return waits_ >= n; });
  }
  int sleepers() {
    std::lock_guard l(m_);
    return waits_;
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void on(std::string_view point) {
    std::unique_lock l(m_);
    if (point == "wait") {
      ++waits_;
      cv_.notify_all();
      return;
    }
    if (armed_ && *armed_ == point) {
      armed_.reset();
      reached_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 30s, [&] { return released_; });
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> armed_;
  bool reached_ = false;
  bool released_ = false;
  int waits_ = 0;
};

// A thread that is always joined, after the pause has been let go, even when an assertion ends
// the test early.
class Background {
 public:
  Background(Pause& pause, std::function<void()> work) : pause_(pause), thread_(std::move(work)) {}
  ~Background() { join(); }
  void join() {
    pause_.release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Pause& pause_;
  std::thread thread_;
};

struct Notices {
  std::vector<Change> seen;
  Notifier fn() {
    return [this](const Change& change) { seen.push_back(change); };
  }
};

inline Mutation put(std::vector<Json> records) { return {Mutation::Put{std::move(records)}}; }
inline Mutation patch(std::string id, Json p) { return {Mutation::Patch{std::move(id), std::move(p)}}; }
inline Mutation compare_patch(Json where, Json p) {
  return {Mutation::ComparePatch{std::move(where), std::move(p)}};
}
inline Mutation del(std::vector<std::string> ids) { return {Mutation::Delete{std::move(ids)}}; }
inline Mutation clear() { return {Mutation::Clear{}}; }

// A data folder in /tmp holding the store root; removed afterwards.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("writer");
    data_dir = dir_->path();
    flat_root = data_dir + "/local-first";
    split_root = data_dir + "/local-first-v2";
    clock = std::make_shared<ManualClock>();
  }
  void TearDown() override { dir_.reset(); }
  // A fresh data folder, for table tests that need one per case.
  void renew() {
    TearDown();
    SetUp();
  }

  Options options() { return Options{clock, pause.hook()}; }

  std::shared_ptr<Store> flat() {
    EXPECT_TRUE(fs::make_dirs(flat_root));
    return Store::flat(flat_root, options());
  }
  std::shared_ptr<Store> partitioned(std::set<std::string> required = {}) {
    EXPECT_TRUE(fs::make_dirs(split_root + "/global"));
    EXPECT_TRUE(fs::make_dirs(split_root + "/index"));
    return Store::partitioned(split_root, store_split_scopes::scopes(), std::move(required),
                              options());
  }

  std::string flat_file(const std::string& entity) { return flat_root + "/" + entity + ".json"; }

  // The folders under local-first-checkpoints.
  std::vector<std::string> live_checkpoints() {
    auto names = fs::list_dir(data_dir + "/local-first-checkpoints");
    return names ? *names : std::vector<std::string>{};
  }

  // Runs `m` and expects it to succeed.
  WriteOutcome must(Store& store, std::string_view entity, const Mutation& m, bool durable = false) {
    auto r = store.mutate(entity, m, durable, std::nullopt, notices.fn());
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : WriteOutcome{};
  }

  Json rows(Store& store, std::string_view entity) {
    auto r = store.read_snapshot(entity);
    EXPECT_TRUE(r) << error_of(r);
    return r ? rows_of(*r) : Json();
  }

  std::uint64_t revision(Store& store, std::string_view entity) {
    auto r = store.read_snapshot(entity);
    return r ? r->revision : 0;
  }

  Health health_of(Store& store) {
    auto g = store.lock();
    EXPECT_TRUE(g) << error_of(g);
    return g ? store_writer::health(**g) : Health{};
  }

  // Inspects one cached entry under the lock.
  template <class F>
  void with_entry(Store& store, const std::string& entity, F&& f) {
    auto g = store.lock();
    ASSERT_TRUE(g) << error_of(g);
    auto it = (*g)->entries.find(entity);
    ASSERT_NE(it, (*g)->entries.end()) << entity << " is not cached";
    f(it->second);
  }

  std::optional<corvanta::testing::TempDir> dir_;
  std::string data_dir, flat_root, split_root;
  std::shared_ptr<ManualClock> clock;
  Pause pause;
  Notices notices;
};

}  // namespace corvanta::store_writer::testing
