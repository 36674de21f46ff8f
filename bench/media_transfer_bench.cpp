// Media transfers, each beside an anchor measured in the same run:
//   Download/<MiB>   a remote download with its checksum from a loopback sender, through the real
//                    download (partial file, fsync, digest check, placement, index). Target: 400 MB/s
//                    or more, and a resident-size growth that stays the same whatever the size (the
//                    256 MiB and 2 GiB rows print it side by side). Anchor: the same bytes read from
//                    the same sender by a plain socket loop into a file, fsync included.
//                    CORVANTA_BENCH_DOWNLOAD_MB sets the large size (default 2048).
//   DownloadChecksum the same download with its checksum against the same without one, alternating.
//                    Target: at least 0.9 of the speed without (the body is hashed as it arrives).
//   RawUpload        256 MiB in 1 MiB chunks through the chunk writer, last chunk included (flush,
//                    rename, index). Target: 400 MB/s or more. Anchor: plain appends of the same
//                    chunks to one file, then fsync.
//   GameFolderRescan a second scan of 1,000 files already hashed by a first scan. Target: it hashes
//                    none of them (counter files_rehashed); both scans' times are printed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "bench/bench_support.hpp"
#include "media/media_download.hpp"
#include "media/media_game_folders.hpp"
#include "media/media_index.hpp"
#include "media/media_upload.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/uuid.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta::media {
namespace {

namespace fsys = std::filesystem;
using bench::BenchClock;
using bench::seconds_since;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t large_download_mb() {
  return bench::env_mb("CORVANTA_BENCH_DOWNLOAD_MB", 2048);
}

// A home on the build folder's disk with a headless shell and an application handle.
struct Home {
  bench::Folder folder{bench::disk_base(), "media-transfer"};
  int fds[2];
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<AppHandle> app;

  Home() {
    const std::string& root = folder.path();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root + "/Documents").c_str(), 1);
    if (::pipe(fds) != 0) bench::die("pipe");
    shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
    app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.desktop", "Corvanta", "0.2.496"});
  }
  ~Home() {
    app.reset();
    shell.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string media() const { return folder.path() + "/Documents/Corvanta"; }
};

Home& home() {
  static Home h;
  return h;
}

// One mebibyte of pseudo-random bytes; every body here is this block repeated.
const std::string& block() {
  static const std::string bytes = [] {
    std::string b(kMiB, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      std::uint64_t r = rng();
      std::memcpy(b.data() + i, &r, 8);
    }
    return b;
  }();
  return bytes;
}

std::string digest_of_blocks(std::size_t megabytes) {
  hash::Sha256 sha;
  for (std::size_t i = 0; i < megabytes; ++i) sha.update(block());
  return sha.hex();
}

// A loopback sender: answers each connection's request with 200 and `megabytes` of the block,
// straight from the one block in memory, then closes.
class Sender {
 public:
  explicit Sender(std::size_t megabytes) : megabytes_(megabytes) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      bench::die("sender cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sender() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(megabytes_ * kMiB) + "\r\nConnection: close\r\n\r\n";
      bool sent = send_all(fd, answer);
      for (std::size_t i = 0; sent && i < megabytes_; ++i) sent = send_all(fd, block());
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::size_t megabytes_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The anchor: a GET on a plain socket, the body read in 1 MiB reads and written to a file, fsync.
std::uint64_t plain_receive(const Sender& sender, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(sender.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bench::die("connect");
  const std::string request = "GET /anchor HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    bench::die("send");
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) bench::die("open " + path);
  std::string buffer(kMiB, '\0');
  std::uint64_t body = 0;
  bool in_body = false;
  std::string head;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) bench::die("recv");
    if (n == 0) break;
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      head.append(got);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      got = std::string_view(head).substr(end + 4);
    }
    while (!got.empty()) {
      ssize_t w = ::write(out, got.data(), got.size());
      if (w <= 0) bench::die("write " + path);
      got.remove_prefix(static_cast<std::size_t>(w));
      body += static_cast<std::uint64_t>(w);
    }
  }
  if (::fsync(out) != 0) bench::die("fsync " + path);
  ::close(out);
  ::close(fd);
  return body;
}

