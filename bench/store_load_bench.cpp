// Loading a large entity, what it costs in memory, and closing a store that holds it.
//
// LoadedMemory        resident memory added by loading one entity of 800,000 small rows (~50 MB)
//                     through read_snapshot in a fresh store, in a fresh child process, beside the
//                     entity's file size, both in bytes (figure_bytes, anchor_bytes); target: ratio <= 2
//                     (the program itself, with everything else it holds, at most 3).
// LoadedMemorySplit   the same rows as a show-scoped entity of the partitioned layout (50 shows),
//                     beside the size of its part files; target: ratio <= 2.
// LoadEntity          read_snapshot of the same entity in a fresh store, beside reading its file's
//                     bytes into memory. Target: file bytes per second of the load (load_GBps)
//                     >= 1.
// CloseLoadedStore    Store::close() of a store whose entities (four, 50 MB on disk in all) were
//                     all loaded, beside one durable replace of a small file (the least a close
//                     that writes anything pays). Target: figure_us <= 300000.
//
// The files live under the build folder (a real disk); they are written once and are warm in the
// page cache, so the figures are the store's, not the disk's.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

constexpr int kRows = 800'000;

// One small row as compact, canonical JSON (members in ascending order), about 65 bytes.
void append_row(std::string& out, int k) {
  out += R"({"game_session_id":"show-)";
  out += std::to_string(k % 50);
  out += R"(","id":"row-)";
  out += std::to_string(k);
  out += R"(","n":)";
  out += std::to_string(k);
  out += R"(,"v":"abcdefgh"})";
}

// `rows` rows starting at id `first`, as the bytes of an entity file.
std::string entity_text(int first, int rows) {
  std::string out;
  out.reserve(static_cast<std::size_t>(rows) * 72);
  out += '[';
  for (int k = first; k < first + rows; ++k) {
    if (k != first) out += ',';
    append_row(out, k);
  }
  out += ']';
  return out;
}

// A flat store root holding `entities` files that share `rows` rows between them.
struct StoreFiles {
  Folder folder{disk_base(), "load"};
  std::string root = folder.path() + "/local-first";
  std::vector<std::string> entities;
  std::uint64_t bytes = 0;

  StoreFiles(std::vector<std::string> names, int rows) : entities(std::move(names)) {
    if (!fs::make_dirs(root)) die("make_dirs " + root);
    const int per = rows / static_cast<int>(entities.size());
    for (std::size_t i = 0; i < entities.size(); ++i) {
      std::string text = entity_text(static_cast<int>(i) * per, per);
      bytes += text.size();
      if (!fs::durable_write(path(entities[i]), text)) die("write " + path(entities[i]));
    }
    release_heap();
  }
  std::string path(const std::string& entity) const { return root + "/" + entity + ".json"; }
};

StoreFiles& one_entity() {
  static StoreFiles files({"Team"}, kRows);
  return files;
}

StoreFiles& four_entities() {
  static StoreFiles files({"Team", "Player", "Question", "RoundState"}, kRows);
  return files;
}

// The resident growth of loading "Team" from the store `open` gives, measured in a child process
// so that nothing the parent ever allocated blurs the reading; 0 when the child could not load it.
template <class Open>
std::uint64_t loaded_in_child(Open open) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe");
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(pipe_fds[0]);
    release_heap();
    auto store = open();
    const std::uint64_t before = resident_bytes();
    auto snapshot = store->read_snapshot("Team");
    const std::uint64_t after = resident_bytes();
    std::uint64_t delta = snapshot && snapshot->rows.size() == static_cast<std::size_t>(kRows) ? after - before : 0;
    (void)!::write(pipe_fds[1], &delta, sizeof delta);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::uint64_t added = 0;
  if (::read(pipe_fds[0], &added, sizeof added) != sizeof added) added = 0;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return added;
}

