#pragma once
// Repair of one damaged or lost entity from what the store left beside it.
//
// A readable entity is left alone ("healthy"). Otherwise the newest valid recovery candidate is
// restored: on the flat layout and for global entities, the file's `.json.bak`, `.json.bak.1`,
// `.json.tmp` and then its staged leftovers (store_files::candidates); for a show-scoped entity of
// the partitioned layout, only the manifest's two backups, each checked against the part files
// it names. GameSession and SamplerPad, whose loss the producer can live with, may instead start
// again empty when `fresh` is asked for and nothing valid is left; no other entity ever does.
//
// Every repair that changes anything first leaves a receipt folder, never reused and never
// removed by the store:
//   <recovery>/local-first-recovery/<Entity>-<uuid>/
//     original.bin    the damaged file's bytes as found (single files, when the file existed)
//     index/..., global/..., shows/s-<hex>/...
//                     partitioned: copies of the manifest, its backups and every part file of
//                     the entity, at their paths relative to the partitioned store folder
//     receipt.json    {"entity","operation","path" (single files only),"rows","source"},
//                     pretty-printed, members in ascending order
// <recovery> is the folder above the entity file's folder for single files, and the parent of
// the partitioned store folder for manifests. The preserved bytes and the receipt are created new
// and flushed (with the receipt folder and the recovery folder) before the restored content is
// installed through the durable write, so a crash leaves either the damaged entity untouched or
// the restored entity with a complete receipt naming what was put back; the damaged bytes are
// never lost. The restored content is read back after the install.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer.hpp"

namespace corvanta::store_repair {

enum class RepairState {
  healthy,    // nothing to do
  repaired,   // content restored or reset
  no_backup,  // damaged, and nothing valid to restore
};

struct RepairReport {
  RepairState state = RepairState::healthy;
  // Rows of the current file (healthy) or of the restored content; 0 for a reset and noBackup.
  std::uint64_t rows = 0;
  std::optional<std::string> receipt;  // full path of receipt.json, only when repaired

  friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

// "healthy", "repaired", "noBackup".
std::string_view state_name(RepairState state);

// {"state","rows","receipt"}, in this order; no receipt is null.
Json to_json(const RepairReport& report);

}  // namespace corvanta::store_repair

namespace corvanta::store_files {

// Repairs the single entity array file `path` (flat layout, or a global entity's
// `global/<Entity>.json`). Takes no lock: the caller holds the file's lock().
// Messages: "Missing entity name", "Missing recovery directory", "Recovery copy failed
// verification.", "Restored entity failed verification.", or the failed step's own.
Result<store_repair::RepairReport> repair(const std::string& path, bool fresh);

}  // namespace corvanta::store_files

namespace corvanta::store_split_disk {

// Repairs the show-scoped entity `entity` of the partitioned store folder `root` from its
// manifest backups, holding the manifest's lock throughout. Messages: "Invalid partition
// entity.", "Missing recovery parent.", "Missing recovery directory.", "Recovery byte
// verification failed.", "Partition recovery readback count mismatch.", or the failed step's own.
Result<store_repair::RepairReport> repair(const std::string& root, std::string_view entity,
                                          store_split_scopes::Scope scope, bool fresh);

}  // namespace corvanta::store_split_disk

namespace corvanta::store_writer {

// Repairs one entity of the writer's layout under the writer's lock (after any running write
// has finished) and, inside it, the entity's file or manifest lock. Refuses an entity with
// unsaved changes ("Flush pending changes before repairing this entity.") before touching a file.
// Whatever the report, the entity leaves the cache so the next read loads it from disk, its
// revision rises by one, and `notify` gets a "reload" notice with that revision while the lock is
// still held; a failed repair changes neither cache nor revisions.
Result<store_repair::RepairReport> repair(Store& store, std::string_view entity, bool fresh,
                                          const Notifier& notify);

}  // namespace corvanta::store_writer
