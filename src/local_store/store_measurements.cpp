/*
 * Times a store write and shapes the reply that reports it. measure_write gathers the time, the
 * outcome and the file's size into a Measured, and envelope turns such a record into JSON.
 * Failures of the write or of the size lookup become fields of the record instead of stopping the
 * reply.
 */
#include "local_store/store_measurements.hpp"

#include "platform/fs.hpp"

namespace corvanta::store_measurements {

Json to_json(const FileSize& file) { return json::record_value(file); }

Json envelope(const Measured<Json>& measured) {
  Json out = Json::object();
  out["measurementSchema"] = std::string(kSchema);
  out["value"] = measured.value ? *measured.value : Json(nullptr);
  out["error"] = measured.error ? Json(*measured.error) : Json(nullptr);
  out["elapsedMs"] = measured.elapsed_ms;
  out["bytes"] = measured.bytes ? Json(*measured.bytes) : Json(nullptr);
  if (measured.durable) out["durable"] = *measured.durable;
  if (measured.revision) out["revision"] = *measured.revision;
  return out;
}

double milliseconds(std::chrono::nanoseconds elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - seconds;
  // For 2 s and 500,000 ns this is (2 + 0.0005) * 1000 = 2000.5.
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

double Stopwatch::elapsed_ms() const { return milliseconds(std::chrono::steady_clock::now() - start_); }

std::optional<std::uint64_t> file_size(const std::optional<std::string>& file) {
  if (!file) return std::nullopt;
  auto st = fs::stat(*file);
  // A missing file can come back as a successful stat, so existence is tested separately from
  // failure.
  if (!st || !st->exists) return std::nullopt;
  return st->size;
}

Measured<Json> measure_write(const std::optional<std::string>& file,
                             const std::function<Result<WriteOutcome>()>& write) {
  const Stopwatch timer;
  Result<WriteOutcome> outcome = write();
  Measured<Json> out;
  // Read before file_size is called, so the time spent examining the file is not counted.
  out.elapsed_ms = timer.elapsed_ms();
  if (!outcome) {
    out.error = std::move(outcome).error();
    return out;
  }
  out.bytes = file_size(file);
  out.value = std::move(outcome->value);
  out.durable = outcome->durable;
  out.revision = outcome->revision;
  return out;
}

}  // namespace corvanta::store_measurements