// Measured in a child process, so nothing the parent ever allocated blurs the reading.
void LoadedMemory(benchmark::State& state) {
  StoreFiles& files = one_entity();
  std::uint64_t added = 0;
  for (auto _ : state) {
    added = loaded_in_child([&] { return sw::Store::flat(files.root); });
    if (added == 0) state.SkipWithError("the child could not load the entity");
  }
  const double file = static_cast<double>(file_size(files.path("Team")));
  report(state, static_cast<double>(added), file, "target<=2", "", "bytes");
  state.counters["resident_MB"] = static_cast<double>(added) / 1e6;
  state.counters["file_MB"] = file / 1e6;
}
BENCHMARK(LoadedMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The rows of one_entity() written once through a partitioned store over 50 shows.
struct SplitFiles {
  Folder folder{disk_base(), "load-split"};
  std::string root = folder.path() + "/local-first-v2";
  std::uint64_t part_bytes = 0;

  SplitFiles() {
    if (!fs::make_dirs(root + "/global")) die("make_dirs " + root);
    std::string sessions = "[";
    for (int s = 0; s < 50; ++s) sessions += (s ? ",{\"id\":\"show-" : "{\"id\":\"show-") + std::to_string(s) + "\"}";
    if (!fs::durable_write(root + "/global/GameSession.json", sessions + "]")) die("seed write");
    {
      auto store = sw::Store::partitioned(root, store_split_scopes::scopes(), {});
      auto rows = json::parse(entity_text(0, kRows));
      if (!rows) die("seed parse");
      std::vector<Json> records(rows->begin(), rows->end());
      auto put = store->mutate("Team", {sw::Mutation::Put{std::move(records)}}, true, std::nullopt, {});
      if (!put) die("seed put: " + put.error());
      if (auto closed = store->close(); !closed) die("close: " + closed.error());
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().filename().string().starts_with("Team.") &&
          e.path().parent_path().filename() != "index")
        part_bytes += e.file_size();
    release_heap();
  }
};

void LoadedMemorySplit(benchmark::State& state) {
  static SplitFiles files;
  std::uint64_t added = 0;
  for (auto _ : state) {
    added = loaded_in_child([&] { return sw::Store::partitioned(files.root, store_split_scopes::scopes(), {}); });
    if (added == 0) state.SkipWithError("the child could not load the entity");
  }
  const double file = static_cast<double>(files.part_bytes);
  report(state, static_cast<double>(added), file, "target<=2", "", "bytes");
  state.counters["resident_MB"] = static_cast<double>(added) / 1e6;
  state.counters["file_MB"] = file / 1e6;
}
BENCHMARK(LoadedMemorySplit)->Iterations(1)->Unit(benchmark::kMillisecond);

void LoadEntity(benchmark::State& state) {
  StoreFiles& files = one_entity();
  const std::string path = files.path("Team");
  const double bytes = static_cast<double>(file_size(path));
  double load_s = 0, read_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = sw::Store::flat(files.root);
    state.ResumeTiming();
    {
      auto start = BenchClock::now();
      auto snapshot = store->read_snapshot("Team");
      load_s += seconds_since(start);
      state.PauseTiming();
      if (!snapshot) {
        state.SkipWithError(snapshot.error().c_str());
        break;
      }
    }
    store.reset();
    auto start = BenchClock::now();
    auto raw = fs::read_file(path);
    read_s += seconds_since(start);
    benchmark::DoNotOptimize(raw);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const double gbps = load_s > 0 ? bytes * n / load_s / 1e9 : 0;
  state.counters["load_GBps"] = gbps;
  state.counters["file_MB"] = bytes / 1e6;
  report(state, load_s / n * 1e6, read_s / n * 1e6, "target:load_GBps>=1", "load_GBps=" + fixed(gbps));
}
BENCHMARK(LoadEntity)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

void CloseLoadedStore(benchmark::State& state) {
  StoreFiles& files = four_entities();
  Folder anchor(disk_base(), "close-anchor");
  double close_s = 0, anchor_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = sw::Store::flat(files.root);
    for (const auto& e : files.entities)
      if (auto s = store->read_snapshot(e); !s) die("load " + e + ": " + s.error());
    state.ResumeTiming();
    auto start = BenchClock::now();
    auto closed = store->close();
    close_s += seconds_since(start);
    if (!closed) {
      state.SkipWithError(closed.error().c_str());
      break;
    }
    state.PauseTiming();
    start = BenchClock::now();
    durable_replace(anchor.path(), "marker", "{}");
    anchor_s += seconds_since(start);
    store.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_MB"] = static_cast<double>(files.bytes) / 1e6;
  report(state, close_s / n * 1e6, anchor_s / n * 1e6, "target:figure_us<=300000");
}
BENCHMARK(CloseLoadedStore)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvanta::bench
