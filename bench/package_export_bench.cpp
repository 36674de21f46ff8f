// Package export on a real disk:
//   ExportLarge  4 GiB in 40 files written into one package ZIP (each file read for its digest,
//                then copied while it is hashed again), against `zip -0` of the same files into one
//                archive followed by `sync` in the same run (target: ratio <= 1.5).
//                Every byte read through the file seam is counted per source: no source may be
//                read more than twice (printed as reads_per_source, target <= 2).
//                CORVANTA_BENCH_EXPORT_MB sets the total size (default 4096).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "bench/bench_support.hpp"
#include "platform/fs_fault.hpp"
#include "releases/media_package_export.hpp"

namespace corvanta::media_package {
namespace {

namespace fsys = std::filesystem;

std::size_t export_megabytes() {
  return bench::env_mb("CORVANTA_BENCH_EXPORT_MB", 4096);
}

// Counts the bytes every read and pread hands back, per path.
class CountingFs : public fs::FaultFs {
 public:
  Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
    auto n = FaultFs::read(file, buffer);
    if (n) add(file.path(), *n);
    return n;
  }
  Result<std::size_t> pread(const fs::File& file, std::span<char> buffer, std::uint64_t offset) override {
    auto n = FaultFs::pread(file, buffer, offset);
    if (n) add(file.path(), *n);
    return n;
  }
  std::uint64_t bytes(const std::string& path) {
    std::lock_guard lock(mutex_);
    return read_[path];
  }

 private:
  void add(const std::string& path, std::size_t n) {
    std::lock_guard lock(mutex_);
    read_[path] += n;
  }
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> read_;
};

void ExportLarge(benchmark::State& state) {
  constexpr std::size_t kFiles = 40;
  const std::size_t size = export_megabytes() * 1024 * 1024 / kFiles;
  bench::Folder dir(bench::disk_base(), "export");
  const std::string src = dir.path() + "/src";
  fsys::create_directories(src);
  std::vector<Source> sources;
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path = src + "/file-" + std::to_string(i) + ".mp4";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (std::size_t done = 0; done < size;) {
      for (std::size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + done + k);
      const std::size_t n = std::min(block.size(), size - done);
      std::fwrite(block.data(), 1, n, f);
      done += n;
    }
    std::fclose(f);
    sources.push_back({path, "Media/file-" + std::to_string(i) + ".mp4", {"/media/file-" + std::to_string(i)}});
  }
  double figure = 0, anchor = 0, worst_reads = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string target = dir.path() + "/out-" + std::to_string(round) + ".zip";
    CountingFs counting;
    auto start = bench::BenchClock::now();
    {
      fs::ScopedFs scoped(counting);
      if (!export_with_setup(target, sources, {}, std::nullopt, {})) bench::die("export failed");
    }
    figure += bench::seconds_since(start);
    for (const auto& s : sources)
      worst_reads = std::max(worst_reads, static_cast<double>(counting.bytes(s.path)) / static_cast<double>(size));
    fsys::remove(target);

    const std::string zipped = dir.path() + "/zip-" + std::to_string(round) + ".zip";
    start = bench::BenchClock::now();
    const std::string cmd = "cd '" + src + "' && zip -0 -q -X '" + zipped + "' *.mp4 && sync -f '" + zipped + "'";
    if (std::system(cmd.c_str()) != 0) bench::die("zip -0 failed");
    anchor += bench::seconds_since(start);
    fsys::remove(zipped);
  }
  bench::report(state, figure * 1e6 / round, anchor * 1e6 / round, "target<=1.5",
                "reads_per_source=" + bench::fixed(worst_reads) + " target:reads_per_source<=2");
}
BENCHMARK(ExportLarge)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace corvanta::media_package
