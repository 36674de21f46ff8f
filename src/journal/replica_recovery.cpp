/*
 * Builds the recovery image from the files under a store root, gives it one fixed byte form, and
 * turns it back into the older release's state. recovery reads the kept legacy copy and a journal
 * snapshot under one lock; encode fixes the bytes that recovery_hash digests. legacy_pair then
 * consumes an image, but only once its queue is empty, its old mappings are unchanged in the
 * journal and its identifiers are unambiguous.
 */
#include "journal/replica_recovery.hpp"

#include <map>

#include "journal/replica_aliases.hpp"
#include "journal/replica_engine.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_replica_journal {

namespace {

constexpr std::string_view kAmbiguousLegacy = "Ambiguous legacy record mapping.";
constexpr std::size_t kLegacyLimit = std::size_t{1} << 30;

// Uses lstat, which looks at the path itself, so a symbolic link is refused rather than followed.
// A missing file gives the same message.
Status plain_file(const std::string& path) {
  const fs::Stat st = TRY(fs::lstat(path));
  if (!st.exists || st.kind != fs::Kind::file) return fail("Missing or redirected retry data.");
  return ok();
}

// map[entity][local] of a map in byte order, null on any missing step.
Json entry_or_null(const Json& map, const std::string& entity, const std::string& local) {
  // ordered_member does a binary search, so both levels must already be in byte order; legacy_pair
  // passes maps that went through byte_ordered.
  const Json* bucket = ordered_member(map, entity);
  if (!bucket || !bucket->is_object()) return nullptr;
  const Json* value = ordered_member(*bucket, local);
  return value ? *value : Json(nullptr);
}

}  // namespace

std::string encode(const Recovery& r) {
  // Joined by hand to fix the key order, on which the hash depends. The original's queue and map
  // go in as strings or null, the journal's as real JSON values.
  std::string out = "{\"version\":" + std::to_string(r.version) + ",\"layout\":" + json::compact(Json(r.layout)) +
                    ",\"tables\":" + json::compact(Json(r.tables)) + ",\"original\":" + encode(r.original) +
                    ",\"journal\":" + encode_payload(r.journal) + "}";
  return out;
}

std::string recovery_hash(const Recovery& recovery) { return hash::sha256_hex(encode(recovery)); }

Status Recovery::require_synced() const {
  // A queue that is not an array counts as unsynced too.
  if (journal.queue.is_array() && journal.queue.empty()) return ok();
  return fail(std::string(kNotSynced));
}

// Callable only on an rvalue because the last step moves the original out of the image. The checks
// come first, so a refused call leaves the image as it was.
Result<std::pair<Legacy, Legacy>> Recovery::legacy_pair() && {
  TRY(require_synced());
  TRY(validate(journal));
  const Seed seed = TRY(legacy_seed(original));
  if (!seed.id_map.is_object()) return fail("Invalid legacy mapping.");
  // These hold a sorted copy only when a map is out of order; otherwise byte_ordered returns the
  // map itself. They must therefore outlive the references below.
  std::optional<Json> old_storage, journal_storage;
  const Json& old_map = byte_ordered(seed.id_map, old_storage);
  const Json& journal_map = byte_ordered(journal.id_map, journal_storage);
  for (const auto& [entity, bucket] : old_map.items()) {
    if (!bucket.is_object()) return fail("Invalid legacy mapping bucket.");
    for (const auto& [local, cloud] : bucket.items()) {
      // The journal may have gained entries, but each old one must still have the same value. With
      // an old A/l of "c" and an empty journal map the lookup gives null, which differs from "c"
      // and is refused.
      if (!json::equal(entry_or_null(journal_map, entity, local), cloud))
        return fail("A migrated record changed identity. Keep both copies for review.");
    }
  }
  if (!journal.id_map.is_object()) return fail("Missing mapping.");
  // Both directions ignore the entity, so the pairing must be one to one across the whole map.
  // A/l=c with B/l=c passes; A/l=c with B/l=d fails in the first map, and A/l=c with B/m=c in the
  // second.
  std::map<std::string, std::string, std::less<>> local_to_cloud, cloud_to_local;
  std::optional<Json> new_storage;
  const Json& new_map = byte_ordered(journal.id_map, new_storage);
  for (const auto& [entity, bucket] : new_map.items()) {
    if (!bucket.is_object()) return fail(std::string(kMissingBucket));
    for (const auto& [local, cloud] : bucket.items()) {
      if (!cloud.is_string()) return fail(std::string(kInvalidRemote));
      const std::string& text = cloud.get_ref<const std::string&>();
      if (!confirmed_id(text)) return fail(std::string(kAmbiguousLegacy));
      // emplace leaves an existing entry alone and returns it, so the comparison is with the value
      // seen first.
      auto [to_cloud, fresh_local] = local_to_cloud.emplace(local, text);
      if (!fresh_local && to_cloud->second != text) return fail(std::string(kAmbiguousLegacy));
      auto [to_local, fresh_cloud] = cloud_to_local.emplace(text, local);
      if (!fresh_cloud && to_local->second != local) return fail(std::string(kAmbiguousLegacy));
    }
  }
  // An empty queue loses nothing here, since require_synced has already shown that no mutation is
  // pending.
  Legacy target{.queue = "[]", .map = canonical_bytes(journal.id_map)};
  return std::pair<Legacy, Legacy>(std::move(original), std::move(target));
}

Result<Recovery> recovery(const std::string& root, std::string layout, std::string tables) {
  // Held until return, so the legacy copy and the journal are read under one lock. snapshot takes
  // the journal's own lock inside it, which makes the order migration first, then journal.
  fs::FileLock migration = TRY(store_files::lock(paths::join(root, kMigrationLock)));
  const std::string dir = journal_dir(root);
  if (!TRY(store_split_stage::installed_directory(dir))) return fail("Missing or redirected retry directory.");
  TRY(plain_file(journal_path(root)));
  TRY(plain_file(legacy_path(root)));
  const std::string bytes = TRY(fs::read_kept(legacy_path(root), {.max_bytes = kLegacyLimit}));
  Legacy original = TRY(Legacy::parse(bytes));
  // Parsing alone would accept white space, another member order or unknown members; comparing the
  // re-encoding with the file refuses them all.
  if (encode(original) != bytes) return fail("Legacy backup is incomplete or noncanonical.");
  // Only proves the older release's texts still read as a journal; the seed itself is not kept.
  const Seed seed = TRY(legacy_seed(original));
  // validate looks only at the queue and the map, so the revision given here does not affect the
  // result.
  TRY(validate(ReplicaImage{.revision = 1, .queue = seed.queue, .id_map = seed.id_map}));
  ReplicaImage journal = TRY(snapshot(journal_path(root)));
  return Recovery{.version = 1,
                  .layout = std::move(layout),
                  .tables = std::move(tables),
                  .original = std::move(original),
                  .journal = std::move(journal)};
}

}  // namespace corvanta::store_replica_journal
