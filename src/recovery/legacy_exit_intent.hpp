#pragma once
// The rollback intent: the producer's commitment to hand the library back to the older release.
// It is written into the data folder before anything else of the exit happens, once, through the
// store's durable file install, and nothing ever removes or rewrites it:
//   local-first-exit-pending.json   {"version":1,"id":"<uuid>","receipt":"<64 hex>"}
// exactly these bytes (compact, keys in this order, no trailing newline), at most 512 of them.
// `id` names the exported copy `local-first-rollback-<id>`, `receipt` seals the exit image the
// begin checked against. While the file exists the partitioned library of that data folder stays
// closed (legacy_exit.hpp), and every later step of the recovery rebuilds the exit image from the
// intent and refuses as soon as its receipt moved.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "recovery/legacy_exit_image.hpp"
#include "recovery/legacy_exit_observation.hpp"

namespace corvanta::legacy_exit {

inline constexpr std::size_t kIntentLimit = 512;

inline constexpr std::string_view kIntentReadbackFailed = "Rollback intent readback failed.";
inline constexpr std::string_view kMissingIntent = "Missing or invalid rollback intent.";
inline constexpr std::string_view kDamagedIntent = "Damaged rollback intent.";
inline constexpr std::string_view kUnexpectedIntent = "Unexpected rollback intent.";
inline constexpr std::string_view kExportChangedAfterBegin =
    "Recovery export changed after rollback began.";

struct Intent {
  std::uint8_t version = 1;
  std::string id;
  std::string receipt;

  bool operator==(const Intent&) const = default;

  // The stored bytes: all three fields and nothing else ("Damaged rollback intent." otherwise),
  // version 1, a canonical export id, a receipt of 64 lower-case hex digits, and exactly the
  // bytes encode() writes ("Unexpected rollback intent." otherwise).
  static Result<Intent> read(std::string_view bytes);
};

std::string encode(const Intent& intent);

// The begin of a hand-back, run under the writer's lock after the writer was retired: the exit
// image of the copy `export_id` is rebuilt, the older release's browser must still hold the
// state the journal took over, and the intent is installed in `data_dir` and read back. A failure
// before the install leaves no intent; once installed it stays, whatever follows.
Result<LegacyExit> begin_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                std::string_view export_id, const Observation& observed,
                                const std::string& data_dir);

// The intent stored in `data_dir`. Reads without a lock: the file is written once, atomically.
Result<Intent> pending(const std::string& data_dir);

// The exit image rebuilt for the pending intent of the data folder above `flat_dir`, refused when
// its receipt is not the sealed one.
Result<ExitImage> resume_image(const std::string& flat_dir, const ScopeTable& scopes);
Result<LegacyExit> resume_locked(const std::string& flat_dir, const ScopeTable& scopes);

}  // namespace corvanta::legacy_exit
