// The cloud retry journal's writes and its open, with a 100,000-entry identifier map.
//
// BM_Commit: a commit of a queue of 100 or 10,000 mutations (one of them a new create) against
// the cached journal; the map does not change, so its encoded bytes are spliced in as they are
// (map_reencoded stays 0). BM_AcknowledgeCreate: the cloud confirms that create, which removes it
// from the queue and adds one entry to the map, so the map is encoded once more. Both print time,
// fsyncs and bytes per write beside the anchor: a durable replace of the same bytes done with plain
// system calls. BM_Open: the first request of a process, which reads, hashes and checks the
// whole journal and builds the alias index, beside reading the file and parsing it once.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/bench_support.hpp"
#include "bench/write_counter.hpp"
#include "journal/replica_engine.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "storage/storage_identity.hpp"

namespace {

using corvanta::Json;
namespace fs = corvanta::fs;
namespace journal = corvanta::store_replica_journal;
namespace bench = corvanta::bench;

constexpr int kMapEntries = 100000;

// Counts what reaches the disk.
using CountingFs = bench::WriteCounter;

void check(const corvanta::Status& s, const char* what) {
  if (!s) bench::die(std::string(what) + ": " + s.error());
}

Json mutation(int k, bool create) {
  Json m{{"mutationId", "m-" + std::to_string(k)}, {"revision", 1}, {"op", create ? "create" : "update"},
         {"entity", "Team"}, {"payload", {{"name", "Team " + std::to_string(k)}, {"score", k}}}};
  m[create ? "localId" : "id"] = "local-" + std::to_string(k);
  return m;
}

// Canonical, as the command's request reader hands it over.
Json queue_of(int n, int create_at) {
  Json q = Json::array();
  for (int k = 0; k < n - 1; ++k) q.push_back(mutation(k, false));
  q.push_back(mutation(create_at, true));
  return corvanta::json::canonical(std::move(q));
}

// A migrated journal whose map holds kMapEntries confirmed identifiers, opened into a cache.
struct Journal {
  bench::Folder folder{bench::disk_base(), "replica-journal"};
  std::string root = folder.path() + "/local-first-v2";
  std::optional<journal::Cache> cache;

  Journal() {
    check(fs::make_dirs(root), "root");
    check(corvanta::store_split_stage::record_installation(root), "identity");
    check(journal::handle(root, journal::Request{journal::OpenRequest{}}, cache), "first open");
    Json map = Json::object();
    for (int k = 0; k < kMapEntries; ++k)
      map["Bucket" + std::to_string(k % 20)]["old-" + std::to_string(k)] = "cloud-old-" + std::to_string(k);
    check(run(journal::CommitRequest{cache->image.revision, Json::array(), corvanta::json::canonical(std::move(map))}),
          "seed map");
  }

