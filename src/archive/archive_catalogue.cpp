/*
 * Rebuilds the list of current archives from the folders themselves and keeps nothing between
 * calls. catalogue works in two passes: the first reads the receipts and notes which restore names
 * which original, the second judges each receipt against the others. An archive that no restore
 * has consumed goes through original_archive, which proves show.json by its hash, before it
 * becomes an entry. The first contradiction ends the build with an error, so a caller gets a
 * complete list or none.
 */
#include "archive/archive_catalogue.hpp"

#include <set>

#include "archive/store_archive_transaction.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "storage/active_layout.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;
using store_split_scopes::Scope;

constexpr std::string_view kMissingOriginalReceipt = "Missing original archive receipt.";
constexpr std::string_view kInvalidCatalogueReceipt = "Invalid archive catalogue receipt.";
constexpr std::string_view kMultipleRestores = "Multiple restores for one archive.";
constexpr std::string_view kOtherLayout = "Archive belongs to another storage layout.";
constexpr std::string_view kNoOriginal = "Restore has no matching original archive.";
constexpr std::string_view kMarkerDisagrees = "Restore history and consumed marker disagree.";
constexpr std::string_view kMultipleActive = "Multiple active archives for one show.";
constexpr std::string_view kInvalidReceipt = "Invalid archive receipt.";
constexpr std::string_view kAlreadyRestored =
    "This archive was already restored; select the newer archive instead.";

// ByBoth and ByGameSessionElseSession give the same list, so `fields` does not tell a reader which
// of the two rules applies. The last return serves only a value outside the listed cases.
std::vector<std::string> tie_fields(Scope scope) {
  switch (scope) {
    case Scope::Global:
      return {};
    case Scope::ByGameSession:
      return {"game_session_id"};
    case Scope::BySession:
      return {"session_id"};
    case Scope::ByBoth:
    case Scope::ByGameSessionElseSession:
      return {"game_session_id", "session_id"};
  }
  return {};
}

}  // namespace

// `title` is null for a show without one; the maps are written in key order.
constexpr auto json_fields(std::type_identity<ArchivedShow>) {
  return json::fields<ArchivedShow>("ArchivedShow", {}, json::field("archive_id", &ArchivedShow::archive_id),
                                    json::field("show_id", &ArchivedShow::show_id),
                                    json::field("title", &ArchivedShow::title),
                                    json::field("deleted", &ArchivedShow::deleted),
                                    json::field("ids", &ArchivedShow::ids));
}

constexpr auto json_fields(std::type_identity<Catalogue>) {
  return json::fields<Catalogue>("Catalogue", {}, json::field("entries", &Catalogue::entries),
                                 json::field("fields", &Catalogue::fields));
}

Json to_json(const Catalogue& catalogue) { return json::record_value(catalogue); }

bool valid_receipt(const Intent& receipt) { return supported(receipt); }

// With nullopt as expected_restore a restored.json refuses the archive; with a receipt, only that
// same receipt passes. An absent restored.json passes either way, so success does not prove that
// the expected restore has happened.
Result<Archive> original_archive(const std::string& data_dir, std::string_view id,
                                 const std::optional<Intent>& expected_restore) {
  const std::string dir = TRY(folder(data_dir, id));
  TRY(real_directory(dir));
  Intent receipt = TRY(read_intent_file(join(dir, kCompletedFile)));
  Archive archive = TRY(read_archive_file(join(dir, kShowFile)));
  // The hash is computed anew from the parsed show.json, with version 3 (a delete) passed in as a
  // flag, so records changed after the receipt was written no longer agree with it.
  if (!valid_receipt(receipt) || receipt.id != id || receipt.restoring || receipt.restore_from ||
      archive_hash(archive, receipt.version == 3) != receipt.archive) {
    return fail(std::string(kInvalidReceipt));
  }
  auto marker = TRY(restored_receipt(dir));
  if (marker && !same_receipt(marker, expected_restore)) return fail(std::string(kAlreadyRestored));
  return archive;
}

