#pragma once
// The reply envelope of the entity commands and of the store commands that measure their work.
// The web application logs these figures to see where a slow save went: the time the store work
// took (lock waits, first opening and disk writes included), the size of the entity's own file
// after the work, and the entity's revision.
//
// Envelope, members always in this order:
//   {"measurementSchema":"corva-native-store-v1", "value":<T>|null, "error":<text>|null,
//    "elapsedMs":<float>, "bytes":<u64>|null, "durable":<bool> (only when set),
//    "revision":<u64> (only when set)}
// A store failure travels in `error` of a resolved reply; only a work task that does not finish
// rejects the command (off_thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_writer.hpp"

namespace corvanta::store_measurements {

inline constexpr std::string_view kSchema = "corva-native-store-v1";

using store_writer::WriteOutcome;

template <class T>
struct Measured {
  std::optional<T> value;
  std::optional<std::string> error;
  double elapsed_ms = 0;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> durable;
  std::optional<std::uint64_t> revision;
};

// One row of the store information: a file and its length.
struct FileSize {
  std::string name;
  std::uint64_t bytes = 0;

  friend bool operator==(const FileSize&, const FileSize&) = default;
};

constexpr auto json_fields(std::type_identity<FileSize>) {
  return json::fields<FileSize>("FileSize", {}, json::field("name", &FileSize::name),
                                json::field("bytes", &FileSize::bytes));
}

Json to_json(const FileSize& file);

// The envelope of an already serialised value.
Json envelope(const Measured<Json>& measured);

// Any value with a to_json found by lookup (Health, RepairReport, LocalStoreInfo, ...).
template <class T>
Json to_json(const Measured<T>& measured) {
  Measured<Json> plain;
  if (measured.value) {
    if constexpr (std::is_same_v<T, Json>) {
      plain.value = *measured.value;
    } else {
      plain.value = to_json(*measured.value);
    }
  }
  plain.error = measured.error;
  plain.elapsed_ms = measured.elapsed_ms;
  plain.bytes = measured.bytes;
  plain.durable = measured.durable;
  plain.revision = measured.revision;
  return envelope(plain);
}

// Monotonic time from construction: (whole seconds + nanoseconds / 1e9) * 1000.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Milliseconds with fractions, the way `elapsedMs` reports a duration.
double milliseconds(std::chrono::nanoseconds elapsed);

// The length of `file` (symbolic links followed), none when there is no file or it cannot be
// examined.
std::optional<std::uint64_t> file_size(const std::optional<std::string>& file);

// Runs `write`, timing only the write, and builds its envelope: on success the outcome's value,
// revision and durable flag and the size of `file` as it stands afterwards; on failure the
// message, with no size, durable flag or revision.
Measured<Json> measure_write(const std::optional<std::string>& file,
                             const std::function<Result<WriteOutcome>()>& write);

// Runs one command's store work as a single task on the async runtime's blocking pool and waits
// for its value; called on one of that pool's threads, it runs the work right there. A task that
// never ran to its end (the runtime was shutting down) answers the runtime's description of
// that; an exception inside the work is a panic, as in every task.
template <class F>
auto off_thread(async::Runtime& runtime, F work) -> Result<std::invoke_result_t<F&>> {
  // Already where blocking work belongs: handing it to another blocking thread and waiting for
  // it would only add two thread switches.
  if (runtime.in_blocking_pool()) return work();
  auto future = runtime.blocking(std::move(work));
  try {
    return future.get();
  } catch (const std::future_error& e) {
    return fail(e.what());
  }
}

template <class F>
auto off_thread(F work) -> Result<std::invoke_result_t<F&>> {
  return off_thread(async::Runtime::get(), std::move(work));
}

}  // namespace corvanta::store_measurements