  corvanta::Status run(journal::CommitRequest commit) {
    return journal::handle(root, journal::Request{std::move(commit)}, cache);
  }
  std::string path() const { return journal::journal_path(root); }
};

void per_write(benchmark::State& state, const CountingFs& counted, double figure_us, double anchor_us,
               std::uint64_t writes, std::uint64_t reencoded, const std::string& target = "target:figure") {
  state.counters["fsyncs_per_write"] = static_cast<double>(counted.fsyncs) / static_cast<double>(writes);
  state.counters["bytes_per_write"] = static_cast<double>(counted.written) / static_cast<double>(writes);
  state.counters["map_reencoded"] = static_cast<double>(reencoded);
  bench::report(state, figure_us, anchor_us, target);
}

// The anchor: a durable replace of the bytes the commit just wrote, in the same folder.
double durable_replace_of_journal(Journal& j) {
  const std::string bytes = bench::slurp(j.path());
  const auto start = bench::BenchClock::now();
  bench::durable_replace(j.folder.path(), "anchor.json", bytes);
  return bench::seconds_since(start);
}

void BM_Commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Journal j;
  CountingFs counted;
  double figure = 0, anchor = 0;
  std::uint64_t writes = 0, reencoded = 0;
  int k = 0;
  for (auto _ : state) {
    const Json queue = queue_of(n, 1000000 + k++);
    const char* map_data = j.cache->id_map_bytes.data();
    const auto start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counted);
      check(j.run(journal::CommitRequest{j.cache->image.revision, queue, std::nullopt}), "commit");
    }
    figure += bench::seconds_since(start);
    ++writes;
    if (j.cache->id_map_bytes.data() != map_data) ++reencoded;
    state.PauseTiming();
    anchor += durable_replace_of_journal(j);
    state.ResumeTiming();
  }
  per_write(state, counted, figure * 1e6 / writes, anchor * 1e6 / writes, writes, reencoded);
}
BENCHMARK(BM_Commit)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same commit when the web application sends its whole, unchanged map along: the map is
// recognised as the cached one, so it is neither checked entry by entry nor encoded again. The
// request is built before the clock starts, as the command's reader hands it over; the anchor is
// taken after every write, as in BM_Commit.
void BM_CommitWithMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Journal j;
  CountingFs counted;
  const Json map = j.cache->image.id_map;
  double figure = 0, anchor = 0;
  std::uint64_t writes = 0, reencoded = 0;
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    journal::Request request{journal::CommitRequest{j.cache->image.revision, queue_of(n, 1000000 + k++), map}};
    const char* map_data = j.cache->id_map_bytes.data();
    state.ResumeTiming();
    const auto start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counted);
      check(journal::handle(j.root, std::move(request), j.cache), "commit");
    }
    figure += bench::seconds_since(start);
    ++writes;
    if (j.cache->id_map_bytes.data() != map_data) ++reencoded;
    state.PauseTiming();
    anchor += durable_replace_of_journal(j);
    state.ResumeTiming();
  }
  // With 10,000 queued mutations the queue's own work (checking it, encoding it, replacing the
  // cached one) outweighs the bytes written, so that size is held to a looser bound.
  per_write(state, counted, figure * 1e6 / writes, anchor * 1e6 / writes, writes, reencoded,
            n <= 100 ? "target<=2" : "target<=4");
}
BENCHMARK(BM_CommitWithMap)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AcknowledgeCreate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Journal j;
  CountingFs counted;
  double figure = 0, anchor = 0;
  std::uint64_t writes = 0;
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int id = 2000000 + k++;
    const Json queue = queue_of(n, id);
    check(j.run(journal::CommitRequest{j.cache->image.revision, queue, std::nullopt}), "commit");
    const journal::Request ack{journal::AcknowledgeRequest{j.cache->image.revision, queue.back(),
                                                           "cloud-" + std::to_string(id), std::nullopt}};
    state.ResumeTiming();
    const auto start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counted);
      check(journal::handle(j.root, ack, j.cache), "acknowledge");
    }
    figure += bench::seconds_since(start);
    ++writes;
    state.PauseTiming();
    anchor += durable_replace_of_journal(j);
    state.ResumeTiming();
  }
  // Each write encoded the grown map once.
  per_write(state, counted, figure * 1e6 / writes, anchor * 1e6 / writes, writes, writes);
}
BENCHMARK(BM_AcknowledgeCreate)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Open(benchmark::State& state) {
  Journal j;
  check(j.run(journal::CommitRequest{j.cache->image.revision, queue_of(static_cast<int>(state.range(0)), 3000000), std::nullopt}),
        "queue");
  double figure = 0, anchor = 0;
  std::uint64_t opens = 0;
  for (auto _ : state) {
    const auto start = bench::BenchClock::now();
    check(journal::handle(j.root, journal::Request{journal::OpenRequest{}}, j.cache), "open");
    figure += bench::seconds_since(start);
    ++opens;
    state.PauseTiming();
    const auto anchor_start = bench::BenchClock::now();
    const std::string bytes = bench::slurp(j.path());
    auto parsed = corvanta::json::parse(bytes);
    anchor += bench::seconds_since(anchor_start);
    if (!parsed) bench::die("parse: " + parsed.error());
    benchmark::DoNotOptimize(parsed->size());
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = static_cast<double>(j.cache->file_bytes);
  // The anchor of an open is reading the file's bytes and parsing them once into a value. A file
  // in the writer's own form is hashed as it lies (its queue and map judged canonical in place,
  // not encoded again); beyond the anchor's read and parse the open builds the values the cache
  // holds from the queue and the map, the alias index over the whole map, frees the cache it
  // replaces, and hashes the file with the canonical check.
  bench::report(state, figure * 1e6 / opens, anchor * 1e6 / opens, "target<=5");
}
BENCHMARK(BM_Open)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
