// The file digest against the machine's own SHA-256 speed.
//
// FileDigest  hash::sha256_file_hex of a warm 1 GiB media file, beside the time the system's
//             `openssl speed -evp sha256` figure for 16384-byte blocks gives for the same number
//             of bytes (run once, in this run). speed_ratio is our bytes per second over its;
//             target: speed_ratio >= 0.95. The machine's figure is taken before and after
//             the digests and averaged, so a load that changes during the run weighs on both.
//
// The file is created once under the build folder and reused by later runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "platform/hash.hpp"

namespace corvanta::bench {
namespace {

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;

const std::string& media_file() {
  static const std::string path = [] {
    const std::string dir = disk_base() + "/media";
    std::filesystem::create_directories(dir);
    const std::string p = dir + "/clip-1GiB.mp4";
    std::error_code error;
    if (std::filesystem::file_size(p, error) == kFileBytes && !error) return p;
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(11);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
      for (auto& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) die("cannot write " + p);
    return p;
  }();
  return path;
}

// Bytes per second of `openssl speed` for 16384-byte blocks; 0 when it cannot be run. Its table
// gives thousands of bytes per second, and the 16384-byte column is the last one.
double openssl_bytes_per_second() {
  FILE* pipe = ::popen("openssl speed -seconds 3 -bytes 16384 -evp sha256 2>/dev/null", "r");
  if (!pipe) return 0;
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ::pclose(pipe);
  std::istringstream lines(output);
  std::string line;
  double rate = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("sha256")) continue;
    std::istringstream words(line);
    std::string word, last;
    while (words >> word) last = word;
    if (!last.empty() && last.back() == 'k') rate = std::stod(last.substr(0, last.size() - 1)) * 1000;
  }
  return rate;
}

void FileDigest(benchmark::State& state) {
  const std::string& path = media_file();
  // Warm the page cache, so the figure is the digest's and not the disk's.
  if (auto warm = hash::sha256_file_hex(path); !warm) die(warm.error());
  const double openssl_before = openssl_bytes_per_second();
  if (openssl_before <= 0) state.SkipWithError("openssl speed gave no figure");
  double digest_s = 0;
  for (auto _ : state) {
    auto start = BenchClock::now();
    auto hex = hash::sha256_file_hex(path);
    digest_s += seconds_since(start);
    if (!hex) {
      state.SkipWithError(hex.error().c_str());
      break;
    }
  }
  const double openssl = (openssl_before + openssl_bytes_per_second()) / 2;
  const double n = static_cast<double>(state.iterations());
  const double figure_s = digest_s / n;
  const double anchor_s = openssl > 0 ? static_cast<double>(kFileBytes) / openssl : 0;
  const double speed_ratio = figure_s > 0 ? anchor_s / figure_s : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes) * state.iterations());
  state.counters["speed_ratio"] = speed_ratio;
  state.counters["openssl_MBps"] = openssl / 1e6;
  report(state, figure_s * 1e6, anchor_s * 1e6, "target:speed_ratio>=0.95", "speed_ratio=" + fixed(speed_ratio));
}
BENCHMARK(FileDigest)->MinTime(3.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvanta::bench
