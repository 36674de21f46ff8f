// The VirtualDJ catalogue, music import and repair at the sizes they meet:
//   M3uParse8MiB        an 8 MiB M3U list of about 100,000 lines (target: under 80 ms); anchor:
//                       counting its lines.
//   VdjfolderParse8MiB  an 8 MiB .vdjfolder list (target: under 150 ms); anchor: counting its '<'.
//   WarmRefresh1000x1000  a refresh of 1,000 lists of 1,000 entries each, their files present and
//                       cached by the system (target: under 5 s); anchor: reading every list file.
//   WarmRefresh100x1000  a refresh of 100 lists of 1,000 entries each; anchor: reading every list
//                       file plus one durable replace of a file of the catalogue's size. The
//                       floor is the anchor with what the catalogue's rules add to it, each timed
//                       alone in the same run (a SHA-256 per id, the whole catalogue serialised,
//                       the write's read-back); counter floor_x is it over the anchor (target:
//                       the figure at most 1.3x the floor, counter over_floor).
//   Import256MiB        one 256 MiB file imported into the media folder (target: at most 1.3x the
//                       floor, counter over_floor; counter mb_per_s, rss_growth_mb: resident
//                       memory stays flat); anchor: a plain copy of the file and an fsync of the
//                       copy. The floor is the anchor plus one digest of the file: the copy's
//                       name, and with it the working file's name and the check for an earlier
//                       copy, come from the whole file's digest, so that digest is taken before
//                       the copy starts and no copy can hide it (the copy's own digest is taken
//                       on a second thread as it is written). Counter floor_x is the floor over
//                       the anchor (about 1.7 to 1.8 here), so the ratio to the anchor alone
//                       cannot come below that.
//                       CORVANTA_BENCH_IMPORT_MB sets the size (1024 for the 1 GiB case).
//   Repair1GiB          one 1 GiB file put back into a music folder (counters mb_per_s and
//                       rss_growth_mb: resident memory stays flat); anchor: a plain copy of the
//                       file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "bench/bench_support.hpp"
#include "music/music_import.hpp"
#include "music/music_repair.hpp"
#include "music/music_scan.hpp"
#include "music/virtualdj_playlist.hpp"
#include "music/virtualdj_scan.hpp"
#include "platform/fs.hpp"

