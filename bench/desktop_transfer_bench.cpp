// Desktop transfer, each beside an anchor measured in the same run:
//   PullParts/<MiB>  a prepared file pulled through the real bridge in 8 MiB parts over loopback,
//                    each request admitted (origin, host, code) and the file re-checked before its
//                    part is sent. Target: 300 MB/s or more for 1 GiB. Anchor: the same bytes sent
//                    by a plain sendfile loop over a loopback socket to the same kind of reader.
//                    CORVANTA_BENCH_PULL_MB sets the large size (default 1024).
//   Walk             the media-folder walk of 20,000 files in 500 folders, cache warm. Target: under
//                    1 s. Anchor: a plain recursive listing with lstat of every entry.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "bench/bench_support.hpp"
#include "platform/json.hpp"
#include "tests/support/loopback_client.hpp"
#include "transfer/desktop_transfer_bridge.hpp"
#include "transfer/desktop_transfer_prepare.hpp"
#include "transfer/desktop_transfer_walk.hpp"

namespace corvanta::desktop_transfer {
namespace {

namespace fsys = std::filesystem;
using bench::BenchClock;
using bench::seconds_since;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Called while the benchmark is being registered, before main runs, so the variable has to be set
// in the environment the process starts with.
std::int64_t large_pull_mb() {
  return static_cast<std::int64_t>(bench::env_mb("CORVANTA_BENCH_PULL_MB", 1024));
}

// Uses decimal megabytes although sizes are given in MiB: 1 GiB is 1073.7 MB, so 300 MB/s allows
// about 3.58 s. Zero seconds gives 0.
double mb_per_s(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

void make_file(const std::string& path, std::uint64_t size) {
  std::string block(kMiB, '\0');
  // Keeps the low byte of i * 7, giving 0, 7, 14 and so on, so the content is not one long run of
  // zeros.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) bench::die("open " + path);
  for (std::uint64_t done = 0; done < size; done += kMiB)
    if (::write(fd, block.data(), std::min<std::uint64_t>(kMiB, size - done)) <= 0) bench::die("write " + path);
  ::close(fd);
}

// The anchor's sender: one connection, the file sent whole with sendfile, as HTTP/1.1 answers of
// the same part size so the reader does the same work.
std::uint64_t anchor_pull(const std::string& path, std::uint64_t size) {
  // The port is left at 0 so that the kernel picks a free one, and getsockname writes it back into
  // a for the client. Listening starts before the sender thread does, so the client can connect
  // even if accept has not been reached yet.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    bench::die("anchor listen");
  std::thread sender([&] {
    int c = ::accept(listener, nullptr, nullptr);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char request[4096];
    // Steps through the file exactly as the client loop below does. Both must use kPartBytes and
    // size, or one side would wait for a message that never comes.
    for (std::uint64_t offset = 0; offset < size; offset += kPartBytes) {
      std::string seen;
      // Reads to the blank line that ends the request headers before answering, so the anchor
      // takes turns between request and answer as the bridge run does.
      while (seen.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, request, sizeof request, 0);
        if (n <= 0) break;
        seen.append(request, static_cast<std::size_t>(n));
      }
      // The last part is whatever remains: with 8 MiB parts, 20 MiB goes out as 8, 8 and 4.
      // Content-Length has to match, since the reader uses it to find the end of the body.
      const std::uint64_t part = std::min(kPartBytes, size - offset);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part) + "\r\n\r\n";
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) <= 0) break;
      off_t at = static_cast<off_t>(offset);
      std::uint64_t left = part;
      while (left > 0) {
        // sendfile may send less than asked and moves the offset forward itself, so the loop just
        // reduces left.
        ssize_t n = ::sendfile(c, fd, &at, left);
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
    ::close(c);
  });
  loopback::Client client(ntohs(a.sin_port));
  std::uint64_t got = 0;
  for (std::uint64_t offset = 0; offset < size; offset += kPartBytes) {
    client.send("GET /part HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = client.read(std::chrono::seconds(60));
    if (!r) bench::die("anchor read");
    // Adds up body bytes without headers, so the caller can compare the total with the file size.
    got += r->body.size();
  }
  sender.join();
  ::close(listener);
  return got;
}

void PullParts(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  bench::Folder folder(bench::disk_base(), "desktop-transfer");
  const std::string path = folder.path() + "/show.mp4";
  make_file(path, size);
  struct stat st {};
  ::stat(path.c_str(), &st);
  double figure_s = 0, anchor_s = 0;
  std::uint64_t pulled = 0;
  for (auto _ : state) {
    // Published before connecting, so the bridge has the file when the first request arrives. The
    // entry records modification time, size, device and inode from the stat above, so the file
    // must stay untouched until the pull is over.
    Prepared prepared;
    prepared.manifest = Json::object();
    prepared.files["show"] = FileEntry{path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                       size, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    *PREPARED.lock_anyway() = std::move(prepared);
    auto connected = native_transfer_connect();
    if (!connected) bench::die(connected.error());
    const std::string code = connected->at("code").get<std::string>();
    const std::uint16_t port = connected->at("port").get<std::uint16_t>();
    loopback::Client client(port);
    // Only the part number changes between requests, so the rest is built once, outside the timed
    // part. The port and the code come from this round's connect and cannot be carried over to the
    // next round.
    const std::string prefix = "GET /chunk/show/";
    const std::string suffix = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " +
                               content_manager_origin() + "\r\nAuthorization: Bearer " + code + "\r\n\r\n";
    const auto start = BenchClock::now();
    pulled = 0;
    // Parts count from 1. With 64 MiB and 8 MiB parts, part 8 starts at 56 MiB and is requested,
    // while part 9 would start at 64 MiB and ends the loop.
    for (std::uint64_t part = 1; (part - 1) * kPartBytes < size; ++part) {
      client.send(prefix + std::to_string(part) + suffix);
      auto r = client.read(std::chrono::seconds(60));
      if (!r || r->status != 200) bench::die("part " + std::to_string(part) + " failed");
      pulled += r->body.size();
    }
    // Covers the requests and answers; connecting to the bridge and disconnecting fall outside it.
    figure_s += seconds_since(start);
    (void)native_transfer_disconnect();
    const auto anchor_start = BenchClock::now();
    if (anchor_pull(path, size) != size) bench::die("anchor pulled a different size");
    anchor_s += seconds_since(anchor_start);
  }
  if (pulled != size) bench::die("pulled a different size");
  const double n = static_cast<double>(state.iterations());
  bench::report(state, mb_per_s(size, figure_s / n), mb_per_s(size, anchor_s / n), "target:figure_MBps>=300", "",
                "MBps");
}
// Registers a 64 MiB run and a large one. Real time is used because the sending happens on other
// threads, which the bench thread's CPU time would not show.
BENCHMARK(PullParts)->Arg(64)->Arg(large_pull_mb())->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void Walk(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "desktop-walk");
  const std::string root = folder.path() + "/media";
  // 500 folders with 40 files each give 20,000 files, spread over 12 game folders: d = 13 becomes
  // Game 1/Round 13. The files are empty, so the cost lies in names and metadata.
  for (int d = 0; d < 500; ++d) {
    const std::string dir = root + "/Game " + std::to_string(d % 12) + "/Round " + std::to_string(d);
    fsys::create_directories(dir);
    for (int f = 0; f < 40; ++f) {
      // Cycles through four extensions, ten files of each per folder.
      const char* ext = f % 4 == 0 ? ".mp3" : f % 4 == 1 ? ".png" : f % 4 == 2 ? ".csv" : ".mp4";
      int fd = ::open((dir + "/clip " + std::to_string(f) + ext).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ::close(fd);
    }
  }
  std::vector<Source> warm;
  // This untimed walk fills the kernel's directory and inode caches, so the first timed round is
  // not a cold one. It also checks that files of all four extensions are found.
  if (!walk_managed(root, root, warm, {}, {}, 0) || warm.size() != 20'000) bench::die("walk did not find 20,000 files");
  double figure_s = 0, anchor_s = 0;
  for (auto _ : state) {
    // A new vector each round, so the cost of growing it is counted every time.
    std::vector<Source> items;
    const auto start = BenchClock::now();
    if (!walk_managed(root, root, items, {}, {}, 0)) bench::die("walk failed");
    figure_s += seconds_since(start);
    benchmark::DoNotOptimize(items.data());
    const auto anchor_start = BenchClock::now();
    std::size_t seen = 0;
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // The iterator visits folders as well. Each one is paid for with an lstat, but only regular
      // files are added, so the total can be checked against 20,000.
      seen += S_ISREG(st.st_mode);
    }
    anchor_s += seconds_since(anchor_start);
    if (seen != 20'000) bench::die("anchor saw a different count");
  }
  const double n = static_cast<double>(state.iterations());
  // Average seconds per round become microseconds: 0.25 s is reported as 250,000, against a limit
  // of one second.
  bench::report(state, figure_s / n * 1e6, anchor_s / n * 1e6, "target:figure_us<1000000");
}
BENCHMARK(Walk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace corvanta::desktop_transfer
