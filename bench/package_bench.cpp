// Package extraction on a real disk:
//   ExtractLarge   1 GiB stored in 100 files, extracted and verified (every file fsynced and read
//                  back for its digest), against `cat` of those bytes into `sha256sum` in the same
//                  run (target: ratio <= 2.5). CORVANTA_BENCH_PACKAGE_MB sets the size (default 1024).
//   ExtractTiny    20,001 members (20,000 tiny files and the inventory), timed per member at
//                  5,000 and 20,000 files so linear growth shows as a flat figure (target: the
//                  per-member time in memory at 20,000 within 1.5x of the one at 5,000). The same
//                  on the disk is printed beside it, with and without the time spent in fsync, and
//                  fsync's share: one fsync per extracted file is the price of a staged file
//                  surviving a power cut, and its cost is the disk's, not ours.
//   ImportMany     a plain media import of 1,000 and of 8,000 small files, each with one
//                  reference: extraction, installation and the index records, timed per file in
//                  the same run (target: the per-file time in memory at 8,000 within 1.5x of the
//                  one at 1,000). The same on the disk is printed beside it, with the fsyncs and
//                  the bytes written per file: the index is written once per batch of 1,000
//                  files, not once per file, so the fsyncs per file stay flat and only the index
//                  bytes grow (each batch rewrites the index the earlier ones made).

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <filesystem>

#include "bench/bench_support.hpp"
#include "bench/write_counter.hpp"
#include "media/media_namespace.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "releases/media_package.hpp"
#include "releases/media_package_extract.hpp"
#include "releases/media_import_package.hpp"
#include "releases/media_package_zip_writer.hpp"
#include "shell/app_handle.hpp"
#include "shell/headless_shell.hpp"

namespace corvanta::media_package {
namespace {

namespace fsys = std::filesystem;

std::size_t package_megabytes() {
  return bench::env_mb("CORVANTA_BENCH_PACKAGE_MB", 1024);
}

// Writes `count` files of `size` bytes into `src` and a portable package of them at `zip`.
void make_package(const std::string& src, const std::string& zip, std::size_t count, std::size_t size,
                  bool with_references = false) {
  Manifest m{.format = std::string(kFormat), .files = {}, .missing = {}, .show_setup = std::nullopt};
  std::string block(size, '\0');
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t b = 0; b < block.size(); b += 4096) block[b] = static_cast<char>(k + b / 4096);
    if (!block.empty()) block[0] = static_cast<char>(k * 7 + 1);
    const std::string rel = "f/" + std::to_string(k) + ".bin";
    fsys::create_directories(src + "/f");
    std::FILE* f = std::fopen((src + "/" + rel).c_str(), "wb");
    std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
    std::vector<std::string> references;
    if (with_references) references.push_back("https://cdn.corvanta.example/" + rel);
    m.files.push_back(Entry{rel, hash::sha256_hex(block), block.size(), std::move(references)});
  }
  auto out = fs::current().open(zip, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) bench::die(out.error());
  ZipWriter writer(*out);
  for (const Entry& e : m.files)
    if (!writer.add_file(std::string(kPortableRoot) + e.relative_path, src + "/" + e.relative_path)) bench::die("add");
  if (!writer.add(kInventoryMember, write_manifest(m)) || !writer.finish()) bench::die("finish");
  (void)out->close();
}

// Counts the time spent in fsync.
class TimedFsync : public fs::FaultFs {
 public:
  Status fsync(const fs::File& file) override {
    const auto start = bench::BenchClock::now();
    auto r = FaultFs::fsync(file);
    seconds += bench::seconds_since(start);
    return r;
  }
  double seconds = 0;
};

void ExtractLarge(benchmark::State& state) {
  const std::size_t mb = package_megabytes();
  bench::Folder folder(bench::disk_base(), "package-large");
  const std::string src = folder.path() + "/src", zip = folder.path() + "/p.zip";
  make_package(src, zip, 100, mb * 1024 * 1024 / 100);
  ::sync();
  double figure = 0, anchor = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string stage = folder.path() + "/stage-" + std::to_string(round++);
    fsys::create_directories(stage);
    auto start = bench::BenchClock::now();
    auto m = extract(zip, stage);
    figure += bench::seconds_since(start);
    if (!m) bench::die(m.error());
    fsys::remove_all(stage);
    start = bench::BenchClock::now();
    const std::string cmd = "cat '" + src + "'/f/*.bin | sha256sum >/dev/null";
    if (std::system(cmd.c_str()) != 0) bench::die("cat | sha256sum");
    anchor += bench::seconds_since(start);
  }
  bench::report(state, figure * 1e6 / round, anchor * 1e6 / round, "target<=2.5",
                "bytes=" + std::to_string(mb) + "MiB");
}
BENCHMARK(ExtractLarge)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

