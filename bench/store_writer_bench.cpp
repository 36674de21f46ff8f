// The store writer's hot paths.
//
// BM_Serialise/N   the compact bytes of an entity of N records (~500 bytes each): the yardstick.
// BM_Put/N         a put of one record into that entity on the flat layout, written at once
//                  (staging, serialising, byte compare, durable install). `x_serialise` is the
//                  put's cost over one serialisation of the same entity; the target is below 2 at
//                  every N (it must not grow with N: staging finds rows through the id index).
// BM_LiveDeferred  fifty deferred mutations a second during a live show while a background thread
//                  keeps flushing a 5 MB entity over a disk whose every fsync takes 20 ms.
//                  `p99_ms` is the mutation latency at the 99th percentile; the target is below
//                  5 ms, i.e. unaffected by the flush's disk time.
// BM_Snapshot/N    a snapshot read: rows are shared, so it costs pointer copies, not a deep copy.
//
// Files go to /dev/shm (tmpfs) when it exists, so the figures measure the writer, not the disk.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "store/store_writer.hpp"

namespace {

using corvanta::Json;
namespace fs = corvanta::fs;
namespace json = corvanta::json;
namespace sw = corvanta::store_writer;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string base = fs::exists("/dev/shm").value_or(false) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/corvanta-bench-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) (void)fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// About 500 bytes of compact JSON, shaped like a round's state.
Json record(int k, const std::string& show = "L") {
  return json::canonical(Json{
      {"id", "rec-" + std::to_string(k)},
      {"game_session_id", show},
      {"title", "Round " + std::to_string(k) + " \"final\" \xC3\xA9tape"},
      {"notes", std::string(360, static_cast<char>('a' + k % 26))},
      {"phase", "question"},
      {"order", k},
      {"score", k * 1.5},
      {"flags", Json::array({true, false, k % 3 == 0})},
      {"updated_date", "2024-05-01T12:00:00.000Z"},
  });
}

sw::Rows rows_of(int n) {
  sw::Rows rows;
  for (int k = 0; k < n; ++k) rows.push_back(sw::StoredRow::of(record(k)));
  return rows;
}

void BM_Serialise(benchmark::State& state) {
  const sw::Rows rows = rows_of(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = sw::serialise(rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["entity_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Put(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  const std::string root = dir.path() + "/local-first";
  (void)fs::make_dirs(root);
  (void)fs::durable_write(root + "/RoundState.json", sw::serialise(rows_of(n)));
  auto store = sw::Store::flat(root);
  (void)store->read_snapshot("RoundState");  // loaded once, as the first use in a process
  int k = 0;
  double put_s = 0, serialise_s = 0;
  for (auto _ : state) {
    Json changed = record(n / 2);
    changed["order"] = ++k;  // a different record every time, so every put writes
    auto start = Clock::now();
    auto r = store->mutate("RoundState", {sw::Mutation::Put{{changed}}}, false, std::nullopt, {});
    put_s += std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || !r->durable) state.SkipWithError(r ? "not written at once" : r.error().c_str());
    // The yardstick, in the same conditions: one serialisation of the entity as it now stands.
    state.PauseTiming();
    auto rows = store->read_snapshot("RoundState")->rows;
    start = Clock::now();
    benchmark::DoNotOptimize(sw::serialise(rows));
    serialise_s += std::chrono::duration<double>(Clock::now() - start).count();
    state.ResumeTiming();
  }
  state.counters["x_serialise"] = put_s / serialise_s;
}

// Every fsync takes 20 ms: a slow disk under the background flush.
class SlowDisk final : public fs::FaultFs {
 public:
  corvanta::Status fsync(const fs::File& file) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return FaultFs::fsync(file);
  }
};

void BM_LiveDeferred(benchmark::State& state) {
  TempDir dir;
  const std::string root = dir.path() + "/local-first";
  (void)fs::make_dirs(root);
  const int rows = 10'000;  // ~5 MB
  (void)fs::durable_write(root + "/RoundState.json", sw::serialise(rows_of(rows)));
  (void)fs::durable_write(root + "/GameSession.json", R"([{"id":"L"}])");
  auto store = sw::Store::flat(root);
  if (auto live = store->set_live("L", true); !live) {
    state.SkipWithError(live.error().c_str());
    return;
  }
  SlowDisk slow;
  fs::ScopedFs scoped(slow);
  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0};
  std::thread flusher([&] {
    while (!stop) {
      auto h = store->flush(false);
      ++flushes;
      // Between two changes there is nothing to write; do not spin on the writer's lock.
      if (h && h->pending_entities.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<double> latencies_ms;
  auto next = Clock::now();
  int k = 0;
  for (auto _ : state) {
    next += std::chrono::milliseconds(20);  // fifty a second
    std::this_thread::sleep_until(next);
    const std::string target = "rec-" + std::to_string((k * 7919) % rows);
    Json change = {{"phase", "answer-" + std::to_string(++k)}};
    auto start = Clock::now();
    auto r = store->mutate("RoundState", {sw::Mutation::Patch{target, change}}, false, std::nullopt, {});
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    latencies_ms.push_back(elapsed * 1e3);
    if (!r || r->durable) state.SkipWithError(r ? "written at once" : r.error().c_str());
  }
  stop = true;
  flusher.join();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(q * static_cast<double>(latencies_ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
  state.counters["flushes"] = flushes.load();
}

void BM_Snapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  const std::string root = dir.path() + "/local-first";
  (void)fs::make_dirs(root);
  (void)fs::durable_write(root + "/RoundState.json", sw::serialise(rows_of(n)));
  auto store = sw::Store::flat(root);
  (void)store->read_snapshot("RoundState");
  for (auto _ : state) benchmark::DoNotOptimize(store->read_snapshot("RoundState"));
}

BENCHMARK(BM_Serialise)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveDeferred)->Iterations(250)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot)->Arg(1'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

}  // namespace
