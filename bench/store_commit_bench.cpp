// The partitioned layout's two hot paths.
//
// BM_SingleRecordChange: one record of one show changes and the writer commits it
// (Disk::commit_touched), with 10, 100 and 1,000 shows and two sizes of the other shows' rows.
// Every byte written goes through a counting file system; the counters show that a commit
// writes the changed part and the manifest and nothing else (other_bytes stays 0), whatever the
// other shows hold. The manifest itself grows with the number of row ids, not with their content.
//
// BM_FullLoad: Disk::load of a large entity, which reads and hashes every part and parses and
// checks every row; bytes/second is the part bytes loaded. BM_LoadHashing is the read-and-hash
// share of it (the verification before any parsing), whose target is more than 1 GB/s.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "bench/write_counter.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace {

using corvanta::Json;
namespace fs = corvanta::fs;
namespace disk = corvanta::store_split_disk;
namespace json = corvanta::json;

constexpr const char* kEntity = "Team";

// Counts the bytes of every write that reaches the file system.
using CountingFs = corvanta::bench::WriteCounter;

std::string make_root() {
  char pattern[] = "/tmp/corvanta-bench-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  return std::string(pattern);
}

std::string show_id(int k) { return "show-" + std::to_string(k); }

Json make_rows(int shows, int rows_per_show, std::size_t payload) {
  Json rows = Json::array();
  for (int s = 0; s < shows; ++s)
    for (int r = 0; r < rows_per_show; ++r) {
      Json row = Json::object();
      row["game_session_id"] = show_id(s);
      row["id"] = show_id(s) + "-row-" + std::to_string(r);
      // Show 0 holds the record that changes; its rows stay small whatever the others hold.
      row["payload"] = std::string(s == 0 ? 16 : payload, 'x');
      row["v"] = 0;
      rows.push_back(std::move(row));
    }
  return rows;
}

// A layout with `shows` shows, committed once; removed at the end of the run.
struct Layout {
  std::string temp;
  std::string root;
  std::set<std::string> known;
  Json rows;
  disk::Disk d;

  Layout(int shows, int rows_per_show, std::size_t payload) : temp(make_root()), root(temp + "/v2") {
    Json sessions = Json::array();
    for (int s = 0; s < shows; ++s) {
      sessions.push_back(Json{{"id", show_id(s)}});
      known.insert(show_id(s));
    }
    if (!fs::make_dirs(root + "/global")) std::abort();
    if (!corvanta::store_files::write(root + "/global/GameSession.json", sessions)) std::abort();
    rows = make_rows(shows, rows_per_show, payload);
    auto loaded = disk::Disk::load(root, kEntity, disk::Scope::ByGameSession);
    if (!loaded) std::abort();
    d = std::move(loaded->disk);
    if (!d.commit_touched(rows, {}, known)) std::abort();
  }
  ~Layout() { (void)fs::remove_all(temp); }
};

void BM_SingleRecordChange(benchmark::State& state) {
  const int shows = static_cast<int>(state.range(0));
  const std::size_t payload = static_cast<std::size_t>(state.range(1));
  Layout layout(shows, 20, payload);
  Json& target = layout.rows[0];
  const std::set<std::string> touched = {target["id"].get<std::string>()};

  CountingFs counting;
  fs::ScopedFs scoped(counting);
  std::uint64_t part_bytes = 0;
  std::uint64_t manifest_bytes = 0;
  std::int64_t v = 1'000'000;  // a fixed number of digits keeps every commit the same size
  for (auto _ : state) {
    target["v"] = ++v;
    // Keep a backup rotation out of the measured commit: it is due once a minute at most.
    layout.d.last_checkpoint_time = disk::Clock::now();
    if (!layout.d.commit_touched(layout.rows, touched, layout.known)) {
      state.SkipWithError("commit failed");
      break;
    }
    counting.clear_calls();
  }
  for (const disk::Part& p : layout.d.manifest.parts)
    if (p.show_id == show_id(0))
      part_bytes = fs::stat(*disk::file(layout.root, kEntity, p))->size;
  manifest_bytes = layout.d.manifest_cache.current_bytes->size();
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(counting.written) / n;
  state.counters["part_bytes"] = static_cast<double>(part_bytes);
  state.counters["manifest_bytes"] = static_cast<double>(manifest_bytes);
  state.counters["other_bytes"] =
      static_cast<double>(counting.written) / n - static_cast<double>(part_bytes + manifest_bytes);
}
BENCHMARK(BM_SingleRecordChange)
    ->ArgNames({"shows", "payload"})
    ->Args({10, 100})
    ->Args({10, 4000})
    ->Args({100, 100})
    ->Args({100, 4000})
    ->Args({1000, 100})
    ->Args({1000, 4000})
    ->Unit(benchmark::kMillisecond);

// About 256 MB of parts: 200 shows of 40 rows of 32 KB.
Layout& big_layout() {
  static Layout layout(200, 40, 32 * 1024);
  return layout;
}

std::uint64_t part_bytes(const disk::Disk& d) {
  std::uint64_t total = 0;
  for (const disk::Part& p : d.manifest.parts) total += fs::stat(*disk::file(d.root, kEntity, p))->size;
  return total;
}

void BM_FullLoad(benchmark::State& state) {
  Layout& layout = big_layout();
  const std::uint64_t bytes = part_bytes(layout.d);
  for (auto _ : state) {
    auto loaded = disk::Disk::load(layout.root, kEntity, disk::Scope::ByGameSession);
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->rows.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadHashing(benchmark::State& state) {
  Layout& layout = big_layout();
  const std::uint64_t bytes = part_bytes(layout.d);
  for (auto _ : state) {
    for (const disk::Part& p : layout.d.manifest.parts) {
      auto content = fs::read_file(*disk::file(layout.root, kEntity, p));
      if (!content || corvanta::hash::sha256_hex(*content) != p.sha256) {
        state.SkipWithError("part does not verify");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_LoadHashing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
