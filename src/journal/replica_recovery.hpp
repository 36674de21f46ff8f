#pragma once
// The recovery image: ties a table set and a store layout to the current retry journal and to the
// older release's retry state it took over. A rollback copy keeps it as `cloud-retry.recovery`
// and archive intents and receipts carry its hash; the bytes written are exactly the bytes
// hashed, so hashing the file gives the image's hash. Compact, keys in this order:
//   {"version":1,"layout":"<hex>","tables":"<hex>","original":{"queue":…,"map":…},
//    "journal":{"revision":…,"queue":[…],"id_map":{…}}}
// with the journal's free-form values in ascending key order.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "journal/replica_legacy.hpp"
#include "journal/store_replica_journal.hpp"
#include "platform/result.hpp"

namespace corvanta::store_replica_journal {

inline constexpr std::string_view kNotSynced = "Finish syncing before local show maintenance or downgrade.";

struct Recovery {
  std::uint32_t version = 1;
  std::string layout;  // the caller's layout hash
  std::string tables;  // the caller's table-set hash
  Legacy original;     // the verified copy kept in replica-v1/legacy.json
  ReplicaImage journal;

  // (the older release's state as taken over, the state it must be given back): the target's
  // queue is "[]" and its map the journal's whole identifier map.
  Result<std::pair<Legacy, Legacy>> legacy_pair() &&;
  // Done only while the journal's queue is empty.
  Status require_synced() const;
};

// The compact bytes (the file and the digest input are the same).
std::string encode(const Recovery& recovery);
// SHA-256 of encode(recovery), 64 lower-case hex digits.
std::string recovery_hash(const Recovery& recovery);

// Under the `replica-migration` lock of the store root, so it never sees a first open half done:
// the kept legacy copy (held to its canonical bytes) and a snapshot of the journal.
Result<Recovery> recovery(const std::string& root, std::string layout, std::string tables);

}  // namespace corvanta::store_replica_journal
