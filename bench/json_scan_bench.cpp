// Loading a stored entity: the scanner validates a file-sized compact array and splits it into
// its rows without building trees. Reports bytes/s of the file text.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace {

using corvanta::Json;
namespace json = corvanta::json;
namespace json_scan = corvanta::json_scan;

// A row shaped like the store's: identifiers, a name with escapes and non-ASCII text, integers
// of both signs, a float, a flag, a small list and a nested map.
Json row(int k) {
  return json::canonical(Json{
      {"id", "0a1b2c3d-4e5f-4a6b-8c7d-" + std::to_string(100000000000 + k)},
      {"name", "Round " + std::to_string(k) + " \"final\" \xC3\xA9tape\n"},
      {"order", k},
      {"offset", -k},
      {"score", k * 1.25},
      {"active", k % 3 == 0},
      {"tags", Json::array({"music", "quiz", k})},
      {"meta", Json{{"createdAt", 1700000000000 + k}, {"note", nullptr}}},
  });
}

std::string table(size_t bytes, const std::function<std::string(const Json&)>& write) {
  std::string out = "[";
  for (int k = 0; out.size() < bytes; ++k) {
    if (k > 0) out.push_back(',');
    out += write(row(k));
  }
  out.push_back(']');
  return out;
}

void split(benchmark::State& state, const std::string& text) {
  size_t canonical = 0;
  for (auto _ : state) {
    auto rows = json_scan::split_array(text);
    if (!rows) state.SkipWithError("the table did not scan");
    canonical = 0;
    for (const auto& r : *rows) canonical += r.canonical;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["canonical_rows"] = static_cast<double>(canonical);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The store's own files: about 50 MB, every row canonical compact.
void BM_SplitArray(benchmark::State& state) {
  static const std::string text = table(50'000'000, [](const Json& v) { return json::compact(v); });
  split(state, text);
}
BENCHMARK(BM_SplitArray)->Unit(benchmark::kMillisecond);

// Rows written with white space (a file someone edited): none is canonical.
void BM_SplitArrayPretty(benchmark::State& state) {
  static const std::string text = table(10'000'000, [](const Json& v) { return json::pretty(v); });
  split(state, text);
}
BENCHMARK(BM_SplitArrayPretty)->Unit(benchmark::kMillisecond);

}  // namespace
