#pragma once
// What the target benches share: folders on a real disk under the build folder (or in memory for
// CPU-only figures), the anchor every store write is compared with (a durable replace done with
// plain system calls), and one way of printing a figure beside its anchor.
//
// Every target prints the counters figure_us, anchor_us and ratio (figure over anchor) and a label
// "ratio=... anchor_us=... figure_us=... target..." naming what the target bounds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#ifndef CORVANTA_BENCH_DIR
#error "CORVANTA_BENCH_DIR names the benches' folder under the build folder"
#endif

namespace corvanta::bench {

using BenchClock = std::chrono::steady_clock;

// A size in MiB from the environment variable `name`; unset, empty, zero or unreadable gives
// `fallback`, so a bench runs at its target size unless told otherwise.
inline std::uint64_t env_mb(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  const long long n = v ? std::strtoll(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : fallback;
}

inline double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// A fresh folder below `base`, removed with everything in it when it goes.
class Folder {
 public:
  explicit Folder(const std::string& base, const std::string& name) {
    std::filesystem::create_directories(base);
    std::string pattern = base + "/" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The build folder's bench area: a real disk, never /tmp (which may be memory).
inline std::string disk_base() { return CORVANTA_BENCH_DIR; }
// Memory-backed, for figures that must leave the disk out.
inline std::string memory_base() {
  return std::filesystem::exists("/dev/shm") ? "/dev/shm/corvanta-bench" : disk_base();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

// The durable replace a store write is measured against: a new file beside the target, every
// byte written, fsync, rename over the target, fsync the folder. Plain system calls, nothing else.
inline void durable_replace(const std::string& dir, const std::string& name, std::string_view bytes) {
  const std::string target = dir + "/" + name;
  const std::string staged = dir + "/." + name + ".new";
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + staged);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die("write " + staged);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) die("fsync " + staged);
  ::close(fd);
  if (::rename(staged.c_str(), target.c_str()) != 0) die("rename " + staged);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) die("fsync " + dir);
  ::close(dfd);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

inline std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("stat " + path);
  return static_cast<std::uint64_t>(st.st_size);
}

// Resident set size from /proc/self/statm, in bytes.
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// CPU time of every thread of the process.
inline double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline std::string fixed(double v, int decimals = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A figure beside its anchor, both in `unit` (microseconds unless said); `target` reads like
// "target<=1.3" (on the ratio) or "target:figure_us<=2000" (on the figure itself).
inline void report(benchmark::State& state, double figure, double anchor, const std::string& target,
                   const std::string& extra = "", const std::string& unit = "us") {
  const double ratio = anchor > 0 ? figure / anchor : 0;
  state.counters["figure_" + unit] = figure;
  state.counters["anchor_" + unit] = anchor;
  state.counters["ratio"] = ratio;
  std::string label = "ratio=" + fixed(ratio) + " anchor_" + unit + "=" + fixed(anchor, 1) + " figure_" + unit +
                      "=" + fixed(figure, 1) + " " + target;
  if (!extra.empty()) label += " " + extra;
  state.SetLabel(label);
}

// Gives freed heap back to the system, so a later resident-size reading sees only new memory.
inline void release_heap() { ::malloc_trim(0); }

}  // namespace corvanta::bench
