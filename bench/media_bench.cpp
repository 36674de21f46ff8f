// The media library's hot paths:
//   Sha256File            streamed SHA-256 of a large file (target: 1 GB/s or more, flat memory).
//                         CORVANTA_BENCH_HASH_MB sets the size (default 256; 1024 for the 1 GiB case).
//   ResolveVerifiedAgain  resolving an already verified item again: reads no content bytes
//                         (counter content_bytes_read) and takes under a millisecond.
//   IndexSnapshotHit      a cached index snapshot of 50,000 entries (target: under 50 us).
//   IndexSnapshotMiss     parsing the same index after it changed (target: under 150 ms).
//   IndexWrite            writing it durably, fsync included (target: under 150 ms).
//   IndexLockDuringHash   the longest wait for the index lock while a resolution hashes a large
//                         file (counter max_lock_wait_us): hashing never holds the lock.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "bench/bench_support.hpp"
#include "media/media_index.hpp"
#include "media/media_lookup.hpp"
#include "media/media_names.hpp"
#include "media/media_resolve.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta::media {
namespace {

namespace fsys = std::filesystem;

constexpr std::size_t kIndexEntries = 50000;

std::size_t hash_megabytes() {
  return bench::env_mb("CORVANTA_BENCH_HASH_MB", 256);
}

// A temporary home with a headless shell and a production-identity handle, removed at exit.
struct Home {
  std::string root;
  int fds[2];
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<AppHandle> app;

  Home() {
    char tmpl[] = "/tmp/corvanta-media-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root + "/Documents").c_str(), 1);
    if (::pipe(fds) != 0) std::abort();
    shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
    app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.desktop", "Corvanta", "0.2.496"});
  }
  ~Home() {
    app.reset();
    shell.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    std::error_code ec;
    fsys::remove_all(root, ec);
  }
  std::string media() const { return root + "/Documents/Corvanta"; }
};

Home& home() {
  static Home h;
  return h;
}

// Writes `megabytes` of pseudo-random bytes in 1 MiB pieces and answers their digest.
std::string make_file(const std::string& path, std::size_t megabytes) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  hash::Sha256 sha;
  for (std::size_t m = 0; m < megabytes; ++m) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      std::uint64_t r = rng();
      std::memcpy(block.data() + i, &r, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(block);
  }
  return sha.hex();
}

long peak_rss_kib() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

IndexMap big_index() {
  IndexMap index;
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; index.size() < kIndexEntries; ++i) {
    std::string digest = hash::sha256_hex(std::to_string(rng()));
    std::string relative = "Cloud Media/" + digest.substr(0, 2) + "/" + digest + ".mp4";
    std::string url = "https://cdn.corvanta.example/media/sha256/" + digest.substr(0, 2) + "/" + digest + ".mp4";
    switch (i % 5) {
      case 0: index[url_alias(url)] = relative; break;
      case 1: index[url] = relative; break;
      case 2: index["verified-source::" + relative] = url; break;
      case 3: index["verified-file::" + relative] = "1048576:1700000000123456789"; break;
      default:
        index["asset::games/round-" + std::to_string(i) + "/clip.mp4"] = "Game Media/clip-" + std::to_string(i) + ".mp4";
    }
  }
  return index;
}

void ensure_big_index() {
  static bool written = [] {
    auto lock = MEDIA_MAP_LOCK.lock_anyway();
    return static_cast<bool>(write_map(*home().app, big_index()));
  }();
  if (!written) std::abort();
}

