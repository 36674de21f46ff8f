#pragma once
// Which archive folders beside the partitioned store are valid and which are current, built from
// the folders alone each time and refused as a whole when they contradict one another, so that no
// view and no transaction runs over an inconsistent archive history.
//
// Folder states: no receipt (an unfinished begin; skipped), restored.json without completed.json
// (refused), an archive or delete receipt without restored.json (current), with the restore's
// own receipt as restored.json (consumed), a restore receipt (not listed; its original must be a
// valid, unrestored archive of the same hash).
//
// JSON form: {"entries":[{"archive_id","show_id","title" (null when absent),"deleted",
// "ids":{entity:[ids]}}...],"fields":{entity:[field names]}}; `fields` names, for every
// show-scoped entity, the row fields that tie a row to its show, and is empty with no entries.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_records.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::archive_transaction {

// The partitioned store's folder has no folder above it, where the archives lie.
inline constexpr std::string_view kMissingParent = "Missing store parent.";

struct ArchivedShow {
  std::string archive_id;
  std::string show_id;
  std::optional<std::string> title;
  bool deleted = false;
  std::map<std::string, std::vector<std::string>> ids;
};

struct Catalogue {
  std::vector<ArchivedShow> entries;  // ascending archive_id
  std::map<std::string, std::vector<std::string>> fields;
};

Json to_json(const Catalogue& catalogue);

// The valid receipt combinations of completed.json (the same as a pending intent's).
bool valid_receipt(const Intent& receipt);

Result<Catalogue> catalogue(const std::string& store_dir, const ScopeTable& scopes);

// The Archive of a current archive folder after checking its completed.json and show.json. An
// existing restored.json is accepted only when it is the same receipt as `expected_restore`.
Result<Archive> original_archive(const std::string& data_dir, std::string_view id,
                                 const std::optional<Intent>& expected_restore);

}  // namespace corvanta::archive_transaction