namespace corvanta {
namespace {

namespace fsys = std::filesystem;
using bench::BenchClock;
using bench::seconds_since;

constexpr std::size_t kEightMiB = std::size_t{8} << 20;

std::string m3u_text() {
  std::string out = "#EXTM3U\n";
  for (std::size_t k = 0; out.size() < kEightMiB - 200; ++k) {
    out += "#EXTINF:215,Artist " + std::to_string(k % 977) + " - Song " + std::to_string(k) + "\n";
    out += "/home/dj/Music/Artist " + std::to_string(k % 977) + "/Song " + std::to_string(k) + ".mp3\n";
  }
  return out;
}

std::string vdjfolder_text() {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder>\n";
  for (std::size_t k = 0; out.size() < kEightMiB - 300; ++k)
    out += " <song path=\"" + std::to_string(k) + "\" FilePath=\"/home/dj/Music/Artist &amp; Band " +
           std::to_string(k % 977) + "/Song&#32;" + std::to_string(k) + ".mp3\" size=\"8123456\" />\n";
  out += "</VirtualFolder>\n";
  return out;
}

void parse_bench(benchmark::State& state, const std::string& text, bool vdjfolder, char anchor_char,
                 const std::string& target) {
  double figure = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto r = virtualdj_playlist::parse(text, vdjfolder);
    figure = seconds_since(start) * 1e6;
    if (!r) bench::die(r.error());
    entries = r->size();
  }
  const auto start = BenchClock::now();
  const auto count = std::count(text.begin(), text.end(), anchor_char);
  benchmark::DoNotOptimize(count);
  const double anchor = seconds_since(start) * 1e6;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes"] = static_cast<double>(text.size());
  bench::report(state, figure, anchor, target);
}

void M3uParse8MiB(benchmark::State& state) { parse_bench(state, m3u_text(), false, '\n', "target:figure_us<=80000"); }
BENCHMARK(M3uParse8MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void VdjfolderParse8MiB(benchmark::State& state) {
  parse_bench(state, vdjfolder_text(), true, '<', "target:figure_us<=150000");
}
BENCHMARK(VdjfolderParse8MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// `lists` lists of 1,000 entries below <base>/VirtualDJ/MyLists, naming 1,000 files of
// <base>/Music; answers the list files.
std::vector<std::string> make_lists(const std::string& base, int lists) {
  const std::string music = base + "/Music";
  fsys::create_directories(music);
  for (int k = 0; k < 1000; ++k) {
    const std::string path = music + "/" + std::to_string(k) + ".mp3";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) bench::die(path);
    ::close(fd);
  }
  std::vector<std::string> out;
  for (int l = 0; l < lists; ++l) {
    const std::string dir = base + "/VirtualDJ/MyLists/" + std::to_string(l % 20);
    fsys::create_directories(dir);
    std::string text = "#EXTM3U\n";
    for (int k = 0; k < 1000; ++k) text += "#EXTINF:200,Song " + std::to_string(k) + "\n" + music + "/" + std::to_string((k + l) % 1000) + ".mp3\n";
    out.push_back(dir + "/list " + std::to_string(l) + ".m3u");
    std::ofstream(out.back(), std::ios::binary) << text;
  }
  return out;
}

void WarmRefresh1000x1000(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "vdj-refresh");
  const std::string base = fsys::canonical(folder.path()).string();
  const std::vector<std::string> lists = make_lists(base, 1000);
  const std::string catalog = base + "/catalog.json";
  if (auto first = virtualdj::refresh_at(catalog, base + "/VirtualDJ"); !first) bench::die(first.error());
  double figure = 0;
  std::size_t tracks = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto r = virtualdj::refresh_at(catalog, base + "/VirtualDJ");
    figure = seconds_since(start) * 1e6;
    if (!r) bench::die(r.error());
    tracks = 0;
    for (const auto& l : r->lists) tracks += l.tracks.size();
  }
  const auto start = BenchClock::now();
  std::size_t bytes = 0;
  for (const std::string& l : lists) bytes += bench::slurp(l).size();
  const double anchor = seconds_since(start) * 1e6;
  state.counters["tracks"] = static_cast<double>(tracks);
  state.counters["catalog_mb"] = static_cast<double>(bench::file_size(catalog)) / 1e6;
  state.counters["list_mb"] = static_cast<double>(bytes) / 1e6;
  bench::report(state, figure, anchor, "target:figure_us<=5000000");
}
BENCHMARK(WarmRefresh1000x1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void WarmRefresh100x1000(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "vdj-refresh");
  const std::string base = fsys::canonical(folder.path()).string();
  const std::vector<std::string> lists = make_lists(base, 100);
  const std::string catalog = base + "/catalog.json";
  if (auto first = virtualdj::refresh_at(catalog, base + "/VirtualDJ"); !first) bench::die(first.error());
  double figure = 1e300;
  virtualdj::Catalog got;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    auto r = virtualdj::refresh_at(catalog, base + "/VirtualDJ");
    figure = std::min(figure, seconds_since(start) * 1e6);
    if (!r) bench::die(r.error());
    got = std::move(*r);
  }
  // The anchor: what the refresh cannot do without, the lists read and the catalogue's bytes
  // written durably once. Best of as many runs as the figure had.
  const std::string bytes = bench::slurp(catalog);
  double anchor = 1e300;
  for (std::int64_t k = 0; k < state.iterations(); ++k) {
    const auto start = BenchClock::now();
    std::size_t read = 0;
    for (const std::string& l : lists) read += bench::slurp(l).size();
    benchmark::DoNotOptimize(read);
    bench::durable_replace(base, "anchor.json", bytes);
    anchor = std::min(anchor, seconds_since(start) * 1e6);
  }
  // What the catalogue's own rules add to the anchor, timed alone in this run: every id is a
  // SHA-256 of its text, the catalogue is serialised whole, and its write reads the staged bytes
  // back before they take the file's name.
  auto start = BenchClock::now();
  for (const auto& l : got.lists)
    for (std::size_t n = 0; n < l.tracks.size(); ++n)
      benchmark::DoNotOptimize(virtualdj::key(l.id + ":" + std::to_string(n) + ":" + l.tracks[n].local_path));
  const double ids_us = seconds_since(start) * 1e6;
  start = BenchClock::now();
  benchmark::DoNotOptimize(virtualdj::to_json_text(got).size());
  const double text_us = seconds_since(start) * 1e6;
  start = BenchClock::now();
  benchmark::DoNotOptimize(fs::current().read_all(catalog).value() == bytes);
  const double verify_us = seconds_since(start) * 1e6;
  state.counters["catalog_mb"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["ids_us"] = ids_us;
  state.counters["text_us"] = text_us;
  state.counters["verify_us"] = verify_us;
  const double floor = anchor + ids_us + text_us + verify_us;
  state.counters["floor_x"] = floor / anchor;
  state.counters["over_floor"] = figure / floor;
  bench::report(state, figure, anchor, "target:over_floor<=1.3",
                "floor_x=" + bench::fixed(floor / anchor) + " over_floor=" + bench::fixed(figure / floor));
}
BENCHMARK(WarmRefresh100x1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

constexpr std::uint64_t kOneGiB = std::uint64_t{1} << 30;

void write_big(const std::string& path, std::uint64_t bytes = kOneGiB) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) bench::die(path);
  std::string block(std::size_t{1} << 20, '\0');
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>(k * 131 + 7);
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) bench::die(path);
  }
  ::close(fd);
}

