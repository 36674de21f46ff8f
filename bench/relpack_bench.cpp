// Release downloads, beside an anchor measured in the same run:
//   Download/1024  1 GiB from a loopback TLS content site through the resumable, verified
//                  download (16 MiB ranges, 256 KiB writes, one fsync per range, the final digest,
//                  the rename). Target: at least 70% of the anchor's throughput, at most one
//                  progress report per 256 KiB, fsyncs of the partial file = ceil(size / 16 MiB).
//                  Anchor: `curl -o` of the same bytes from the same site to the same disk.
//                  CORVANTA_BENCH_RELPACK_MB sets the size (default 1024).
//   Range          One range of the program's size (16 MiB) from the same kind of site through the
//                  program's HTTP client into memory, beside `curl -r` of the same range to
//                  /dev/null in the same run (curl's own time_total, so its start-up is left out;
//                  both include the connection and the TLS handshake). Best of 5 each, MB/s.
//                  Target: at least 70% of curl's throughput.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/bench_support.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "releases/relpack_transfer.hpp"
#include "tests/support/content_site.hpp"

namespace corvanta::relpack_transfer {
namespace {

std::uint64_t size_mb() {
  return bench::env_mb("CORVANTA_BENCH_RELPACK_MB", 1024);
}

// Bytes that are not all alike, so nothing on the way can shortcut them.
std::shared_ptr<std::string> patterned_bytes(std::uint64_t size) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  for (std::uint64_t i = 0; i < size; i += 8) (*bytes)[i] = static_cast<char>(i >> 13);
  return bytes;
}

// A loopback TLS site that answers every request with `bytes`.
testing::ContentSite serving(const std::string& folder, std::shared_ptr<std::string> bytes) {
  return testing::ContentSite(folder, [bytes](const testing::SiteRequest&) {
    testing::SiteReply r;
    r.file = bytes;
    return r;
  });
}

// The program's client as a release download sets it up, trusting the site's certificate.
Result<http_client::Client> release_client(const testing::ContentSite& site) {
  http_client::Options options;
  options.total_timeout = std::chrono::milliseconds(0);
  options.stall_bytes_per_second = 1;
  options.stall_window = std::chrono::seconds(120);
  options.follow_redirects = false;
  options.headers = {{"User-Agent", std::string(relpack::kUserAgent)}};
  options.ca_file = site.ca_file();
  return http_client::Client::create(options);
}

void Download(benchmark::State& state) {
  const std::uint64_t size = size_mb() << 20;
  auto bytes = patterned_bytes(size);
  const std::string sha = hash::sha256_hex(*bytes);
  bench::Folder folder(bench::disk_base(), "relpack");
  testing::ContentSite site = serving(folder.path(), bytes);
  const std::string url = "https://127.0.0.1:" + std::to_string(site.port()) + "/file";

  auto client = release_client(site);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }

  for (auto _ : state) {
    const std::string anchor_path = folder.path() + "/anchor.bin";
    const std::string cmd = "curl -s -o '" + anchor_path + "' --cacert '" + site.ca_file() + "' '" + url + "'";
    const auto a0 = bench::BenchClock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    {
      // The download syncs what it writes; so does the anchor, its own file only.
      const int fd = ::open(anchor_path.c_str(), O_RDONLY);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    const double anchor = bench::seconds_since(a0);

    const std::string final_path = folder.path() + "/file.zip";
    const std::string partial_path = folder.path() + "/file.part";
    std::uint64_t reports = 0;
    fs::FaultFs counting;
    double figure = 0;
    {
      fs::ScopedFs scoped(counting);
      const auto f0 = bench::BenchClock::now();
      auto done = transfer(*client, url, "token", final_path, partial_path, size, sha, [] { return false; },
                           [&](std::string_view stage, std::uint64_t, std::uint64_t) { reports += stage == "downloading"; });
      figure = bench::seconds_since(f0);
      if (!done) {
        state.SkipWithError(done.error().c_str());
        return;
      }
    }
    std::uint64_t fsyncs = 0;
    for (const auto& call : counting.calls_of({fs::Op::fsync}))
      fsyncs += call.path == partial_path;
    const double mb = static_cast<double>(size) / (1 << 20);
    state.counters["progress_per_256k"] = static_cast<double>(reports) / static_cast<double>(size / kBufferBytes);
    state.counters["fsyncs"] = static_cast<double>(fsyncs);
    state.counters["fsyncs_expected"] = static_cast<double>((size + kRangeBytes - 1) / kRangeBytes);
    // Throughput ratio: the download's MB/s over the anchor's, so higher is better here.
    bench::report(state, mb / figure, mb / anchor, "target:ratio>=0.70",
                  "progress_per_256k<=1 fsyncs=" + std::to_string(fsyncs) + " expected=" +
                      std::to_string((size + kRangeBytes - 1) / kRangeBytes),
                  "MBps");
    std::filesystem::remove(anchor_path);
    std::filesystem::remove(final_path);
  }
}
BENCHMARK(Download)->Unit(benchmark::kMillisecond)->Iterations(1);

// curl's own time for one exchange, in seconds (its -w time_total), or a negative number.
double curl_seconds(const std::string& args) {
  const std::string cmd = "curl -s -o /dev/null -w '%{time_total}' " + args;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = ::pclose(out);
  if (!read || status != 0) return -1;
  return std::strtod(line, nullptr);
}

void Range(benchmark::State& state) {
  const std::uint64_t size = kRangeBytes;
  auto bytes = patterned_bytes(size);
  bench::Folder folder(bench::memory_base(), "relpack-range");
  testing::ContentSite site = serving(folder.path(), bytes);
  const std::string url = "https://127.0.0.1:" + std::to_string(site.port()) + "/file";
  auto client = release_client(site);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const std::string range = "0-" + std::to_string(size - 1);
  for (auto _ : state) {
    double ours = 1e9, theirs = 1e9;
    for (int k = 0; k < 5; ++k) {
      const double c = curl_seconds("-r " + range + " --cacert '" + site.ca_file() + "' '" + url + "'");
      if (c <= 0) {
        state.SkipWithError("curl failed");
        return;
      }
      theirs = std::min(theirs, c);

      std::uint64_t got = 0;
      http_client::Request request;
      request.url = url;
      request.headers = {relpack::bearer("token")};
      request.range = http_client::Range{0, size - 1};
      request.on_body = [&](std::string_view chunk) -> Status {
        got += chunk.size();
        return ok();
      };
      const auto t0 = bench::BenchClock::now();
      auto done = client->send(request);
      const double o = bench::seconds_since(t0);
      if (!done || done->head.status != 206 || got != size) {
        state.SkipWithError(done ? "short range" : done.error().message.c_str());
        return;
      }
      ours = std::min(ours, o);
    }
    const double mb = static_cast<double>(size) / (1 << 20);
    bench::report(state, mb / ours, mb / theirs, "target:ratio>=0.70",
                  "range_ms=" + bench::fixed(ours * 1000, 1) + " curl_ms=" + bench::fixed(theirs * 1000, 1), "MBps");
  }
}
BENCHMARK(Range)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace corvanta::relpack_transfer
