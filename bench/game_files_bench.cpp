// The folder-game file server over real loopback sockets:
//   LargeFile      one GET of a large file (CORVANTA_BENCH_GAME_MB, default 1024 MiB) read and
//                  discarded by a plain socket loop. Target: 800 MB/s or more (the body goes out
//                  with sendfile; 400 MB/s is the floor for a copying server).
//   SmallKeepAlive a 4 KiB file asked for again and again over 8 kept-alive connections, one
//                  thread each. Target: 5,000 requests/s or more.
//   SuffixRange    "bytes=-100" on the large file, one request at a time on a kept-alive
//                  connection. Target: p99 under 2 ms (the answer never reads the file whole).
//   Saturation     four readers that do not read hold the four workers and 32 requests wait: the
//                  time until the next request has its 503. Target: under 5 ms.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "games/game_files.hpp"
#include "platform/fs.hpp"
#include "tests/support/loopback_client.hpp"

namespace corvanta::local_games {
namespace {

using bench::BenchClock;
using bench::seconds_since;
using loopback::Client;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t large_mb() {
  return bench::env_mb("CORVANTA_BENCH_GAME_MB", 1024);
}

// A game folder on the build folder's disk with a large file of real bytes and a small one.
struct Game {
  bench::Folder folder{bench::disk_base(), "game-files"};
  std::string path;
  std::uint64_t large = large_mb() * kMiB;
  std::unique_ptr<GameFiles> files;

  Game() {
    path = *fs::canonical_path(folder.path());
    write_file(path + "/large.bin", large);
    write_file(path + "/small.js", 4096);
    auto bound = GameFiles::bind(path, 0);
    if (!bound) bench::die(bound.error());
    files = std::move(*bound);
  }

  static void write_file(const std::string& p, std::uint64_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) bench::die("open " + p);
    std::string chunk(std::min<std::uint64_t>(size, kMiB), 'g');
    for (std::uint64_t done = 0; done < size;) {
      const auto n = std::min<std::uint64_t>(size - done, chunk.size());
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) bench::die("write " + p);
      done += n;
    }
    ::close(fd);
  }

  std::string request(std::string_view target, std::string_view extra = "") const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(files->port()) + "\r\n" +
           std::string(extra) + "\r\n";
  }
};

Game& game() {
  static Game g;
  return g;
}

void LargeFile(benchmark::State& state) {
  Game& g = game();
  for (auto _ : state) {
    Client c(g.files->port());
    const auto start = BenchClock::now();
    if (!c.send(g.request("/large.bin"))) bench::die("send");
    // Head, then the body counted and discarded.
    std::vector<char> buf(1 << 20);
    std::string head;
    std::uint64_t body = 0;
    for (;;) {
      const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) bench::die("the large answer ended early");
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(buf.data(), static_cast<size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) body = head.size() - (end + 4);
      } else {
        body += static_cast<std::uint64_t>(n);
      }
      if (body >= g.large) break;
    }
    const double s = seconds_since(start);
    state.counters["MB_per_s"] = static_cast<double>(g.large) / 1e6 / s;
    state.SetLabel("target:MB_per_s>=800 (sendfile)");
  }
}
BENCHMARK(LargeFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void SmallKeepAlive(benchmark::State& state) {
  Game& g = game();
  constexpr int kConnections = 8, kEach = 4000;
  for (auto _ : state) {
    std::atomic<int> failures{0};
    const auto start = BenchClock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t)
      threads.emplace_back([&] {
        Client c(g.files->port());
        const std::string ask = g.request("/small.js");
        for (int i = 0; i < kEach; ++i) {
          if (!c.send(ask)) return void(++failures);
          auto r = c.read();
          if (!r || r->status != 200 || r->body.size() != 4096) return void(++failures);
        }
      });
    for (auto& t : threads) t.join();
    const double s = seconds_since(start);
    if (failures) bench::die("a small request failed");
    state.counters["req_per_s"] = kConnections * kEach / s;
    state.SetLabel("target:req_per_s>=5000");
  }
}
BENCHMARK(SmallKeepAlive)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void SuffixRange(benchmark::State& state) {
  Game& g = game();
  constexpr int kRounds = 500;
  for (auto _ : state) {
    Client c(g.files->port());
    const std::string ask = g.request("/large.bin", "Range: bytes=-100\r\n");
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = BenchClock::now();
      if (!c.send(ask)) bench::die("send");
      auto r = c.read();
      if (!r || r->status != 206 || r->body.size() != 100) bench::die("the suffix range failed");
      ms.push_back(seconds_since(start) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
    state.SetLabel("target:p99_ms<2");
  }
}
BENCHMARK(SuffixRange)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void Saturation(benchmark::State& state) {
  Game& g = game();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> slow, waiting;
    for (int i = 0; i < kWorkers; ++i) {
      slow.push_back(std::make_unique<Client>(g.files->port()));
      int small = 4096;
      ::setsockopt(slow.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      slow.back()->send(g.request("/large.bin"));
      if (!slow.back()->readable(std::chrono::seconds(5))) bench::die("a slow reader got nothing");
    }
    for (std::size_t i = 0; i < kQueueRoom; ++i) {
      waiting.push_back(std::make_unique<Client>(g.files->port()));
      waiting.back()->send(g.request("/small.js"));
    }
    const auto deadline = BenchClock::now() + std::chrono::seconds(5);
    while (g.files->queued() < kQueueRoom)
      if (BenchClock::now() > deadline) bench::die("the queue never filled");
    Client next(g.files->port());
    const auto start = BenchClock::now();
    next.send(g.request("/small.js"));
    auto r = next.read();
    const double ms = seconds_since(start) * 1e3;
    if (!r || r->status != 503) bench::die("no 503 at saturation");
    state.counters["refuse_ms"] = ms;
    state.SetLabel("target:refuse_ms<5");
    slow.clear();
    for (auto& w : waiting) w->read();
  }
}
BENCHMARK(Saturation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::local_games