double plain_copy_us(const std::string& from, const std::string& to) {
  const auto start = BenchClock::now();
  fsys::copy_file(from, to, fsys::copy_options::overwrite_existing);
  const double us = seconds_since(start) * 1e6;
  fsys::remove(to);
  return us;
}

// A plain copy of `from` to `to` read and written through one 1 MiB buffer, then fsync of the copy.
double synced_copy_us(const std::string& from, const std::string& to) {
  const auto start = BenchClock::now();
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) bench::die("open " + to);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) bench::die("read " + from);
    if (n == 0) break;
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) bench::die("write " + to);
  }
  if (::fsync(out) != 0) bench::die("fsync " + to);
  ::close(in);
  ::close(out);
  const double us = seconds_since(start) * 1e6;
  fsys::remove(to);
  return us;
}

void Import256MiB(benchmark::State& state) {
  const std::uint64_t bytes = bench::env_mb("CORVANTA_BENCH_IMPORT_MB", 256) << 20;
  bench::Folder folder(bench::disk_base(), "vdj-import");
  const std::string source = folder.path() + "/Big Video.mp4";
  const std::string videos = folder.path() + "/Music Videos";
  fsys::create_directories(videos);
  write_big(source, bytes);
  // The anchor first, so both start from a source the system has cached; best of three each.
  double anchor = 1e300;
  for (int k = 0; k < 3; ++k) anchor = std::min(anchor, synced_copy_us(source, folder.path() + "/anchor.mp4"));
  bench::release_heap();
  const std::uint64_t rss_before = bench::resident_bytes();
  double figure = 1e300;
  for (auto _ : state) {
    fsys::remove_all(videos);
    fsys::create_directories(videos);
    const auto start = BenchClock::now();
    auto r = music_library::import_files(videos, {source});
    figure = std::min(figure, seconds_since(start) * 1e6);
    if (!r || !(*r)[0].contains("sha256")) bench::die(r ? r->dump() : r.error());
  }
  const std::uint64_t rss_after = bench::resident_bytes();
  fsys::remove_all(videos);
  // The content name needs the whole file's digest before the copy can start: one digest pass
  // is the part of the figure no copy can hide.
  double digest_us = 1e300;
  for (int k = 0; k < 3; ++k) {
    const auto start = BenchClock::now();
    if (!music_library::fingerprint(source, true)) bench::die("digest");
    digest_us = std::min(digest_us, seconds_since(start) * 1e6);
  }
  state.counters["digest_us"] = digest_us;
  state.counters["floor_x"] = (anchor + digest_us) / anchor;
  state.counters["over_floor"] = figure / (anchor + digest_us);
  state.counters["mb_per_s"] = static_cast<double>(bytes) / 1e6 / (figure / 1e6);
  state.counters["rss_growth_mb"] = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1e6;
  bench::report(state, figure, anchor, "target:over_floor<=1.3",
                "floor_x=" + bench::fixed((anchor + digest_us) / anchor) +
                    " over_floor=" + bench::fixed(figure / (anchor + digest_us)));
}
BENCHMARK(Import256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void Repair1GiB(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "vdj-repair");
  const std::string root = fsys::canonical(folder.path()).string() + "/Music";
  fsys::create_directories(root);
  const std::string picked = folder.path() + "/Big Video.mp4";
  write_big(picked);
  fsys::copy_file(picked, root + "/Big Video.mp4");
  music_library::Library lib;
  lib.id = "L";
  lib.root = root;
  if (!music_library::refresh(lib)) bench::die("refresh");
  const std::string list = folder.path() + "/libraries.json";
  if (!music_library::write_file(list, {lib})) bench::die("write");
  bench::release_heap();
  const std::uint64_t rss_before = bench::resident_bytes();
  double figure = 0;
  for (auto _ : state) {
    fsys::remove(root + "/Big Video.mp4");
    const auto start = BenchClock::now();
    auto r = music_library::repair_track_at(list, {"L", "Big Video.mp4", false, picked});
    figure = seconds_since(start) * 1e6;
    if (!r) bench::die(r.error());
  }
  const std::uint64_t rss_after = bench::resident_bytes();
  const double anchor = plain_copy_us(picked, folder.path() + "/anchor.mp4");
  state.counters["mb_per_s"] = static_cast<double>(kOneGiB) / 1e6 / (figure / 1e6);
  state.counters["rss_growth_mb"] = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1e6;
  bench::report(state, figure, anchor, "report:mb_per_s,rss_growth_mb(flat)");
}
BENCHMARK(Repair1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvanta
