// Show transactions on a partitioned library of 200 shows (CORVANTA_BENCH_ARCHIVE_MB, default
// 100 MiB of GameLog rows spread evenly), on the build folder's disk:
//   ArchiveOne       archive one show: begin, rollback copy, resume, receipts.
//   RestoreOne       restore that archived show into the library of the other 199.
//   ArchiveAllButOne one group transaction archiving 199 of the 200 shows.
// Anchor of all three: `cp -a` of the library folder and `sync`, measured in the same run just
// before the transaction. Every transaction publishes a full copy of the library before it
// changes anything, so one copy is the least it can cost. Beyond that copy a transaction reads
// the library five times: as tables when it begins, the copy back after it is written, the copy
// again when it resumes, and the live library before and after the entities are written (these
// two only as the stored rows they compare, and the entities are committed through the loads of
// the first of them). It hashes a whole table set four times, each on a second thread while it
// splits, writes the copy or reads (a restore's first hash has nothing beside it), splits the
// show out twice and commits the show's entities through the store. Every reading verifies each
// part file's SHA-256, so together that is about seven to eight readings (read_us, one
// active_tables in the same run), and on this machine one reading costs one to one and a half
// copies: the single transactions' floor is 7 to 12 copies. Targets: ratio 16 or less for one
// show (above that floor, as the anchor swings with the machine's load), 20 for the group, which
// also installs and flushes each archived show's show.json and completed.json (four fsyncs per
// show) and hashes every archive twice. The label also gives the transaction's CPU time as
// cpu_us.
//   Catalogue500     the catalogue of 500 archive folders of one small show each. Target: under
//                    2 s.
// Each reports fsyncs, bytes written and commits per entity (renames onto an entity's file in
// the store).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "archive/archive_begin.hpp"
#include "archive/archive_catalogue.hpp"
#include "archive/archive_records.hpp"
#include "bench/bench_support.hpp"
#include "bench/write_counter.hpp"
#include "journal/replica_engine.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "storage/active_layout.hpp"
#include "storage/active_tables.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::archive_transaction {
namespace {

constexpr int kShows = 200;
constexpr std::string_view kTargetOne = "target<=16";
constexpr std::string_view kTargetGroup = "target<=20";

std::uint64_t library_mb() {
  return bench::env_mb("CORVANTA_BENCH_ARCHIVE_MB", 100);
}

class CountingFs : public bench::WriteCounter {
 public:
  Status rename(const std::string& from, const std::string& to) override {
    if (to.find("/local-first-v2/") != std::string::npos &&
        (to.find("/index/") != std::string::npos || to.find("/global/") != std::string::npos) &&
        to.ends_with(".json")) {
      ++commits;
    }
    return FaultFs::rename(from, to);
  }
  std::uint64_t commits = 0;
};

std::string show_id(int k) { return "show-" + std::to_string(k); }

struct DataFolder {
  bench::Folder folder{bench::disk_base(), "show-archive"};
  std::string data = folder.path();
  std::string store = data + "/local-first-v2";
  ScopeTable scopes = store_split_scopes::scopes();

  DataFolder(int shows, std::uint64_t bytes) {
    const std::string backup = "local-first-before-split-" + uuid::new_v4();
    if (!fs::make_dirs(data + "/local-first") || !fs::make_dirs(data + "/" + backup) ||
        !fs::make_dirs(store + "/global"))
      bench::die("folders");
    if (!store_split_stage::record_installation(store)) bench::die("identity");
    store_split_stage::ActiveLayout layout{.backup_folder = backup};
    if (!store_files::install(store + "/layout.json", store_split_stage::file_form(layout))) bench::die("layout");
    Json sessions = Json::array();
    Json logs = Json::array();
    const std::size_t rows_per_show = 50;
    const std::size_t payload = shows ? bytes / (shows * rows_per_show) : 0;
    for (int s = 0; s < shows; ++s) {
      sessions.push_back(Json{{"id", show_id(s)}, {"owner_user_id", "u"}, {"title", "Show"}});
      for (std::size_t r = 0; r < rows_per_show; ++r)
        logs.push_back(Json{{"id", show_id(s) + "-" + std::to_string(r)},
                            {"game_session_id", show_id(s)},
                            {"text", std::string(payload, 'x')}});
    }
    if (!store_files::write(store + "/global/GameSession.json", sessions)) bench::die("sessions");
    auto loaded = store_split_disk::Disk::load(store, "GameLog", scopes.at("GameLog"));
    if (!loaded || !loaded->disk.commit(logs)) bench::die("logs");
    if (!store_replica_journal::execute(store, store_replica_journal::Request{store_replica_journal::OpenRequest{}}))
      bench::die("journal");
  }
};

// `cp -a` of the library folder and `sync`, the same bytes copied and made durable by plain
// tools; the copy is removed before the figure is taken. A first `sync` drains what the setup
// (and anything else on the machine) left unflushed, so the anchor pays for its own bytes.
double copy_library_us(const DataFolder& d) {
  const std::string copy = d.data + "/anchor-copy";
  const std::string cmd = "cp -a '" + d.store + "' '" + copy + "' && sync";
  if (std::system("sync") != 0) bench::die("sync");
  const auto start = bench::BenchClock::now();
  if (std::system(cmd.c_str()) != 0) bench::die("cp -a && sync");
  const double us = bench::seconds_since(start) * 1e6;
  std::error_code ignored;
  std::filesystem::remove_all(copy, ignored);
  return us;
}

double read_library_us(const DataFolder& d) {
  const auto start = bench::BenchClock::now();
  auto tables = store_split_stage::active_tables(d.store, d.scopes);
  if (!tables) bench::die(tables.error());
  return bench::seconds_since(start) * 1e6;
}

void counters(benchmark::State& state, const CountingFs& counting) {
  state.counters["fsyncs"] = static_cast<double>(counting.fsyncs);
  state.counters["bytes_written"] = static_cast<double>(counting.written);
  state.counters["entity_commits"] = static_cast<double>(counting.commits);
}

enum class Kind { one, restore, group };

void run_transaction(benchmark::State& state, Kind kind) {
  for (auto _ : state) {
    state.PauseTiming();
    DataFolder d(kShows, library_mb() << 20);
    std::string archived;
    if (kind == Kind::restore) {
      auto id = begin(d.store, d.scopes, Operation::archive, show_id(7));
      if (!id) bench::die(id.error());
      archived = *id;
    }
    const double read = read_library_us(d);
    const double anchor = copy_library_us(d);
    CountingFs counting;
    state.ResumeTiming();
    const auto start = bench::BenchClock::now();
    const double cpu_start = bench::cpu_seconds();
    {
      fs::ScopedFs scoped(counting);
      if (kind == Kind::group) {
        std::vector<std::string> chosen;
        for (int s = 1; s < kShows; ++s) chosen.push_back(show_id(s));
        auto n = begin_group(d.store, d.scopes, chosen);
        if (!n) bench::die(n.error());
      } else {
        auto id = kind == Kind::restore ? begin(d.store, d.scopes, Operation::restore, archived)
                                        : begin(d.store, d.scopes, Operation::archive, show_id(7));
        if (!id) bench::die(id.error());
      }
    }
    const double figure = bench::seconds_since(start) * 1e6;
    const double cpu = (bench::cpu_seconds() - cpu_start) * 1e6;
    state.PauseTiming();
    counters(state, counting);
    bench::report(state, figure, anchor, std::string(kind == Kind::group ? kTargetGroup : kTargetOne),
                  "read_us=" + bench::fixed(read, 1) + " cpu_us=" + bench::fixed(cpu, 1));
    state.ResumeTiming();
  }
}

void BM_ArchiveOne(benchmark::State& state) { run_transaction(state, Kind::one); }
void BM_RestoreOne(benchmark::State& state) { run_transaction(state, Kind::restore); }
void BM_ArchiveAllButOne(benchmark::State& state) { run_transaction(state, Kind::group); }

void BM_Catalogue500(benchmark::State& state) {
  DataFolder d(1, 0);
  const auto layout = *store_split_stage::active_marker(d.store);
  for (int k = 0; k < 500; ++k) {
    Archive archive{.show_id = "gone-" + std::to_string(k)};
    archive.records["GameSession"] = Json::array({Json{{"id", archive.show_id}, {"title", "Old"}}});
    archive.records["GameLog"] = Json::array({Json{{"id", "log-" + std::to_string(k)}, {"game_session_id", archive.show_id}}});
    const std::string id = uuid::new_v4();
    const std::string dir = *folder(d.data, id);
    if (!fs::make_dirs(dir) || !write(dir + "/show.json", archive)) bench::die("archive");
    Intent receipt{.version = 2, .id = id, .rollback = "local-first-rollback-" + uuid::new_v4(),
                   .recovery = std::string(64, '0'), .layout = store_split_stage::layout_hash(layout),
                   .before = std::string(64, '0'), .after = std::string(64, '0'),
                   .archive = archive_hash(archive, false)};
    if (!write(dir + "/completed.json", receipt)) bench::die("receipt");
  }
  for (auto _ : state) {
    CountingFs counting;
    const auto start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counting);
      auto built = catalogue(d.store, d.scopes);
      if (!built || built->entries.size() != 500) bench::die(built ? "entries" : built.error());
    }
    const double figure = bench::seconds_since(start) * 1e6;
    counters(state, counting);
    bench::report(state, figure, 0, "target:figure_us<=2000000");
  }
}

BENCHMARK(BM_ArchiveOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveAllButOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Catalogue500)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::archive_transaction
