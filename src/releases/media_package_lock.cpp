/*
 * Gives out the package lock and clears staging folders left by earlier processes. A caller takes
 * the lock through try_package_lock and hands it to sweep_staging, where the swept flag in the
 * locked state limits the work to one pass. Names pick the candidates, then their age against a
 * cutoff decides.
 */
#include "releases/media_package_lock.hpp"

#include <time.h>

#include <array>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace corvanta::media {
namespace {

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Taken when the program starts: anything made before it belongs to an earlier process.
const std::int64_t kProcessStart = now_ns();

constexpr std::array<std::string_view, 4> kStagingPrefixes{".portable-stage-", ".portable-bundled-",
                                                           ".relpack-stage-", ".relpack-extra-"};

}  // namespace

Guarded<PackageLockState> MEDIA_PACKAGE_LOCK;

Result<PackageLock> try_package_lock() {
  auto tried = TRY(MEDIA_PACKAGE_LOCK.try_lock(kPackageBusy));
  if (!tried) return fail(std::string(kPackageBusy));
  return std::move(*tried);
}

// A bare prefix does not count: ".relpack-stage-" gives false, ".relpack-stage-1" gives true.
bool is_staging_name(std::string_view name) {
  for (std::string_view p : kStagingPrefixes)
    if (name.starts_with(p) && name.size() > p.size()) return true;
  return false;
}

std::int64_t process_start_ns() { return kProcessStart; }

void sweep_staging(PackageLock& lock, const std::string& media_root, std::int64_t made_before_ns) {
  if (lock->swept) return;
  // Set before the listing, so a listing that fails is not tried again in this process.
  lock->swept = true;
  auto names = fs::list_dir(media_root);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_staging_name(name)) continue;
    const std::string path = paths::join(media_root, name);
    auto st = fs::lstat(path);
    if (!st || !st->exists) continue;
    // The cutoff itself is kept: with a cutoff of 100, an entry made at 99 goes and one made at
    // 100 stays.
    if (st->birth_ns.value_or(st->mtime_ns) >= made_before_ns) continue;
    (void)fs::remove_all(path);  // unlinks a link itself, never what it points to
  }
}

}  // namespace corvanta::media
