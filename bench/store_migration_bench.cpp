// The one-time migration of the flat store and the verified open at every later launch, on a flat
// library of 200 shows and about 100 MB (GameSession, four show-scoped entities and a settings
// file, rows with a few kilobytes of text each).
//
// BM_Migrate: activate_locked on an unmigrated data folder: inventory, tables and plan of the
// flat store, byte backup, staged split and its read-back, the seeded store and its full read
// back, three byte comparisons, the marker and the identity. bytes/second is flat store bytes.
//
// BM_OpenMigrated: activate_locked on the migrated folder, as every launch after the first runs
// it. Its cost is one full byte comparison of the flat store with its backup; the target is
// under one second for this size (the `under_1s` counter is 1 when met).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/fs.hpp"
#include "recovery/store_split_stage.hpp"
#include "store/store_split_scopes.hpp"

namespace {

namespace fs = corvanta::fs;
namespace stage = corvanta::store_split_stage;

constexpr int kShows = 200;
constexpr int kRowsPerShow = 50;  // per show-scoped entity
constexpr std::size_t kPayload = 2400;
constexpr const char* kEntities[] = {"Team", "ScoreEvent", "GameLog", "RoundState"};

std::string make_dir() {
  char pattern[] = "/tmp/corvanta-migration-bench-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  return pattern;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// Writes the flat library into `flat` and answers its size in bytes.
std::uint64_t write_library(const std::string& flat) {
  if (!fs::make_dirs(flat)) std::abort();
  std::uint64_t total = 0;
  std::string sessions = "[";
  for (int s = 0; s < kShows; ++s) {
    if (s) sessions += ',';
    sessions += R"({"id":"show-)" + std::to_string(s) + R"(","name":"Show )" + std::to_string(s) + R"("})";
  }
  sessions += "]";
  write_file(flat + "/GameSession.json", sessions);
  total += sessions.size();

  const std::string text(kPayload, 'x');
  for (const char* entity : kEntities) {
    std::string rows = "[";
    for (int s = 0; s < kShows; ++s)
      for (int r = 0; r < kRowsPerShow; ++r) {
        if (rows.size() > 1) rows += ',';
        rows += R"({"game_session_id":"show-)" + std::to_string(s) + R"(","id":")" + entity + "-" +
                std::to_string(s) + "-" + std::to_string(r) + R"(","n":)" + std::to_string(r) +
                R"(,"text":")" + text + R"("})";
      }
    rows += "]";
    write_file(flat + "/" + entity + ".json", rows);
    total += rows.size();
  }
  const std::string settings = R"([{"id":"settings","theme":"dark"}])";
  write_file(flat + "/AppSettings.json", settings);
  return total + settings.size();
}

// Removes everything the migration made, leaving the flat store.
void unmigrate(const std::string& data) {
  for (const std::string& name : fs::list_dir(data).value_or(std::vector<std::string>{}))
    if (name != "local-first" && !fs::remove_all(data + "/" + name)) std::abort();
}

void BM_Migrate(benchmark::State& state) {
  const std::string data = make_dir();
  const std::uint64_t bytes = write_library(data + "/local-first");
  const auto scopes = corvanta::store_split_scopes::scopes();
  for (auto _ : state) {
    auto root = stage::activate_locked(data + "/local-first", scopes);
    if (!root) {
      state.SkipWithError(root.error().c_str());
      break;
    }
    state.PauseTiming();
    unmigrate(data);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["flat_MB"] = static_cast<double>(bytes) / 1e6;
  (void)fs::remove_all(data);
}
BENCHMARK(BM_Migrate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OpenMigrated(benchmark::State& state) {
  const std::string data = make_dir();
  const std::uint64_t bytes = write_library(data + "/local-first");
  const auto scopes = corvanta::store_split_scopes::scopes();
  if (!stage::activate_locked(data + "/local-first", scopes)) std::abort();
  double slowest = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto root = stage::activate_locked(data + "/local-first", scopes);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took.count());
    if (!root) {
      state.SkipWithError(root.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["flat_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["slowest_s"] = slowest;
  state.counters["under_1s"] = slowest < 1.0 ? 1 : 0;
  (void)fs::remove_all(data);
}
BENCHMARK(BM_OpenMigrated)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
