#pragma once
// The cloud retry journal's engine: open, snapshot, commit and acknowledge.
//
// Files under the store root (the partitioned store folder the open writer works in):
//   replica-v1/                    the journal folder, with its storage identity
//                                  (.installation-id inside, replica-v1.installed beside it)
//   replica-v1/retry.json          the journal (store_replica_journal.hpp)
//   replica-v1/legacy.json         the older release's retry state as handed over at the first
//                                  open, compact; written once, never changed
//   replica-staging-<uuid>/        a first open in progress; renamed to replica-v1 when complete,
//                                  left behind (never reused) when the open stopped before that
//   .locks/replica-migration       held for the whole of every open, before the journal's own lock
//
// The first open takes over the older release's state exactly once: everything is staged in a
// new folder, read back, and moved into place with a rename that never replaces a folder, and
// only then is the folder given its identity. Every later open proves that the web application
// still hands over byte for byte the same legacy texts.
//
// Two forms apply the same rules: `execute` works on the files under their locks (the first open,
// and a copy of the store being checked); `handle` keeps this process's verified journal in a
// `Cache` behind the store service's replica gate, answers snapshots from memory and writes
// without reading the file again, reusing the encoded identifier map while it does not change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "journal/replica_aliases.hpp"
#include "journal/replica_legacy.hpp"
#include "journal/store_replica_journal.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::store_replica_journal {

inline constexpr std::string_view kLegacyFile = "legacy.json";
inline constexpr std::string_view kMigrationLock = "replica-migration";
inline constexpr std::string_view kStagingPrefix = "replica-staging-";

inline constexpr std::string_view kMissingRoot = "Missing cloud retry storage root.";
inline constexpr std::string_view kOpenFirst = "Open the cloud retry journal before accessing it.";
inline constexpr std::string_view kRedirectedReopen = "Missing or redirected cloud retry data. Reopen for recovery.";
inline constexpr std::string_view kRedirected = "Missing or redirected cloud retry data.";
inline constexpr std::string_view kLegacyChanged =
    "Legacy cloud saves changed after migration. Keep both copies for recovery.";
inline constexpr std::string_view kLegacyBackupFailed = "Legacy cloud backup verification failed.";
inline constexpr std::string_view kMigratedFailed = "Migrated cloud journal verification failed.";
inline constexpr std::string_view kConflict = "Cloud retry revision conflict; reload and replay.";
inline constexpr std::string_view kExhausted = "Cloud retry revision exhausted.";
inline constexpr std::string_view kIdChanged = "Cannot discard or change an existing cloud ID.";

struct OpenRequest {
  Legacy legacy;
};
struct SnapshotRequest {};
struct CommitRequest {
  std::uint64_t expected = 0;
  Json queue = Json::array();
  std::optional<Json> id_map;
};
struct AcknowledgeRequest {
  std::uint64_t expected = 0;
  Json sent;
  std::optional<std::string> created_id;
  std::optional<Json> follow_up;
};

// One journal request, read from an object tagged by "op".
struct Request {
  std::variant<OpenRequest, SnapshotRequest, CommitRequest, AcknowledgeRequest> op;
  static Result<Request> read(const Json& value);
};

// The process's verified journal (held by the replica gate).
struct Cache {
  ReplicaImage image;
  std::string id_map_bytes;        // canonical_bytes of image.id_map
  Aliases aliases;                 // the index of image.id_map
  std::uint64_t id_map_revision = 0;  // the revision at which the map last changed here
  std::uint64_t file_bytes = 0;       // the length of the journal's bytes as last verified or written

  // Writes the next revision to `path` (the journal, under the gate): the new queue, the new map
  // when given, the link when given. The cache takes the new state only once the file is
  // installed. Answers the byte length written.
  Result<std::uint64_t> commit(const std::string& path, Json queue, std::optional<Json> new_map,
                               const std::optional<Link>& link);
};

// The reply of the journal command; "id_map" is left out when the caller holds its revision.
Json reply(const Cache& cache, std::optional<std::uint64_t> known_map_revision);

// The queue and identifier map the older release's texts seed the journal with.
struct Seed {
  Json queue;
  Json id_map;
};
Result<Seed> legacy_seed(const Legacy& legacy);

// The file form: the journal image after the request.
Result<ReplicaImage> execute(const std::string& root, const Request& request);

// Under the journal's file lock: the journal at `path`, or the seeded revision 1 written there.
Result<ReplicaImage> migrate(const std::string& path, const Json& queue, const Json& id_map);
// The caller holds the journal's file lock.
Result<ReplicaImage> current_locked(const std::string& path, std::uint64_t expected);
Result<ReplicaImage> finish_locked(const std::string& path, ReplicaImage image);
Result<ReplicaImage> compare_swap(const std::string& path, std::uint64_t expected, Json queue,
                                  std::optional<Json> id_map);
Result<ReplicaImage> commit_mapped(const std::string& path, std::uint64_t expected, Json queue, Json id_map);

// The cached form, with the gate held: the cache after the request. A failed commit or
// acknowledgement empties the cache unless it was a revision conflict; a failed open leaves it
// empty.
Status handle(const std::string& root, const Request& request, std::optional<Cache>& cache);
// The same, handing the request's queue over to the cache instead of copying it.
Status handle(const std::string& root, Request&& request, std::optional<Cache>& cache);

// Paths of the journal's files under a store root.
std::string journal_dir(const std::string& root);
std::string journal_path(const std::string& root);
std::string legacy_path(const std::string& root);

}  // namespace corvanta::store_replica_journal
