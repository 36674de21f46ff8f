// The VirtualDJ catalogue, music import and repair at the sizes they meet:
//   M3uParse8MiB        an 8 MiB M3U list of about 100,000 lines (target: under 80 ms); anchor:
//                       counting its lines.
//   VdjfolderParse8MiB  an 8 MiB .vdjfolder list (target: under 150 ms); anchor: counting its '<'.
//   WarmRefresh1000x1000  a refresh of 1,000 lists of 1,000 entries each, their files present and
//                       cached by the system (target: under 5 s); anchor: reading every list file.
//   Import1GiB, Repair1GiB  one 1 GiB file imported into the media folder, and put back into a
//                       music folder (counters mb_per_s and rss_growth_mb: resident memory stays
//                       flat); anchor: a plain copy of the file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bench/bench_support.hpp"
#include "music/music_import.hpp"
#include "music/music_repair.hpp"
#include "music/music_scan.hpp"
#include "music/virtualdj_playlist.hpp"
#include "music/virtualdj_scan.hpp"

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

void WarmRefresh1000x1000(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "vdj-refresh");
  const std::string base = fsys::canonical(folder.path()).string();
  const std::string music = base + "/Music";
  fsys::create_directories(music);
  for (int k = 0; k < 1000; ++k) {
    const std::string path = music + "/" + std::to_string(k) + ".mp3";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) bench::die(path);
    ::close(fd);
  }
  std::vector<std::string> lists;
  for (int l = 0; l < 1000; ++l) {
    const std::string dir = base + "/VirtualDJ/MyLists/" + std::to_string(l % 20);
    fsys::create_directories(dir);
    std::string text = "#EXTM3U\n";
    for (int k = 0; k < 1000; ++k) text += "#EXTINF:200,Song " + std::to_string(k) + "\n" + music + "/" + std::to_string((k + l) % 1000) + ".mp3\n";
    lists.push_back(dir + "/list " + std::to_string(l) + ".m3u");
    std::ofstream(lists.back(), std::ios::binary) << text;
  }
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

constexpr std::uint64_t kOneGiB = std::uint64_t{1} << 30;

void write_big(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) bench::die(path);
  std::string block(std::size_t{1} << 20, '\0');
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>(k * 131 + 7);
  for (std::uint64_t done = 0; done < kOneGiB; done += block.size()) {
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

void Import1GiB(benchmark::State& state) {
  bench::Folder folder(bench::disk_base(), "vdj-import");
  const std::string source = folder.path() + "/Big Video.mp4";
  const std::string videos = folder.path() + "/Music Videos";
  fsys::create_directories(videos);
  write_big(source);
  bench::release_heap();
  const std::uint64_t rss_before = bench::resident_bytes();
  double figure = 0;
  for (auto _ : state) {
    fsys::remove_all(videos);
    fsys::create_directories(videos);
    const auto start = BenchClock::now();
    auto r = music_library::import_files(videos, {source});
    figure = seconds_since(start) * 1e6;
    if (!r || !(*r)[0].contains("sha256")) bench::die(r ? r->dump() : r.error());
  }
  const std::uint64_t rss_after = bench::resident_bytes();
  const double anchor = plain_copy_us(source, folder.path() + "/anchor.mp4");
  state.counters["mb_per_s"] = static_cast<double>(kOneGiB) / 1e6 / (figure / 1e6);
  state.counters["rss_growth_mb"] = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1e6;
  bench::report(state, figure, anchor, "report:mb_per_s,rss_growth_mb(flat)");
}
BENCHMARK(Import1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
