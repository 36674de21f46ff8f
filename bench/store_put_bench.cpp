// One-record puts written at once, each beside the durable replace of the bytes it had to write.
//
// PutFlat/records:N                the entity's file holds N records (~250 bytes each); the anchor
//                                  replaces a file of the flat file's size after the put.
// PutPartitioned/records:N/shows:S N records spread over S shows; the put changes one record of
//                                  one show, so it writes that show's new part file and the
//                                  manifest. The anchor replaces two files of those sizes, as
//                                  found on disk after the put. Target for both: ratio <= 1.3.
// PutCpu/layout:L                  CPU time per put (every thread of the process) at 10,000
//                                  records on /dev/shm, beside the CPU of the anchor there.
//                                  Target for the partitioned layout (1): figure_us <= 2000.
//                                  The flat layout (0) rewrites a 3 MB file whose durable replace
//                                  alone costs 1.0 to 1.7 ms of CPU here; beyond it a put lays
//                                  the file's bytes out once and reads the written file back to
//                                  compare it before it takes the file's name. That floor is the
//                                  anchor plus those two steps done with plain calls, timed in
//                                  the same run (counter floor_x is it over the anchor). Target
//                                  for the flat layout: at most 1.3x the floor (over_floor).
// SqliteCommit                     a database in WAL mode with synchronous=FULL committing one
//                                  small row, beside the anchor of a file of that row's size:
//                                  for orientation only.
//
// The put benches write to a folder under the build folder: a real disk with real fsyncs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer.hpp"

namespace corvanta::bench {
namespace {

namespace sw = store_writer;
namespace scopes = store_split_scopes;

constexpr const char* kEntity = "Team";

std::string show_id(int s) { return "show-" + std::to_string(s); }

// About 250 bytes of compact JSON. `version` keeps a fixed number of digits, so every put of the
// same record writes the same number of bytes.
Json record(int k, int shows, long version = 1'000'000) {
  return json::canonical(Json{
      {"id", "rec-" + std::to_string(k)},
      {"game_session_id", show_id(k % std::max(shows, 1))},
      {"name", "Team " + std::to_string(k) + " \"les \xC3\xA9toiles\""},
      {"notes", std::string(150, static_cast<char>('a' + k % 26))},
      {"score", k * 1.5},
      {"version", version},
      {"updated_date", "2024-05-01T12:00:00.000Z"},
  });
}

std::vector<Json> records(int n, int shows) {
  std::vector<Json> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) out.push_back(record(k, shows));
  return out;
}

std::string array_text(const std::vector<Json>& rows) {
  std::string out = "[";
  for (const Json& r : rows) {
    if (out.size() > 1) out += ',';
    out += json::compact(r);
  }
  out += ']';
  return out;
}

// A store over a fresh folder below `base`, its entity holding `n` records, loaded and written
// once, so the measured puts are steady-state ones.
struct Setup {
  Folder folder;
  std::string root;
  std::string anchor_dir;
  std::shared_ptr<sw::Store> store;
  int shows = 0;  // 0: the flat layout
  std::string laid_out;  // the floor's copy of a written file

  Setup(const std::string& base, int n, int show_count) : folder(base, "put"), shows(show_count) {
    anchor_dir = folder.path() + "/anchor";
    std::filesystem::create_directories(anchor_dir);
    if (shows == 0) {
      root = folder.path() + "/local-first";
      if (!fs::make_dirs(root)) die("make_dirs " + root);
      if (!fs::durable_write(root + "/" + kEntity + ".json", array_text(records(n, 1)))) die("seed write");
      store = sw::Store::flat(root);
    } else {
      root = folder.path() + "/local-first-v2";
      if (!fs::make_dirs(root + "/global")) die("make_dirs " + root);
      std::vector<Json> sessions;
      for (int s = 0; s < shows; ++s) sessions.push_back(Json{{"id", show_id(s)}});
      if (!fs::durable_write(root + "/global/GameSession.json", array_text(sessions))) die("seed write");
      store = sw::Store::partitioned(root, scopes::scopes(), {});
      auto seeded = store->mutate(kEntity, {sw::Mutation::Put{records(n, shows)}}, true, std::nullopt, {});
      if (!seeded) die("seed put: " + seeded.error());
    }
    if (auto loaded = store->read_snapshot(kEntity); !loaded) die("load: " + loaded.error());
    // The first write of a run may also rotate backups; keep it out of the figures.
    if (auto r = put(0); !r) die("first put: " + r.error());
  }

  Result<sw::WriteOutcome> put(long version) {
    return store->mutate(kEntity, {sw::Mutation::Put{{record(0, shows, version)}}}, false, std::nullopt, {});
  }

  std::string show_dir() const {
    auto folder_name = scopes::show_folder(show_id(0));
    if (!folder_name) die(folder_name.error());
    return root + "/shows/" + *folder_name;
  }

  std::set<std::string> names_in(const std::string& dir) const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

// One measured put and the anchor of what it wrote; both in seconds.
struct PutTimes {
  double put_s = 0;
  double anchor_s = 0;
  double checks_s = 0;  // each written file's bytes laid out once and read back to be compared
  std::uint64_t bytes = 0;
};

// Reads `path` a part at a time and compares it with `bytes`: the least a read-back check costs.
bool file_holds(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  std::vector<char> part(std::size_t{128} << 10);
  std::size_t at = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::read(fd, part.data(), part.size());
    if (n < 0) die("read " + path);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (at + got > bytes.size() || std::memcmp(part.data(), bytes.data() + at, got) != 0) same = false;
    at += got;
  }
  ::close(fd);
  return same && at == bytes.size();
}

// `cpu`: measure CPU time of the process instead of wall time, and time the checks of the floor.
PutTimes measured_put(Setup& setup, long version, bool cpu) {
  PutTimes t;
  std::set<std::string> before;
  if (setup.shows > 0) before = setup.names_in(setup.show_dir());
  auto now = [cpu] { return cpu ? cpu_seconds() : std::chrono::duration<double>(BenchClock::now().time_since_epoch()).count(); };
  double start = now();
  auto r = setup.put(version);
  t.put_s = now() - start;
  if (!r) die("put: " + r.error());
  if (!r->durable) die("put was not written at once");

  // What that put had to write, read back from disk.
  std::vector<std::string> paths;
  if (setup.shows == 0) {
    paths.push_back(setup.root + "/" + kEntity + ".json");
  } else {
    std::vector<std::string> fresh;
    for (const auto& name : setup.names_in(setup.show_dir()))
      if (!before.contains(name)) fresh.push_back(name);
    if (fresh.size() != 1) die("expected one new part file, found " + std::to_string(fresh.size()));
    paths.push_back(setup.show_dir() + "/" + fresh.front());
    paths.push_back(setup.root + "/index/" + kEntity + ".json");
  }
  std::vector<std::string> written;
  for (const auto& path : paths) written.push_back(slurp(path));
  start = now();
  for (std::size_t i = 0; i < written.size(); ++i)
    durable_replace(setup.anchor_dir, "file-" + std::to_string(i), written[i]);
  t.anchor_s = now() - start;
  if (!cpu) {
    for (const auto& w : written) t.bytes += w.size();
    return t;
  }
  start = now();
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Into a buffer kept from the last put, so the floor pays no fresh pages for it.
    setup.laid_out.assign(written[i]);
    benchmark::DoNotOptimize(setup.laid_out.data());
    if (!file_holds(paths[i], setup.laid_out)) die("read back " + paths[i]);
  }
  t.checks_s = now() - start;
  for (const auto& w : written) t.bytes += w.size();
  return t;
}

void run_puts(benchmark::State& state, Setup& setup, bool cpu, const std::string& target) {
  long version = 1'000'000;
  PutTimes total;
  for (auto _ : state) {
    PutTimes t = measured_put(setup, ++version, cpu);
    state.SetIterationTime(t.put_s);
    total.put_s += t.put_s;
    total.anchor_s += t.anchor_s;
    total.checks_s += t.checks_s;
    total.bytes = t.bytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(total.bytes);
  std::string extra = "bytes=" + std::to_string(total.bytes);
  if (cpu) {
    const double floor = total.anchor_s + total.checks_s;
    state.counters["floor_x"] = floor / total.anchor_s;
    state.counters["over_floor"] = total.put_s / floor;
    extra += " floor_x=" + fixed(floor / total.anchor_s) + " over_floor=" + fixed(total.put_s / floor);
  }
  report(state, total.put_s / n * 1e6, total.anchor_s / n * 1e6, target, extra);
}

void PutFlat(benchmark::State& state) {
  Setup setup(disk_base(), static_cast<int>(state.range(0)), 0);
  run_puts(state, setup, false, "target<=1.3");
}
BENCHMARK(PutFlat)
    ->ArgName("records")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

void PutPartitioned(benchmark::State& state) {
  Setup setup(disk_base(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  run_puts(state, setup, false, "target<=1.3");
}
BENCHMARK(PutPartitioned)
    ->ArgNames({"records", "shows"})
    ->ArgsProduct({{1, 100, 10'000, 100'000}, {1, 100, 1'000}})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// layout 0: flat; 1: partitioned over 100 shows.
void PutCpu(benchmark::State& state) {
  Setup setup(memory_base(), 10'000, state.range(0) == 0 ? 0 : 100);
  run_puts(state, setup, true, state.range(0) == 0 ? "target:over_floor<=1.3" : "target:figure_us<=2000");
  state.counters["cpu_us"] = state.counters["figure_us"];
}
BENCHMARK(PutCpu)->ArgName("layout")->Arg(0)->Arg(1)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void SqliteCommit(benchmark::State& state) {
  Folder folder(disk_base(), "sqlite");
  const std::string path = folder.path() + "/anchor.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  auto exec = [&](const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) die(std::string("sqlite: ") + (error ? error : sql));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE team (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO team (id, body) VALUES (?1, ?2)", -1, &insert, nullptr) !=
      SQLITE_OK)
    die("sqlite prepare");
  long version = 1'000'000;
  double commit_s = 0, anchor_s = 0;
  std::string body;
  for (auto _ : state) {
    body = json::compact(record(0, 1, ++version));
    auto start = BenchClock::now();
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, "rec-0", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite step");
    const double t = seconds_since(start);
    state.SetIterationTime(t);
    commit_s += t;
    start = BenchClock::now();
    durable_replace(folder.path(), "row", body);
    anchor_s += seconds_since(start);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  const double n = static_cast<double>(state.iterations());
  report(state, commit_s / n * 1e6, anchor_s / n * 1e6, "orientation-only",
         "bytes=" + std::to_string(body.size()));
}
BENCHMARK(SqliteCommit)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench
