#pragma once
// The exit image: the rollback plan rebuilt from the live library and one exported rollback copy
// `<data folder>/local-first-rollback-<id>`, refused as soon as anything differs. Every later
// step of a hand-back to the older release (rehearsal, begin, resume, the recovery broker)
// rebuilds it, so a copy stays usable only while the library, its layout marker, its byte backup,
// both storage identities and the retry journal are exactly as they were at the export.
//
// LegacyExit, shown to the recovery screens as a JSON object with its keys (at every depth) in
// ascending byte order:
//   {"id":"<uuid>","original":{"map":…,"queue":…},"receipt":"<hex>","target":{"map":…,"queue":…}}
// `receipt` is the SHA-256 of the compact array ["<id>", <Recovery image>], the image being the
// bytes of the copy's cloud-retry.recovery; `original` is the older release's retry state the
// journal took over, `target` the state its browser storage must hold after the exit (an empty
// queue and the journal's identifier map).

#include <string>
#include <string_view>

#include "journal/replica_legacy.hpp"
#include "journal/replica_recovery.hpp"
#include "storage/flat_store.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_split_plan.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::legacy_exit {

using store_replica_journal::Legacy;
using store_replica_journal::Recovery;
using store_split_plan::TableSet;
using store_split_scopes::ScopeTable;

inline constexpr std::string_view kInvalidExportId = "Invalid recovery export identity.";
inline constexpr std::string_view kMissingDataParent = store_split_stage::kNoDataParent;
inline constexpr std::string_view kRedirectedExport = "Missing or redirected recovery export.";
inline constexpr std::string_view kExportStale =
    "The recovery export no longer matches the current library.";

struct LegacyExit {
  std::string id;
  std::string receipt;
  Legacy original;
  Legacy target;

  bool operator==(const LegacyExit&) const = default;
};

struct ExitImage {
  LegacyExit exit;
  TableSet tables;  // the live library's
};

Json to_json(const LegacyExit& exit);

// The same entities with equal rows in the same order (JSON values compared by value).
bool same_tables(const TableSet& a, const TableSet& b);

// The id itself when it is a UUID in its exact lower-case hyphenated form.
Result<std::string> canonical_export_id(std::string_view id);

// SHA-256 of the compact ["<id>", <recovery>].
std::string exit_receipt(const std::string& id, const Recovery& recovery);

// The image for the copy named by `id`; the caller holds whatever keeps the library still (the
// writer's lock and the replica gate). Reads only.
Result<ExitImage> exit_image_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                    std::string_view id);
Result<LegacyExit> legacy_exit_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                      std::string_view id);

}  // namespace corvanta::legacy_exit
