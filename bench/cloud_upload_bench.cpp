// Cloud uploads and source descriptions, each beside an anchor measured in the same run:
//   Upload        a file streamed in one PUT to a loopback TLS sink, checked and hashed on the way.
//                 Target: at least 70% of the anchor's throughput, the file read exactly once
//                 (bytes read through the file seam = its size). Anchor: `curl -T` of the same
//                 file to the same sink. CORVANTA_BENCH_UPLOAD_MB sets the size (default 1024).
//   CancelLatency the time from a cancel to the upload's return while the sink has stopped
//                 reading mid-body. Target: under 100 ms. Anchor: one loopback TLS round trip
//                 (a small PUT to the same sink).
//   WarmDescribe  describing a remembered file. Target: under 2 ms and no content read.
//                 CORVANTA_BENCH_DESCRIBE_MB sets its (sparse) size, default 2048. Anchor: one stat.
//   LoadDigests   the first description of a process, which loads a digest file of 20,000
//                 lines. Target: under 50 ms. Anchor: reading the file's bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "bench/bench_support.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "tests/support/content_site.hpp"
#include "transfer/cloud_upload.hpp"
#include "transfer/source_digests.hpp"

namespace corvanta::cloud_upload {
namespace {

// Counts the bytes read through the seam from one path.
class ReadCounter : public fs::FaultFs {
 public:
  explicit ReadCounter(std::string path) : path_(std::move(path)) {}
  // Forwards to the underlying file system first and counts afterwards, so failed reads and reads
  // of other files add nothing. It adds the bytes actually returned, not the size of the buffer
  // offered.
  Result<std::size_t> read(const fs::File& file, std::span<char> buffer) override {
    auto n = inner().read(file, buffer);
    if (n && file.path() == path_) bytes_ += *n;
    return n;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  std::uint64_t bytes_ = 0;
};

// Hashes the same bytes it writes, so the caller gets the file's SHA-256 without reading it back.
// The file is written in 1 MiB blocks.
std::string make_file(const std::string& path, std::uint64_t size) {
  hash::Sha256 h;
  std::string block(1 << 20, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) bench::die("cannot create " + path);
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    // Sets one byte in 64, which is cheap, and its value steps every 4096 bytes: in the first
    // block, offset 4096 gives 1 and offset 8192 gives 2.
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>((at + i) >> 12);
    // Trims the last block, so a 4096 byte file is a single write of 4096 bytes and the digest
    // covers exactly size bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) bench::die("short write");
    h.update(std::string_view(block.data(), n));
  }
  ::close(fd);
  return h.hex();
}

// The sink's certificate names 127.0.0.1, so the bench uses it as the host, below ".0.1".
constexpr std::string_view kSuffix = ".0.1";

// curl and put() both get their address from here, so anchor and figure reach the same sink. The
// port belongs to the given site, so an address must not outlive its site.
std::string sink_url(const testing::ContentSite& site) {
  return "https://127.0.0.1:" + std::to_string(site.port()) + "/bucket/file?X-Amz-Signature=bench";
}

void Upload(benchmark::State& state) {
  // The shift turns MiB into bytes: 1024 becomes 1,073,741,824. The source file is made once,
  // outside the loop, and shared by both sides.
  const std::uint64_t size = bench::env_mb("CORVANTA_BENCH_UPLOAD_MB", 1024) << 20;
  bench::Folder folder(bench::disk_base(), "cloud-upload");
  const std::string path = folder.path() + "/source.bin";
  const std::string sha = make_file(path, size);
  testing::ContentSite site(folder.path(), [](const testing::SiteRequest&) { return testing::SiteReply{}; });
  site.set_upload_script([](const testing::SiteRequest&) { return testing::UploadPlan{}; });
  auto address = UploadAddress::parse(sink_url(site), kSuffix);
  if (!address) return state.SkipWithError(address.error().c_str());

  for (auto _ : state) {
    site.clear_requests();
    // The empty Expect header stops curl from asking for permission and waiting before it sends
    // the body. The sink's own CA file is passed because its certificate is not in the system
    // store. The anchor's time includes starting the shell and curl.
    const std::string cmd = "curl -s -o /dev/null -H 'Expect:' --cacert '" + site.ca_file() + "' -T '" + path +
                            "' '" + sink_url(site) + "'";
    const auto a0 = bench::BenchClock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
    const double anchor = bench::seconds_since(a0);
    site.clear_requests();

    ReadCounter counter(path);
    std::uint64_t events = 0;
    double figure = 0;
    {
      // The counter is installed just for the put and must be declared before this guard so that
      // it outlives it. The inner braces end the guard's life before the counts are reported.
      fs::ScopedFs scoped(counter);
      const auto f0 = bench::BenchClock::now();
      // Size and digest are handed in from make_file, so the hashing in the timed part is put()'s
      // own. The callback does no more than count, to keep progress reports cheap.
      Status done = put(path, *address, sha, size, "application/octet-stream",
                        [&](std::uint64_t, std::uint64_t) { ++events; }, Token(), PutRules{site.ca_file()});
      figure = bench::seconds_since(f0);
      if (!done) return state.SkipWithError(done.error().c_str());
    }
    const double mb = static_cast<double>(size) / (1 << 20);
    // A separate pass to hash the file before sending it would read twice its size and turn this
    // into 0.
    state.counters["read_once"] = counter.bytes() == size ? 1 : 0;
    state.counters["progress_events"] = static_cast<double>(events);
    // These are rates, so higher is better and the ratio is curl's time over put's. For 1024 MiB,
    // 2 s for curl and 2.5 s for put give 512 and 409.6, a ratio of 0.80, which meets the target.
    bench::report(state, mb / figure, mb / anchor, "target:ratio>=0.70",
                  "read_bytes=" + std::to_string(counter.bytes()) + " size=" + std::to_string(size), "MBps");
  }
}
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->Iterations(1);

void CancelLatency(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "cloud-cancel");
  // Far larger than the 1 MiB after which the sink stalls, so the upload is still in mid-body when
  // the cancel comes.
  const std::uint64_t size = 64 << 20;
  const std::string path = folder.path() + "/source.bin";
  const std::string sha = make_file(path, size);
  const std::string small = folder.path() + "/small.bin";
  const std::string small_sha = make_file(small, 4096);
  for (auto _ : state) {
    // A site per round: a released stall stays released.
    testing::ContentSite site(folder.path(), [](const testing::SiteRequest&) { return testing::SiteReply{}; });
    auto address = UploadAddress::parse(sink_url(site), kSuffix);
    if (!address) return state.SkipWithError(address.error().c_str());
    site.set_upload_script([](const testing::SiteRequest&) { return testing::UploadPlan{}; });
    const auto a0 = bench::BenchClock::now();
    // Measured while the sink still reads normally; the stalling script is installed after this. A
    // failure here ends the bench, as there would be no anchor to compare with.
    if (Status s = put(small, *address, small_sha, 4096, "x/y", [](auto, auto) {}, Token(), PutRules{site.ca_file()}); !s)
      return state.SkipWithError(s.error().c_str());
    const double anchor = bench::seconds_since(a0);

    // The sink stops after 1 MiB of the 64 MiB body, which leaves the sender with data it cannot
    // deliver.
    site.set_upload_script([](const testing::SiteRequest&) { return testing::UploadPlan{.stall_after = 1 << 20}; });
    // Shared between this thread, which aborts it, and the token held by the upload thread.
    auto cancel = std::make_shared<CancelState>();
    std::promise<bench::BenchClock::time_point> returned;
    std::thread runner([&] {
      Status s = put(path, *address, sha, size, "x/y", [](auto, auto) {}, Token(cancel), PutRules{site.ca_file()});
      // The upload thread takes the time itself as soon as put() returns, so waking this thread
      // and joining are not part of the figure.
      returned.set_value(bench::BenchClock::now());
      // The latency means something only if the cancel is what ended the upload, so success or a
      // different error aborts the bench.
      if (s || s.error() != kCanceled) bench::die("the cancelled upload answered: " + (s ? std::string("success") : s.error()));
    });
    // Cancelling before the stall could catch the upload while it is still connecting or sending
    // freely, which is a different case from the one measured.
    if (!site.wait_stalled()) bench::die("the sink never stalled");
    const auto c0 = bench::BenchClock::now();
    cancel->abort();
    const auto end = returned.get_future().get();
    runner.join();
    // Released after the upload has returned. An earlier release would let the sink read on, and
    // the upload could move again without the cancel.
    site.release_stalls();
    const double figure = std::chrono::duration<double>(end - c0).count();
    bench::report(state, figure * 1e6, anchor * 1e6, "target:figure_us<100000", "", "us");
  }
}
BENCHMARK(CancelLatency)->Unit(benchmark::kMillisecond)->Iterations(3);

void WarmDescribe(benchmark::State& state) {
  const std::uint64_t size = bench::env_mb("CORVANTA_BENCH_DESCRIBE_MB", 2048) << 20;
  bench::Folder folder(bench::disk_base(), "cloud-describe");
  const std::string path = folder.path() + "/big.mov";
  {
    // ftruncate sets the length without writing data, so even a 2 GiB file is made at once and
    // takes almost no disk space.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) bench::die("cannot make the sparse file");
    ::close(fd);
  }
  struct stat st{};
  ::stat(path.c_str(), &st);
  Guarded<Digests> cache;
  // Seconds and nanoseconds joined into one count: 1,700,000,000 s and 5 ns give
  // 1,700,000,000,000,000,005. The stat comes after the file has its final length, so a later
  // change to the file would no longer match the remembered time.
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  remember_digest(cache, DigestKey{path, size, *modified_nanos(mtime)}, std::string(64, 'a'), std::nullopt);
  for (auto _ : state) {
    const auto a0 = bench::BenchClock::now();
    struct stat again{};
    ::stat(path.c_str(), &again);
    const double anchor = bench::seconds_since(a0);
    // A new counter each round, so the opens reported belong to that round's describe alone.
    ReadCounter counter(path);
    fs::ScopedFs scoped(counter);
    const auto f0 = bench::BenchClock::now();
    // No digest file is passed, so the entry remembered above is the one way to answer without
    // reading the content.
    auto d = describe(path, [](auto, auto) {}, std::nullopt, Token(), cache);
    const double figure = bench::seconds_since(f0);
    if (!d) return state.SkipWithError(d.error().c_str());
    std::size_t opens = 0;
    // The comparison adds 1 for each open of the big file and 0 for other paths, so
    // content_opens=0 shows the content was left alone.
    for (const auto& c : counter.calls_of({fs::Op::open})) opens += c.path == path;
    bench::report(state, figure * 1e6, anchor * 1e6, "target:figure_us<2000",
                  "content_opens=" + std::to_string(opens), "us");
  }
}
BENCHMARK(WarmDescribe)->Unit(benchmark::kMicrosecond)->Iterations(5);

void LoadDigests(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "cloud-digests");
  const std::string source = folder.path() + "/clip.mov";
  make_file(source, 4096);
  struct stat st{};
  ::stat(source.c_str(), &st);
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string file = folder.path() + "/media-state/digests-v1.jsonl";
  std::filesystem::create_directories(folder.path() + "/media-state");
  {
    std::string text;
    // Makes 19,999 lines for other paths, spread over 40 folder names: i = 41 gives Round
    // 1/clip-41.mov. The source's own line brings the total to 20,000.
    for (int i = 0; i < 19'999; ++i)
      text += DigestLine{folder.path() + "/Show Media/Round " + std::to_string(i % 40) + "/clip-" + std::to_string(i) + ".mov",
                         static_cast<std::uint64_t>(1'000'000 + i), static_cast<u128>(1'700'000'000'000'000'000 + i),
                         hash::sha256_hex(std::to_string(i))}
                  .text() +
              "\n";
    // The source's line comes last, so a load that stopped early would miss it. Its digest is not
    // the file's real hash, so getting it back proves the answer came from this line and not from
    // hashing.
    text += DigestLine{source, 4096, *modified_nanos(mtime), std::string(64, 'b')}.text() + "\n";
    std::ofstream(file, std::ios::binary) << text;
  }
  for (auto _ : state) {
    const auto a0 = bench::BenchClock::now();
    const std::string bytes = bench::slurp(file);
    const double anchor = bench::seconds_since(a0);
    // An empty cache each round makes every describe a first one. Sharing it between rounds would
    // measure a warm lookup after the first.
    Guarded<Digests> cache;
    const auto f0 = bench::BenchClock::now();
    auto d = describe(source, [](auto, auto) {}, file, Token(), cache);
    const double figure = bench::seconds_since(f0);
    if (!d || d->sha256 != std::string(64, 'b')) return state.SkipWithError("the loaded line was not found");
    bench::report(state, figure * 1e6, anchor * 1e6, "target:figure_us<50000",
                  "entries=" + std::to_string(cache.lock_anyway()->entries.size()), "us");
  }
}
BENCHMARK(LoadDigests)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvanta::cloud_upload