Result<Catalogue> catalogue(const std::string& store_dir, const ScopeTable& scopes) {
  auto data_dir = paths::parent_of(store_dir);
  if (!data_dir) return fail(std::string(kMissingParent));
  // Must come before the listing: local-first-archive-pending.json begins like an archive folder,
  // and the loop would take the rest of its name for a folder id.
  TRY(require_idle(*data_dir));

  std::map<std::string, Intent> receipts;               // folder id -> completed.json
  std::map<std::string, std::string> restore_history;  // restored id -> restoring folder id
  for (const std::string& name : TRY(fs::current().list_dir(*data_dir))) {
    // Unrelated names are passed over, but once the prefix matches, the rest must be a proper id:
    // local-first-archive-old refuses the whole catalogue instead of being skipped.
    if (!utf8::valid(name) || name.size() < kArchivePrefix.size() ||
        !name.starts_with(kArchivePrefix)) {
      continue;
    }
    const std::string id = name.substr(kArchivePrefix.size());
    const std::string dir = TRY(folder(*data_dir, id));
    TRY(real_directory(dir));
    fs::Stat completed = TRY(fs::current().lstat(join(dir, kCompletedFile)));
    if (!completed.exists) {
      // Any restore marker without the receipt it restored is the missing receipt, whatever the
      // marker holds: its content is only read against a receipt.
      if (TRY(fs::current().lstat(join(dir, kRestoredFile))).exists) return fail(std::string(kMissingOriginalReceipt));
      continue;
    }
    Intent receipt = TRY(read_intent_file(join(dir, kCompletedFile)));
    if (!valid_receipt(receipt) || receipt.id != id) {
      return fail(std::string(kInvalidCatalogueReceipt));
    }
    if (receipt.restore_from) {
      TRY(canonical(*receipt.restore_from));
      // The map is keyed by the original, so emplace fails when a second restore names one already
      // taken.
      if (!restore_history.emplace(*receipt.restore_from, id).second) {
        return fail(std::string(kMultipleRestores));
      }
    }
    receipts.emplace(id, std::move(receipt));
  }
  Catalogue out;
  // With no receipts there is nothing to compare, so the active layout marker is not even read.
  if (receipts.empty()) return out;

  const std::string layout = store_split_stage::layout_hash(TRY(store_split_stage::active_marker(store_dir)));
  std::set<std::string> shows;
  // Needs both maps complete, since a restore's folder may sort before its original's. Walking by
  // id also gives the entries their ascending order.
  for (const auto& [id, receipt] : receipts) {
    if (receipt.layout != layout) return fail(std::string(kOtherLayout));
    if (receipt.restore_from) {
      // The original must itself be a plain archive: neither another restore nor a delete (version
      // 3) will do.
      auto original = receipts.find(*receipt.restore_from);
      if (original == receipts.end() || original->second.restoring ||
          original->second.version == 3 || original->second.archive != receipt.archive) {
        return fail(std::string(kNoOriginal));
      }
      continue;
    }
    const std::string dir = TRY(folder(*data_dir, id));
    auto marker = TRY(restored_receipt(dir));
    if (auto restorer = restore_history.find(id); restorer != restore_history.end()) {
      // at cannot miss here, because the first pass adds the restoring id to receipts in the same
      // turn as to restore_history. An absent marker disagrees just as a different one does.
      if (!same_receipt(marker, receipts.at(restorer->second))) {
        return fail(std::string(kMarkerDisagrees));
      }
      continue;  // consumed by that restore
    }
    if (marker) return fail(std::string(kMarkerDisagrees));
    Archive archive = TRY(original_archive(*data_dir, id, std::nullopt));
    TRY(guard(archive, scopes));
    // Deletes count too, so an archive and a delete of one show cannot both be current.
    if (!shows.insert(archive.show_id).second) return fail(std::string(kMultipleActive));
    ArchivedShow entry{.archive_id = id, .show_id = archive.show_id, .deleted = receipt.version == 3};
    const Json& session = archive.records.at("GameSession").at(0);
    if (const Json* title = json::member(session, "title"); title && title->is_string()) {
      entry.title = title->get<std::string>();
    }
    for (const auto& [entity, rows] : archive.records) {
      // Indexing creates the key before the rows are walked, so an entity without rows still
      // appears, with an empty id list.
      std::vector<std::string>& ids = entry.ids[entity];
      for (const Json& row : rows) ids.push_back(TRY(store_split_plan::row_id(row)));
    }
    out.entries.push_back(std::move(entry));
  }
  if (!out.entries.empty()) {
    for (const auto& [entity, scope] : scopes) {
      if (scope != Scope::Global) out.fields[entity] = tie_fields(scope);
    }
  }
  return out;
}

}  // namespace corvanta::archive_transaction
