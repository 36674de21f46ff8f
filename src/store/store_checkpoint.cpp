// Backup checkpoints: of a single store file (from its CachedFile) and of a show-scoped entity's
// manifest, together with the rule that a generation file lives as long as the manifest or
// either backup manifest names it.

#include "store/store_checkpoint.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/path_text.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta {

namespace {

using paths::with_extension;

bool parses_as_array(std::string_view bytes) { return json_scan::split_array(bytes).has_value(); }

}  // namespace

namespace store_files {

Result<CachedFile> read_cached(const std::string& path, const CachedRead& rules) {
  auto read = [&](const std::string& file) {
    return rules.kept_limit ? read_kept_optional(file, *rules.kept_limit) : read_optional(file);
  };
  CachedFile cached;
  auto bytes = TRY(read(path));
  if (!bytes) {
    if (TRY(missing_needs_repair(path, rules.known_traces)))
      return fail(missing_with_traces(path));
    return cached;
  }
  if (rules.parse_rows) cached.rows = TRY(parse(*bytes, path));
  cached.current_bytes = std::move(*bytes);
  // A backup we cannot use is no checkpoint; the next checkpoint overwrites it.
  auto bak = read(with_extension(path, "json.bak"));
  if (bak && *bak && cached.current_bytes == **bak)
    cached.checkpoint_bytes = cached.current_bytes;
  else if (bak && *bak && parses_as_array(**bak))
    cached.checkpoint_bytes = std::move(**bak);
  return cached;
}

void release_checkpoint(CachedFile& cached) {
  if (!cached.checkpoint_bytes || cached.checkpoint_bytes.shares(cached.current_bytes)) return;
  const std::string& bytes = *cached.checkpoint_bytes;
  cached.checkpoint_on_disk = CachedFile::Fingerprint{bytes.size(), std::hash<std::string>{}(bytes)};
  cached.checkpoint_bytes.reset();
}

Status checkpoint_cached(const std::string& path, CachedFile& cached) {
  if (!cached.current_bytes) return ok();
  SharedBytes previous = cached.checkpoint_bytes;
  if (!previous && cached.checkpoint_on_disk) {
    // Only the very bytes the last checkpoint wrote: anything else in `.json.bak` (or a failed
    // read) leaves `.json.bak.1` as it is.
    auto bak = read_optional(with_extension(path, "json.bak"));
    const CachedFile::Fingerprint& want = *cached.checkpoint_on_disk;
    if (bak && *bak && (*bak)->size() == want.size && std::hash<std::string>{}(**bak) == want.hash)
      previous = std::move(**bak);
  }
  if (previous) TRY(install(with_extension(path, "json.bak.1"), *previous));
  failpoint::hit("store.checkpoint.after_bak1");
  TRY(install(with_extension(path, "json.bak"), *cached.current_bytes));
  cached.checkpoint_bytes = cached.current_bytes;
  cached.checkpoint_on_disk.reset();
  cached.checkpoint_time = std::chrono::steady_clock::now();
  return ok();
}

}  // namespace store_files

namespace store_split_disk {

namespace {

std::set<std::string> generations_of(const std::optional<Manifest>& a,
                                     const std::optional<Manifest>& b) {
  std::set<std::string> out;
  for (const auto* m : {&a, &b})
    if (*m)
      for (const Part& part : (*m)->parts) out.insert(part.generation);
  return out;
}

}  // namespace

Status Disk::checkpoint() {
  TRY(ensure_healthy());
  if (!manifest_cache.current_bytes) return ok();
  const std::string path = manifest_file(root, entity);
  auto guard = TRY(store_files::lock(path));
  failpoint::hit("disk.checkpoint.locked");
  std::vector<Part> expiring;
  if (backup_1) expiring = backup_1->parts;
  TRY(store_files::checkpoint_cached(path, manifest_cache));
  backup_1 = std::move(backup);
  backup = manifest;
  protected_generations = generations_of(backup, backup_1);
  last_checkpoint_time = Clock::now();
  failpoint::hit("disk.checkpoint.rotated");
  return prune_expired(expiring);
}

Status Disk::prune_expired(const std::vector<Part>& expired) {
  // A commit expires the few parts it replaced, a checkpoint up to a manifest's worth: the
  // manifest's generations are looked through for a few, and put in a table for many.
  constexpr std::size_t kFew = 8;
  std::unordered_set<std::string_view> current;
  if (expired.size() > kFew)
    for (const Part& part : manifest.parts) current.insert(part.generation);
  auto named_now = [&](const std::string& generation) {
    if (expired.size() > kFew) return current.contains(generation);
    return std::any_of(manifest.parts.begin(), manifest.parts.end(),
                       [&](const Part& part) { return part.generation == generation; });
  };
  for (const Part& part : expired) {
    if (protected_generations.contains(part.generation) || named_now(part.generation)) continue;
    const std::string path = TRY(file(root, entity, part));
    failpoint::hit("disk.prune.before_unlink");
    if (Status removed = fs::unlink(path); !removed) {
      // Already gone (an earlier deletion that was cut off) is what we wanted.
      fs::Stat st = TRY(fs::lstat(path));
      if (st.exists) return removed;
    }
  }
  return ok();
}

}  // namespace store_split_disk

}  // namespace corvanta
