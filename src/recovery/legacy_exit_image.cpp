/*
 * Rebuilds the plan for leaving the partitioned library and proves that one exported copy still
 * matches the live store. The id picks the copy's folder; the recovery image is then computed from
 * the live journal and tables and held against the copy's file, its file list and its rows. Only
 * after a second look at the layout are the receipt and the two retry states derived. The checks
 * run in a fixed order, so with several faults present the earliest step names the error.
 */
#include "recovery/legacy_exit_image.hpp"

#include <optional>

#include "archive/archive_begin.hpp"
#include "archive/archive_records.hpp"
#include "archive/rollback_copy.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit_layout.hpp"
#include "recovery/store_split_stage.hpp"
#include "storage/active_tables.hpp"
#include "storage/flat_store.hpp"

namespace corvanta::legacy_exit {

namespace {

using paths::join;

using store_split_stage::kActiveDir;

}  // namespace

bool same_tables(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  // The size check lets both iterators advance together: with equal counts y cannot run past its
  // end while x is still short of its own.
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !json::equal(x->second, y->second)) return false;
  return true;
}

// The plan a command replies with, members in ascending key order.
constexpr auto json_fields(std::type_identity<LegacyExit>) {
  return json::fields<LegacyExit>(
      "LegacyExit", {}, json::field("id", &LegacyExit::id), json::field("receipt", &LegacyExit::receipt),
      json::field("original", &LegacyExit::original).write_with(store_replica_journal::to_json),
      json::field("target", &LegacyExit::target).write_with(store_replica_journal::to_json));
}

Json to_json(const LegacyExit& exit) { return json::canonical(json::record_value(exit)); }

Result<std::string> canonical_export_id(std::string_view id) {
  std::optional<uuid::Uuid> parsed = uuid::parse(id);
  // Printing the parsed value and comparing it with the input refuses every spelling but the one
  // str() gives, whatever else parse accepts.
  if (!parsed || parsed->str() != id) return fail(std::string(kInvalidExportId));
  return std::string(id);
}

std::string exit_receipt(const std::string& id, const Recovery& recovery) {
  hash::Sha256 sha;
  // The array is joined by hand so that the bytes encode() gives enter the digest unchanged.
  sha.update("[");
  sha.update(json::compact(Json(id)));
  sha.update(",");
  sha.update(store_replica_journal::encode(recovery));
  sha.update("]");
  return sha.hex();
}

Result<ExitImage> exit_image_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                    std::string_view id_text) {
  // Checked before it becomes part of a path: only the one spelling names a copy.
  const std::string id = TRY(canonical_export_id(id_text));
  std::optional<std::string> data = paths::parent_of(flat_dir);
  if (!data) return fail(std::string(kMissingDataParent));
  const std::string copy = join(*data, std::string(store_split_stage::kRollbackPrefix) + id);
  const fs::Stat st = TRY(fs::current().lstat(copy));
  // lstat does not follow links, so a link at the copy's name reports its own kind and fails the
  // next check even when it leads to a real folder.
  if (!st.exists) return fail(fs::errno_message(copy, ENOENT));
  if (st.kind != fs::Kind::dir) return fail(std::string(kRedirectedExport));

  const std::string layout = TRY(rollback_layout(flat_dir));
  const std::string active = join(*data, kActiveDir);
  TRY(store_split_stage::backup_for(flat_dir, active));
  TRY(archive_transaction::require_legacy_compatible(active, scopes));
  TableSet tables = TRY(store_split_stage::active_tables(active, scopes));
  Recovery recovery =
      TRY(store_replica_journal::recovery(active, layout, archive_transaction::hash(tables)));
  TRY(store_split_stage::verify_recovery(copy, recovery));

  store_split_stage::Inventory listing = TRY(store_split_stage::inventory(copy));
  store_split_stage::Inventory wanted = store_split_stage::expected_files(tables);
  wanted.insert(std::string(store_split_stage::kRecoveryFile));
  // A missing file and an extra one both make the sets differ, and this is settled before an
  // entity file is loaded.
  if (listing != wanted) return fail(std::string(kExportStale));
  const TableSet copied = TRY(store_split_stage::load_copy(copy, listing, scopes));
  if (!same_tables(copied, tables)) return fail(std::string(kExportStale));
  TRY(check_layout(flat_dir, layout));

  // The receipt must come first, because the next line moves recovery away to split it into the
  // two states.
  std::string receipt = exit_receipt(id, recovery);
  auto [original, target] = TRY(std::move(recovery).legacy_pair());
  return ExitImage{.exit = LegacyExit{.id = id,
                                      .receipt = std::move(receipt),
                                      .original = std::move(original),
                                      .target = std::move(target)},
                   .tables = std::move(tables)};
}

Result<LegacyExit> legacy_exit_locked(const std::string& flat_dir, const ScopeTable& scopes,
                                      std::string_view id) {
  ExitImage image = TRY(exit_image_locked(flat_dir, scopes, id));
  return std::move(image.exit);
}

}  // namespace corvanta::legacy_exit