struct TinyRun {
  double per_member = 0;        // seconds, everything
  double per_member_no_sync = 0;  // seconds, fsync left out
  double fsync_share = 0;
};

TinyRun run_tiny(const std::string& base, std::size_t files) {
  bench::Folder folder(base, "package-tiny");
  const std::string src = folder.path() + "/src", zip = folder.path() + "/p.zip", stage = folder.path() + "/stage";
  make_package(src, zip, files, 16);
  fsys::create_directories(stage);
  ::sync();
  TimedFsync timed;
  fs::ScopedFs scoped(timed);
  const auto start = bench::BenchClock::now();
  auto m = extract(zip, stage);
  const double total = bench::seconds_since(start);
  if (!m) bench::die(m.error());
  const double members = static_cast<double>(files + 1);
  return {total / members, (total - timed.seconds) / members, timed.seconds / total};
}

void ExtractTiny(benchmark::State& state) {
  TinyRun small_mem, large_mem, small, large;
  for (auto _ : state) {
    // In memory neither fsync nor the disk costs anything: what is left is ours, and must be flat.
    small_mem = run_tiny(bench::memory_base(), 5'000);
    large_mem = run_tiny(bench::memory_base(), 20'000);
    small = run_tiny(bench::disk_base(), 5'000);
    large = run_tiny(bench::disk_base(), 20'000);
  }
  state.counters["fsync_share"] = large.fsync_share;
  bench::report(state, large_mem.per_member * 1e6, small_mem.per_member * 1e6,
                "target<=1.5 (per member in memory, 20,000 vs 5,000 files)",
                "disk_us=" + bench::fixed(large.per_member * 1e6) + "/" + bench::fixed(small.per_member * 1e6) +
                    " disk_without_fsync_us=" + bench::fixed(large.per_member_no_sync * 1e6) + "/" +
                    bench::fixed(small.per_member_no_sync * 1e6) + " fsync_share=" +
                    bench::fixed(large.fsync_share) + "/" + bench::fixed(small.fsync_share));
}
BENCHMARK(ExtractTiny)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct ImportRun {
  double per_file = 0;  // seconds
  double fsyncs_per_file = 0;
  double bytes_per_file = 0;
};

// One import into a fresh home below `base`: its own media folder and index, events to nowhere.
ImportRun run_import(const std::string& base, std::size_t files) {
  bench::Folder folder(base, "package-import");
  const std::string src = folder.path() + "/src", zip = folder.path() + "/p.zip", home = folder.path() + "/home";
  make_package(src, zip, files, 16, /*with_references=*/true);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_DOCUMENTS_DIR", (home + "/Documents").c_str(), 1);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC), out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) bench::die("/dev/null");
  ImportRun run;
  {
    auto shell = std::make_unique<shell::HeadlessShell>(in, out);
    auto app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.desktop", "Corvanta", "0.2.496"});
    auto root = media::managed_media_root(*app);
    if (!root) bench::die(root.error());
    fsys::create_directories(*root);
    const std::string stage = *root + "/.portable-stage-bench";
    fsys::create_directories(stage);
    ::sync();
    bench::WriteCounter counted;
    fs::ScopedFs scoped(counted);
    const auto start = bench::BenchClock::now();
    auto reply = media::native_media_import_package_install(*app, zip, stage, Json(), *root);
    const double total = bench::seconds_since(start);
    if (!reply) bench::die(reply.error());
    if ((*reply)["added"] != files) bench::die("not every file was added: " + reply->dump());
    const double n = static_cast<double>(files);
    run = {total / n, static_cast<double>(counted.fsyncs) / n, static_cast<double>(counted.written) / n};
  }
  ::close(in);
  ::close(out);
  return run;
}

void ImportMany(benchmark::State& state) {
  ImportRun small_mem, large_mem, small, large;
  for (auto _ : state) {
    small_mem = run_import(bench::memory_base(), 1'000);
    large_mem = run_import(bench::memory_base(), 8'000);
    small = run_import(bench::disk_base(), 1'000);
    large = run_import(bench::disk_base(), 8'000);
  }
  state.counters["fsyncs_per_file"] = large.fsyncs_per_file;
  bench::report(state, large_mem.per_file * 1e6, small_mem.per_file * 1e6,
                "target<=1.5 (per file in memory, 8,000 vs 1,000 files)",
                "disk_us=" + bench::fixed(large.per_file * 1e6) + "/" + bench::fixed(small.per_file * 1e6) +
                    " fsyncs_per_file=" + bench::fixed(large.fsyncs_per_file) + "/" +
                    bench::fixed(small.fsyncs_per_file) + " written_bytes_per_file=" +
                    bench::fixed(large.bytes_per_file, 0) + "/" + bench::fixed(small.bytes_per_file, 0));
}
BENCHMARK(ImportMany)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvanta::media_package
