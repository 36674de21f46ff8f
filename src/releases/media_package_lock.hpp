#pragma once
// One media package operation at a time (export, import, release archive installation). The lock
// is only ever tried, never waited for: a second operation is refused at once, even while the
// first one waits on a file chooser.
//
// Staging folders (".portable-stage-<uuid>", ".portable-bundled-<uuid>", ".relpack-stage-<uuid>",
// ".relpack-extra-<uuid>", directly in the media folder) are removed by the operation that made
// them. A crash leaves them behind; the first package operation of a process removes those older
// than the process itself, while it holds the lock, so no running operation's folder is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace corvanta::media {

inline constexpr std::string_view kPackageBusy = "Another media package is already running";

struct PackageLockState {
  bool swept = false;  // leftovers of earlier processes are gone
};
extern Guarded<PackageLockState> MEDIA_PACKAGE_LOCK;
using PackageLock = Guarded<PackageLockState>::Lock;

// The held lock, or kPackageBusy.
Result<PackageLock> try_package_lock();

// The four staging prefixes.
bool is_staging_name(std::string_view name);

// When this process started (Unix nanoseconds, taken at program start).
std::int64_t process_start_ns();

// Removes stale staging folders from `media_root` once per process (see above): those made
// (birth time where the file system keeps one, else modification time) before `made_before_ns`.
// Failures are ignored: a leftover that cannot go now is tried again by the next process.
void sweep_staging(PackageLock& lock, const std::string& media_root,
                   std::int64_t made_before_ns = process_start_ns());

}  // namespace corvanta::media