// The largest resident-size growth over `baseline` seen while it runs, sampled every 2 ms.
class RssWatch {
 public:
  RssWatch() : baseline_(bench::resident_bytes()) {
    thread_ = std::thread([this] {
      while (!done_) {
        const std::uint64_t now = bench::resident_bytes();
        if (now > baseline_) peak_ = std::max<std::uint64_t>(peak_, now - baseline_);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::uint64_t stop() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::uint64_t baseline_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

double mb_per_s(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// A download of `megabytes` from `sender` under `name`, with the body's size and checksum.
MediaDownloadRequest checked_request(Sender& sender, const std::string& name, std::size_t megabytes) {
  MediaDownloadRequest request;
  request.url = sender.url("/media/" + name + "-" + std::to_string(megabytes) + ".mp4");
  request.file_size_bytes = std::uint64_t{megabytes} * kMiB;
  request.checksum_sha256 = digest_of_blocks(megabytes);
  return request;
}

void Download(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const std::uint64_t bytes = std::uint64_t{megabytes} * kMiB;
  AppHandle& app = *home().app;
  Sender sender(megabytes);
  const MediaDownloadRequest request = checked_request(sender, "show", megabytes);
  const std::string anchor_path = home().folder.path() + "/anchor.bin";

  double figure_s = 0, anchor_s = 0;
  std::uint64_t rss_growth = 0;
  for (auto _ : state) {
    bench::release_heap();
    RssWatch watch;
    auto start = BenchClock::now();
    auto result = native_media_download(app, request);
    figure_s += seconds_since(start);
    rss_growth = std::max(rss_growth, watch.stop());
    if (!result || !result->path) {
      state.SkipWithError(result ? "download refused" : result.error().c_str());
      return;
    }
    const std::string placed = *result->path;

    start = BenchClock::now();
    if (plain_receive(sender, anchor_path) != bytes) bench::die("anchor body short");
    anchor_s += seconds_since(start);

    // Both files go before the next round, so each round downloads and writes afresh.
    fsys::remove(placed);
    fsys::remove(anchor_path);
  }
  const double rounds = static_cast<double>(state.iterations());
  const double figure = mb_per_s(bytes, figure_s / rounds), anchor = mb_per_s(bytes, anchor_s / rounds);
  state.counters["file_MiB"] = static_cast<double>(megabytes);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(rss_growth / 1024);
  bench::report(state, figure, anchor, "target:figure_MBps>=400",
                "peak_rss_growth_KiB=" + std::to_string(rss_growth / 1024) + " (flat across sizes)", "MBps");
}
BENCHMARK(Download)->Arg(256)->Arg(static_cast<std::int64_t>(large_download_mb()))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// What the checksum costs a download: the same body from the same sender, once with its
// checksum and once without, alternating in each round.
void DownloadChecksum(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const std::uint64_t bytes = std::uint64_t{megabytes} * kMiB;
  AppHandle& app = *home().app;
  Sender sender(megabytes);
  const MediaDownloadRequest checked = checked_request(sender, "checked", megabytes);
  MediaDownloadRequest plain = checked_request(sender, "plain", megabytes);
  plain.checksum_sha256.reset();

  double checked_s = 0, plain_s = 0;
  auto timed = [&](const MediaDownloadRequest& request, double& total) {
    auto start = BenchClock::now();
    auto result = native_media_download(app, request);
    total += seconds_since(start);
    if (!result || !result->path) bench::die(result ? "download refused" : result.error().c_str());
    fsys::remove(*result->path);
  };
  for (auto _ : state) {
    timed(plain, plain_s);
    timed(checked, checked_s);
  }
  const double rounds = static_cast<double>(state.iterations());
  const double figure = mb_per_s(bytes, checked_s / rounds), anchor = mb_per_s(bytes, plain_s / rounds);
  bench::report(state, figure, anchor, "target:ratio>=0.9 (with checksum / without)", "", "MBps");
}
BENCHMARK(DownloadChecksum)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RawUpload(benchmark::State& state) {
  constexpr std::size_t kChunks = 256;
  const std::uint64_t total = std::uint64_t{kChunks} * kMiB;
  AppHandle& app = *home().app;
  MediaWriteRequest request;
  request.filename = "upload.mp4";
  request.total = total;
  request.bytes = block();
  const std::string anchor_path = home().folder.path() + "/appended.bin";

  double figure_s = 0, anchor_s = 0;
  for (auto _ : state) {
    request.upload_id = uuid::new_v4();
    auto start = BenchClock::now();
    std::optional<std::string> finished;
    for (std::size_t i = 0; i < kChunks; ++i) {
      request.offset = std::uint64_t{i} * kMiB;
      auto result = write_media_chunk(app, request);
      if (!result) {
        state.SkipWithError(result.error().c_str());
        return;
      }
      if (result->path) finished = *result->path;
    }
    figure_s += seconds_since(start);
    if (!finished || bench::file_size(*finished) != total) bench::die("upload did not finish whole");

    start = BenchClock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
      int fd = ::open(anchor_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, block().data(), block().size()) != static_cast<ssize_t>(block().size()))
        bench::die("append " + anchor_path);
      if (i + 1 == kChunks && ::fsync(fd) != 0) bench::die("fsync " + anchor_path);
      ::close(fd);
    }
    anchor_s += seconds_since(start);

    fsys::remove_all(fsys::path(*finished).parent_path());
    fsys::remove(anchor_path);
  }
  const double rounds = static_cast<double>(state.iterations());
  bench::report(state, mb_per_s(total, figure_s / rounds), mb_per_s(total, anchor_s / rounds),
                "target:figure_MBps>=400", "", "MBps");
}
BENCHMARK(RawUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void GameFolderRescan(benchmark::State& state) {
  constexpr std::size_t kFiles = 1000;
  constexpr std::size_t kFileBytes = 256 * 1024;
  AppHandle& app = *home().app;
  const std::string folder = home().media() + "/Bench Round";
  fsys::create_directories(folder);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path = folder + "/cue " + std::to_string(i) + ".mp3";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string bytes = block().substr(0, kFileBytes);
    std::memcpy(bytes.data(), &i, sizeof i);  // every file its own digest
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      bench::die("write " + path);
    ::close(fd);
  }
  GameMediaScanRequest request{{GameMediaSlot{"quiz", "round", "audio", {"Bench Round"}, {}, {}}}};
  auto scan = [&] {
    auto r = native_media_scan_game_folders(app, request);
    if (!r || (*r)["files"].size() != kFiles) bench::die(r ? "scan listed too few files" : r.error());
  };

  auto start = BenchClock::now();
  scan();
  const double first_us = seconds_since(start) * 1e6;

  double rescan_s = 0;
  for (auto _ : state) {
    start = BenchClock::now();
    scan();
    rescan_s += seconds_since(start);
  }
  const double rescan_us = rescan_s * 1e6 / static_cast<double>(state.iterations());

  // Counted in a separate pass so the counting does not weigh on the timing.
  fs::FaultFs counting;
  {
    fs::ScopedFs scoped(counting);
    scan();
  }
  std::set<std::string> read_files;
  for (const auto& call : counting.calls_of({fs::Op::read, fs::Op::pread, fs::Op::read_all}))
    if (call.path.find("/Bench Round/") != std::string::npos) read_files.insert(call.path);
  state.counters["files"] = static_cast<double>(kFiles);
  state.counters["files_rehashed"] = static_cast<double>(read_files.size());
  state.counters["first_scan_us"] = first_us;
  state.counters["rescan_us"] = rescan_us;
  bench::report(state, rescan_us, first_us, "target:files_rehashed==0",
                "files_rehashed=" + std::to_string(read_files.size()) + " first_scan_us=" + bench::fixed(first_us, 0) +
                    " rescan_us=" + bench::fixed(rescan_us, 0));
  fsys::remove_all(folder);
}
BENCHMARK(GameFolderRescan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace corvanta::media
