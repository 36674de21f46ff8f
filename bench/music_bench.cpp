// The music library's hot paths, at the sizes a library reaches:
//   Reconcile200k       200,000 previous against 200,000 fresh tracks, 1 % moved, deleted and
//                       duplicated, 0.5 % unreadable (target: under 0.5 s); anchor: sorting the
//                       200,000 paths.
//   WarmRefresh50k      refresh of 50,000 sparse 4 MiB files in 10 levels, its index already
//                       known (target: under 8 s on one thread, resident under 200 MB; counters
//                       files_per_s, and cold_s for the first refresh, which hashes every file);
//                       anchor: a plain walk with lstat of the same tree.
//   ListParse85MB       reading a libraries.json of 200,000 tracks, about 85 MB, (target: under 1 s, resident growth under
//                       3x the file); anchor: reading its bytes.
//   ListWrite85MB       replacing it (target: under 0.5 s); anchor: a durable replace of the bytes.
//   CatalogNoRescan     native_music_catalog without a rescan on that list, reply value built
//                       (target: under 2 s).
//   ResolveRepeated     resolving one track of that list again (target: under 2 ms): the list
//                       is parsed once per version of the file.
//   Rescan/20000, Rescan/100000  native_music_catalog's rescan of a library of that many files
//                       whose list is stored (list read, folder scanned and reconciled, list
//                       written): the peak resident growth over the work (target: at most 4x the
//                       list file); anchor: the list file's size. Counter with_reply_x_file: the
//                       same once the command's reply value is built too.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>

#include "bench/bench_support.hpp"
#include "music/music_commands.hpp"
#include "music/music_library.hpp"
#include "music/music_scan.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta::music_library {
namespace {

namespace fsys = std::filesystem;
using bench::BenchClock;
using bench::seconds_since;

constexpr std::size_t kTracks = 200000;

Track make_track(std::size_t k, const std::string& lib, const std::string& root) {
  Track t;
  t.relative_path = "A" + std::to_string(k % 997) + "/B" + std::to_string(k % 7919) + "/" + std::to_string(k) + " Song.mp3";
  t.id = lib + ":" + t.relative_path;
  t.title = std::to_string(k) + " Song";
  t.source = "local_folder";
  t.file_name = t.title + ".mp3";
  t.library_id = lib;
  t.file_size = 3000000 + k * 17;
  t.modified_ms = 1700000000000 + k;
  t.fingerprint = hash::sha256_hex(std::to_string(k));
  t.local_path = root + "/" + t.relative_path;
  t.availability = "ready";
  return t;
}

void Reconcile200k(benchmark::State& state) {
  std::vector<Track> previous;
  previous.reserve(kTracks);
  for (std::size_t k = 0; k < kTracks; ++k) previous.push_back(make_track(k, "L", "/m"));
  std::vector<Track> fresh = previous;
  for (std::size_t k = 0; k < kTracks; ++k) {
    fresh[k].id = "L:" + fresh[k].relative_path;
    if (k % 100 == 1) fresh[k].relative_path = "Moved/" + fresh[k].relative_path;      // moved
    if (k % 200 == 3) fresh[k].fingerprint.clear(), fresh[k].availability = "unreadable";
  }
  std::vector<Track> copies;
  for (std::size_t k = 0; k < kTracks; k += 100) {
    Track c = fresh[k + 5];
    c.relative_path = "Copies/" + c.relative_path;                                       // duplicated
    copies.push_back(c);
  }
  std::vector<Track> kept;
  for (std::size_t k = 0; k < fresh.size(); ++k)
    if (k % 100 != 7) kept.push_back(std::move(fresh[k]));                               // deleted
  fresh = std::move(kept);
  fresh.insert(fresh.end(), copies.begin(), copies.end());

  double figure = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Track> work = fresh;
    state.ResumeTiming();
    const auto start = BenchClock::now();
    reconcile_tracks(previous, work);
    figure = seconds_since(start) * 1e6;
    benchmark::DoNotOptimize(work.data());
  }
  std::vector<std::string> paths;
  for (const Track& t : fresh) paths.push_back(t.relative_path);
  const auto start = BenchClock::now();
  std::sort(paths.begin(), paths.end());
  const double anchor = seconds_since(start) * 1e6;
  bench::report(state, figure, anchor, "target:figure_us<=500000");
}
BENCHMARK(Reconcile200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void WarmRefresh50k(benchmark::State& state) {
  constexpr std::size_t kFiles = 50000;
  bench::Folder folder(bench::disk_base(), "music-refresh");
  const std::string root = fsys::canonical(folder.path()).string();
  // Ten levels: a/b/.../j, with the files spread over the deepest folders of 50 branches.
  for (std::size_t k = 0; k < kFiles; ++k) {
    std::string dir = root;
    for (int level = 0; level < 10; ++level) dir += "/l" + std::to_string(level) + "-" + std::to_string((k / 1000) % 50);
    if (k % 1000 == 0) fsys::create_directories(dir);
    const std::string path = dir + "/" + std::to_string(k) + ".mp3";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::pwrite(fd, path.data(), path.size(), 0) < 0 || ::ftruncate(fd, 4 << 20) != 0) bench::die(path);
    ::close(fd);
  }
  Library lib;
  lib.id = "L";
  lib.root = root;
  const auto cold_start = BenchClock::now();
  if (!refresh(lib)) bench::die("first refresh");
  state.counters["cold_s"] = seconds_since(cold_start);
  bench::release_heap();
  const std::uint64_t rss_before = bench::resident_bytes();
  std::uint64_t rss_peak = rss_before;
  double figure = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto r = refresh(lib);
    figure = seconds_since(start) * 1e6;
    if (!r) bench::die(r.error());
    rss_peak = std::max(rss_peak, bench::resident_bytes());
  }
  const auto start = BenchClock::now();
  std::size_t seen = 0;
  for (const auto& e : fsys::recursive_directory_iterator(root)) seen += e.symlink_status().type() == fsys::file_type::regular;
  const double anchor = seconds_since(start) * 1e6;
  state.counters["files_per_s"] = static_cast<double>(lib.tracks.size()) / (figure / 1e6);
  state.counters["rss_mb"] = static_cast<double>(rss_peak) / 1e6;
  state.counters["files"] = static_cast<double>(seen);
  bench::report(state, figure, anchor, "target:figure_us<=8000000,rss_mb<=200");
}
BENCHMARK(WarmRefresh50k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A list of about 85 MB (200,000 tracks) on disk, shared by the list benches.
struct BigList {
  bench::Folder folder{bench::disk_base(), "music-list"};
  std::string music = folder.path() + "/Music";
  std::string file = folder.path() + "/libraries.json";
  std::vector<Library> libraries;
  std::uint64_t bytes = 0;

  BigList() {
    fsys::create_directories(music);
    Library lib;
    lib.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    lib.name = "Music";
    lib.root = music;
    lib.online = true;
    for (std::size_t k = 0; k < kTracks; ++k) lib.tracks.push_back(make_track(k, lib.id, music));
    libraries.push_back(std::move(lib));
    if (!write_file(file, libraries)) bench::die("write list");
    bytes = bench::file_size(file);
  }
};

BigList& big() {
  static BigList list;
  return list;
}

void ListParse85MB(benchmark::State& state) {
  BigList& list = big();
  bench::release_heap();
  const std::uint64_t rss_before = bench::resident_bytes();
  std::uint64_t growth = 0;
  double figure = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto read = read_file(list.file);
    figure = seconds_since(start) * 1e6;
    if (!read || read->size() != 1) bench::die("read list");
    growth = std::max(growth, bench::resident_bytes() - std::min(rss_before, bench::resident_bytes()));
  }
  const auto start = BenchClock::now();
  benchmark::DoNotOptimize(bench::slurp(list.file).size());
  const double anchor = seconds_since(start) * 1e6;
  state.counters["file_mb"] = static_cast<double>(list.bytes) / 1e6;
  state.counters["rss_growth_x_file"] = static_cast<double>(growth) / static_cast<double>(list.bytes);
  bench::report(state, figure, anchor, "target:figure_us<=1000000,rss_growth_x_file<3");
}
BENCHMARK(ListParse85MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ListWrite85MB(benchmark::State& state) {
  BigList& list = big();
  double figure = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    if (!write_file(list.file, list.libraries)) bench::die("write list");
    figure = seconds_since(start) * 1e6;
  }
  const std::string bytes = to_json_text(list.libraries);
  const auto start = BenchClock::now();
  bench::durable_replace(list.folder.path(), "anchor.json", bytes);
  const double anchor = seconds_since(start) * 1e6;
  bench::report(state, figure, anchor, "target:figure_us<=500000");
}
BENCHMARK(ListWrite85MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A home with a headless shell, the big list as its libraries.json and one real file.
struct Home {
  std::string root;
  int fds[2];
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<AppHandle> app;
  Track first;

  Home() {
    char tmpl[] = "/tmp/corvanta-music-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    if (::pipe(fds) != 0) std::abort();
    shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
    app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.desktop", "Corvanta", "0.2.496"});
    const std::string path = *config(*app);
    BigList& list = big();
    first = list.libraries[0].tracks[0];
    fsys::create_directories(fsys::path(first.local_path).parent_path());
    // The quick fingerprint of this content is what the list records for it.
    { std::ofstream(first.local_path) << "x"; }
    auto digest = fingerprint(first.local_path, false);
    std::vector<Library> libraries = list.libraries;
    libraries[0].tracks[0].fingerprint = *digest;
    libraries[0].tracks[0].file_size = 1;
    first = libraries[0].tracks[0];
    if (!write_file(path, libraries)) bench::die("home list");
  }
  ~Home() {
    app.reset();
    shell.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    std::error_code ec;
    fsys::remove_all(root, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

void CatalogNoRescan(benchmark::State& state) {
  Home& h = home();
  double figure = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto list = catalog(*h.app, false);
    if (!list) bench::die(list.error());
    const Json reply = to_json(*list);
    figure = seconds_since(start) * 1e6;
    benchmark::DoNotOptimize(reply.size());
  }
  const auto start = BenchClock::now();
  benchmark::DoNotOptimize(bench::slurp(*config(*h.app)).size());
  bench::report(state, figure, seconds_since(start) * 1e6, "target:figure_us<=2000000");
}
BENCHMARK(CatalogNoRescan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ResolveRepeated(benchmark::State& state) {
  Home& h = home();
  if (!native_music_resolve(*h.app, h.first)) bench::die("first resolve");
  double figure = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto path = native_music_resolve(*h.app, h.first);
    figure = seconds_since(start) * 1e6;
    if (!path || !*path) bench::die("resolve");
  }
  const auto start = BenchClock::now();
  benchmark::DoNotOptimize(fingerprint(h.first.local_path, false));
  bench::report(state, figure, seconds_since(start) * 1e6, "target:figure_us<=2000");
}
BENCHMARK(ResolveRepeated)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();


// The most resident memory since the last reset_peak(), from /proc/self/status.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  bench::die("no VmHWM");
}
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// A rescan of a stored library of `files` files, as native_music_catalog with rescan does it:
// the list read, the folder scanned and reconciled, the list written and the reply built.
void Rescan(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  bench::Folder folder(bench::disk_base(), "music-rescan");
  const std::string music = fsys::canonical(folder.path()).string() + "/Music";
  for (std::size_t k = 0; k < files; ++k) {
    const std::string dir = music + "/Artist " + std::to_string(k % 1009 % 97) + "/Album " + std::to_string(k % 1009);
    if (k < 1009) fsys::create_directories(dir);
    const std::string path = dir + "/" + std::to_string(k) + " A Song Title.mp3";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, path.data(), path.size()) < 0) bench::die(path);
    ::close(fd);
  }
  bench::Folder data(bench::disk_base(), "music-rescan-home");
  ::setenv("HOME", data.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (data.path() + "/data").c_str(), 1);
  int fds[2];
  if (::pipe(fds) != 0) bench::die("pipe");
  double growth = 0, with_reply = 0;
  std::uint64_t list_bytes = 0;
  {
    shell::HeadlessShell shell(fds[0], fds[1]);
    AppHandle app(shell, AppIdentity{"com.corvanta.desktop", "Corvanta", "0.2.496"});
    const std::string list = *config(app);
    Library lib;
    lib.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    lib.name = "Music";
    lib.root = music;
    if (!refresh(lib) || !write_file(list, {lib})) bench::die("first scan");
    lib = Library{};
    list_bytes = bench::file_size(list);
    for (auto _ : state) {
      bench::release_heap();
      const std::uint64_t before = bench::resident_bytes();
      reset_peak();
      auto got = catalog(app, true);
      if (!got) bench::die(got.error());
      growth = static_cast<double>(peak_resident_bytes() - std::min(before, peak_resident_bytes()));
      const Json reply = catalog_reply(std::move(*got));
      benchmark::DoNotOptimize(reply.size());
      with_reply = static_cast<double>(peak_resident_bytes() - std::min(before, peak_resident_bytes()));
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  const double file = static_cast<double>(list_bytes);
  state.counters["tracks"] = static_cast<double>(files);
  // With the reply value built as well: a JSON value of the whole list is about 2.6 times the
  // list's text by itself.
  state.counters["with_reply_x_file"] = with_reply / file;
  bench::report(state, growth / 1e6, file / 1e6, "target<=4", "with_reply_x_file=" + bench::fixed(with_reply / file), "mb");
}
BENCHMARK(Rescan)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace corvanta::music_library