void Sha256File(benchmark::State& state) {
  const std::size_t megabytes = hash_megabytes();
  const std::string path = home().root + "/hash.bin";
  const std::string digest = make_file(path, megabytes);
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    auto file = fs::current().open(path, O_RDONLY);
    if (!file || !checksum_open_file(*file, digest)) state.SkipWithError("digest mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * megabytes) << 20);
  state.counters["file_MiB"] = static_cast<double>(megabytes);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
  fsys::remove(path);
}
BENCHMARK(Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResolveVerifiedAgain(benchmark::State& state) {
  ensure_big_index();  // a full index, as a real library has
  const std::string relative = "Game Media/show-open.mp4";
  const std::string path = home().media() + "/" + relative;
  MediaPathRequest request;
  request.url = "/media/show-open.mp4";
  request.checksum_sha256 = make_file(path, 64);
  AppHandle& app = *home().app;
  auto first = reconcile_path(app, home().media(), request);  // hashes and adopts once
  if (!first || !*first) {
    state.SkipWithError("first resolution failed");
    return;
  }
  for (auto _ : state) {
    auto again = reconcile_path(app, home().media(), request);
    benchmark::DoNotOptimize(again);
  }
  // Counted in a separate pass so the counting does not weigh on the timing.
  fs::FaultFs counting;
  {
    fs::ScopedFs scoped(counting);
    (void)reconcile_path(app, home().media(), request);
  }
  double reads = 0;
  for (const auto& call : counting.calls_of({fs::Op::read, fs::Op::pread, fs::Op::read_all}))
    if (call.path == path) ++reads;
  state.counters["content_reads"] = reads;
  fsys::remove(path);
}
BENCHMARK(ResolveVerifiedAgain)->Unit(benchmark::kMicrosecond);

void IndexSnapshotHit(benchmark::State& state) {
  ensure_big_index();
  AppHandle& app = *home().app;
  std::size_t size = read_map_snapshot(app, home().media())->size();
  for (auto _ : state) benchmark::DoNotOptimize(read_map_snapshot(app, home().media()));
  state.counters["entries"] = static_cast<double>(size);
}
BENCHMARK(IndexSnapshotHit)->Unit(benchmark::kMicrosecond);

void IndexSnapshotMiss(benchmark::State& state) {
  ensure_big_index();
  AppHandle& app = *home().app;
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    *index_snapshot::INDEX.lock_anyway() = std::nullopt;
    state.ResumeTiming();
    size = read_map_snapshot(app, home().media())->size();
  }
  state.counters["entries"] = static_cast<double>(size);
}
BENCHMARK(IndexSnapshotMiss)->Unit(benchmark::kMillisecond);

void IndexWrite(benchmark::State& state) {
  ensure_big_index();
  AppHandle& app = *home().app;
  const IndexMap index = big_index();
  for (auto _ : state) {
    state.PauseTiming();
    IndexMap copy = index;
    auto lock = MEDIA_MAP_LOCK.lock_anyway();
    state.ResumeTiming();
    if (!write_map(app, std::move(copy))) state.SkipWithError("write failed");
  }
  state.counters["entries"] = static_cast<double>(index.size());
}
BENCHMARK(IndexWrite)->Unit(benchmark::kMillisecond);

void IndexLockDuringHash(benchmark::State& state) {
  const std::string path = home().media() + "/Game Media/long-video.mp4";
  MediaPathRequest request;
  request.url = "/media/long-video.mp4";
  request.checksum_sha256 = make_file(path, 256);
  AppHandle& app = *home().app;
  ensure_big_index();
  (void)reconcile_path(app, home().media(), request);  // adopted once: later runs write nothing
  double worst_us = 0;
  for (auto _ : state) {
    verified_checksum::VERIFIED.lock_anyway()->entries.clear();  // force the hash
    std::atomic<bool> done{false};
    std::thread resolver([&] {
      (void)reconcile_path(app, home().media(), request);
      done = true;
    });
    while (!done) {
      auto start = std::chrono::steady_clock::now();
      { auto lock = MEDIA_MAP_LOCK.lock_anyway(); }
      auto waited = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      worst_us = std::max(worst_us, waited);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    resolver.join();
  }
  state.counters["max_lock_wait_us"] = worst_us;
  fsys::remove(path);
}
BENCHMARK(IndexLockDuringHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace corvanta::media
