// The start-up check's media pass:
//   SecondCheckUnchanged  a pass over 20,000 unchanged media files with a full signature cache
//                         (target: under one second; counter files_opened must be 0).
//   FirstCheckFullRead    a first pass, no cache, over 2 GB of media in 8 files (target: 1 GB/s
//                         or more). CORVANTA_BENCH_STARTUP_MB sets the total (default 2048).
// The files are written once into a temporary folder, removed at exit. Figures are printed, not
// asserted.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/startup_media_check.hpp"
#include "bench/bench_support.hpp"
#include "platform/fs_fault.hpp"

namespace corvanta::startup_media {
namespace {

namespace fsys = std::filesystem;

constexpr std::size_t kSmallFiles = 20000;
constexpr std::size_t kLargeFiles = 8;

std::size_t total_megabytes() {
  return bench::env_mb("CORVANTA_BENCH_STARTUP_MB", 2048);
}

struct Folder {
  std::string root;
  Folder() {
    char tmpl[] = "/tmp/corvanta-startup-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
  }
  ~Folder() { fsys::remove_all(root); }
};

Folder& folder() {
  static Folder f;
  return f;
}

// 20,000 files of 4 KiB in 100 category-like folders, as a large show library has.
const std::string& small_library() {
  static const std::string media = [] {
    const std::string m = folder().root + "/small";
    std::string bytes(4096, 'm');
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      const std::string dir = m + "/Folder " + std::to_string(i % 100);
      if (i < 100) fsys::create_directories(dir);
      std::ofstream(dir + "/clip-" + std::to_string(i) + ".mp3", std::ios::binary) << bytes;
    }
    return m;
  }();
  return media;
}

const std::string& large_library() {
  static const std::string media = [] {
    const std::string m = folder().root + "/large";
    fsys::create_directories(m + "/Music Videos");
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(7);
    for (auto& c : block) c = static_cast<char>(random());
    const std::size_t per_file = total_megabytes() / kLargeFiles;
    for (std::size_t f = 0; f < kLargeFiles; ++f) {
      std::ofstream out(m + "/Music Videos/video-" + std::to_string(f) + ".mp4", std::ios::binary);
      for (std::size_t mb = 0; mb < per_file; ++mb) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return m;
  }();
  return media;
}

void SecondCheckUnchanged(benchmark::State& state) {
  const std::string& media = small_library();
  const std::string cache = folder().root + "/small-cache.json";
  Guarded<StartupProgress> warm;
  if (!run_pass(media, cache, warm, 0)) state.SkipWithError("first pass failed");
  for (auto _ : state) {
    Guarded<StartupProgress> progress;
    if (!run_pass(media, cache, progress, 0)) state.SkipWithError("pass failed");
    if (progress.lock_anyway()->checked != kSmallFiles) state.SkipWithError("not every file was checked");
  }
  // Counted in a separate pass so the recording does not weigh on the timing.
  fs::FaultFs counting;
  {
    fs::ScopedFs scoped(counting);
    Guarded<StartupProgress> progress;
    (void)run_pass(media, cache, progress, 0);
  }
  double opened = 0;
  for (const auto& call : counting.calls_of({fs::Op::open}))
    if (call.path.starts_with(media + "/")) ++opened;
  state.counters["files"] = static_cast<double>(kSmallFiles);
  state.counters["files_opened"] = opened;
}
BENCHMARK(SecondCheckUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void FirstCheckFullRead(benchmark::State& state) {
  const std::string& media = large_library();
  const std::string cache = folder().root + "/large-cache.json";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove(cache);
    state.ResumeTiming();
    Guarded<StartupProgress> progress;
    if (!run_pass(media, cache, progress, 0)) state.SkipWithError("pass failed");
    const auto p = progress.lock_anyway();
    if (!p->warnings.empty()) state.SkipWithError("a file warned");
    bytes += p->bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["total_MiB"] = static_cast<double>(total_megabytes());
}
BENCHMARK(FirstCheckFullRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvanta::startup_media
