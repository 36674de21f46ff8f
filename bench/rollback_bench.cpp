// The rollback export and its rehearsal on a partitioned library of 200 shows
// (CORVANTA_BENCH_ROLLBACK_MB, default 100 MiB of GameLog rows spread evenly), on the build
// folder's disk:
//   Export     the sealed rollback copy. Anchor: reading the whole library once (active_tables).
//              Target: ratio 4 or less (the library is read, written once as flat files, read
//              back and hashed).
//   Rehearse   the rehearsal of that copy. Anchor: one migration of the same rows from a flat
//              store plus one durable copy of the export's files, measured in the same run.
//              Target: ratio 2.5 or less: about one migration and one copy, not a multiple.
// Each reports fsyncs and bytes written.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_support.hpp"
#include "bench/write_counter.hpp"
#include "journal/replica_engine.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit_export.hpp"
#include "recovery/legacy_exit_rehearsal.hpp"
#include "recovery/store_split_stage.hpp"
#include "storage/active_layout.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::legacy_exit {
namespace {

constexpr int kShows = 200;

std::uint64_t library_mb() {
  return bench::env_mb("CORVANTA_BENCH_ROLLBACK_MB", 100);
}

using CountingFs = bench::WriteCounter;

std::string show_id(int k) { return "show-" + std::to_string(k); }

// The library's rows: the shows and their GameLog rows.
struct Rows {
  Json sessions = Json::array();
  Json logs = Json::array();
  Rows(int shows, std::uint64_t bytes) {
    const std::size_t rows_per_show = 50;
    const std::size_t payload = shows ? bytes / (shows * rows_per_show) : 0;
    for (int s = 0; s < shows; ++s) {
      sessions.push_back(Json{{"id", show_id(s)}, {"owner_user_id", "u"}, {"title", "Show"}});
      for (std::size_t r = 0; r < rows_per_show; ++r)
        logs.push_back(Json{{"id", show_id(s) + "-" + std::to_string(r)},
                            {"game_session_id", show_id(s)},
                            {"text", std::string(payload, 'x')}});
    }
  }
};

// A migrated library (its flat source empty, as the byte backup says) with an opened journal.
struct DataFolder {
  bench::Folder folder{bench::disk_base(), "rollback"};
  std::string data = folder.path();
  std::string flat = data + "/local-first";
  std::string store = data + "/local-first-v2";
  ScopeTable scopes = store_split_scopes::scopes();

  explicit DataFolder(const Rows& rows) {
    const std::string backup = "local-first-before-split-" + uuid::new_v4();
    if (!fs::make_dirs(flat) || !fs::make_dirs(data + "/" + backup) || !fs::make_dirs(store + "/global"))
      bench::die("folders");
    if (!store_split_stage::record_installation(store)) bench::die("identity");
    store_split_stage::ActiveLayout layout{.backup_folder = backup};
    if (!store_files::install(store + "/layout.json", store_split_stage::file_form(layout))) bench::die("layout");
    if (!store_files::write(store + "/global/GameSession.json", rows.sessions)) bench::die("sessions");
    auto loaded = store_split_disk::Disk::load(store, "GameLog", scopes.at("GameLog"));
    if (!loaded || !loaded->disk.commit(rows.logs)) bench::die("logs");
    if (!store_replica_journal::execute(store, store_replica_journal::Request{store_replica_journal::OpenRequest{}}))
      bench::die("journal");
  }
};

void counters(benchmark::State& state, const CountingFs& counting) {
  state.counters["fsyncs"] = static_cast<double>(counting.fsyncs);
  state.counters["bytes_written"] = static_cast<double>(counting.written);
}

void BM_Export(benchmark::State& state) {
  const Rows rows(kShows, library_mb() << 20);
  for (auto _ : state) {
    state.PauseTiming();
    DataFolder d(rows);
    auto start = bench::BenchClock::now();
    if (!store_split_stage::active_tables(d.store, d.scopes)) bench::die("tables");
    const double anchor = bench::seconds_since(start) * 1e6;
    CountingFs counting;
    state.ResumeTiming();
    start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counting);
      auto copy = export_rollback_locked(d.flat, d.scopes);
      if (!copy) bench::die(copy.error());
    }
    const double figure = bench::seconds_since(start) * 1e6;
    state.PauseTiming();
    counters(state, counting);
    bench::report(state, figure, anchor, "target<=4");
    state.ResumeTiming();
  }
}

// One migration of the same rows from a flat store, and one durable copy of the export's files.
double migration_and_copy_us(const Rows& rows, const std::string& copy) {
  bench::Folder other{bench::disk_base(), "rollback-anchor"};
  const std::string flat = other.path() + "/local-first";
  if (!fs::make_dirs(flat)) bench::die("anchor folder");
  if (!store_files::write(flat + "/GameSession.json", rows.sessions) ||
      !store_files::write(flat + "/GameLog.json", rows.logs))
    bench::die("anchor rows");
  const std::string target = other.path() + "/copied";
  if (!fs::make_dirs(target)) bench::die("anchor copy folder");
  const auto start = bench::BenchClock::now();
  auto root = store_split_stage::activate_locked(flat, store_split_scopes::scopes());
  if (!root) bench::die(root.error());
  const auto names = fs::list_dir(copy);
  if (!names) bench::die(names.error());
  for (const std::string& name : *names) {
    auto bytes = fs::read_kept(paths::join(copy, name), {.max_bytes = std::size_t{1} << 31});
    if (!bytes || !store_files::install(paths::join(target, name), *bytes)) bench::die("anchor copy");
  }
  return bench::seconds_since(start) * 1e6;
}

void BM_Rehearse(benchmark::State& state) {
  const Rows rows(kShows, library_mb() << 20);
  for (auto _ : state) {
    state.PauseTiming();
    DataFolder d(rows);
    auto copy = export_rollback_locked(d.flat, d.scopes);
    if (!copy) bench::die(copy.error());
    const std::string id = paths::file_name(*copy)->substr(std::string_view("local-first-rollback-").size());
    const double anchor = migration_and_copy_us(rows, *copy);
    CountingFs counting;
    state.ResumeTiming();
    const auto start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counting);
      auto rehearsed = rehearse_locked(d.flat, d.scopes, id, Observation{}, d.store);
      if (!rehearsed) bench::die(rehearsed.error());
    }
    const double figure = bench::seconds_since(start) * 1e6;
    state.PauseTiming();
    counters(state, counting);
    bench::report(state, figure, anchor, "target<=2.5");
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Rehearse)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace corvanta::legacy_exit
