// The JSON layer's hot path: every stored table is parsed on load, written compact, and hashed
// canonically. Each benchmark runs over the same ~1 MiB array of records and reports bytes/s
// of the compact text.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.hpp"

namespace {

using corvanta::Json;
namespace json = corvanta::json;

// Records shaped like the store's rows: identifiers, names with escapes and non-ASCII text,
// integers of both signs, floats, flags, a small list and a nested map.
const std::string& records_text() {
  static const std::string text = [] {
    Json rows = Json::array();
    for (int k = 0; k % 256 != 0 || json::compact(rows).size() < (1u << 20); ++k) {
      rows.push_back(Json{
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
    return json::compact(rows);
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = records_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Compact(benchmark::State& state) {
  const std::string& text = records_text();
  Json value = *json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(json::compact(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);

void BM_CanonicalHash(benchmark::State& state) {
  const std::string& text = records_text();
  Json value = *json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(json::canonical_hash(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalHash)->Unit(benchmark::kMillisecond);

// Load, write back and seal: what saving one table costs end to end.
void BM_ParseCompactHash(benchmark::State& state) {
  const std::string& text = records_text();
  for (auto _ : state) {
    Json value = *json::parse(text);
    benchmark::DoNotOptimize(json::compact(value));
    benchmark::DoNotOptimize(json::canonical_hash(value));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_ParseCompactHash)->Unit(benchmark::kMillisecond);

}  // namespace
