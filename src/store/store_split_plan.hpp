#pragma once
// Splits a whole table set into the parts the partitioned layout writes: one global part per
// entity and one part per show and entity, each with its rows in stored order. The split is
// pure, deterministic (planning the same tables again gives an equal plan) and refuses anything
// that would not survive as files: unportable or case-colliding names, unknown entities, repeated
// ids. verify_readback is the check run after a split was written to staging and read back: the
// copy must be the plan itself, row for row and number kind for number kind (1 is not 1.0).

#include <map>
#include <set>
#include <string>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_plan {

using store_split_scopes::Partition;
using store_split_scopes::row_id;
using store_split_scopes::Scope;
using store_split_scopes::ScopeTable;
using store_split_scopes::show_folder;

// Entity name -> its rows, a JSON array of records in stored order. A value that is not an array
// holds no records and is refused by plan with the record-id message.
using TableSet = std::map<std::string, Json>;

// Partition -> its rows (a JSON array), walked in Partition order.
using Plan = std::map<Partition, Json>;

// The plan of `tables` under `scope_table`, or the first message met:
// "Invalid logical show identifier.", "Missing or invalid record id; no migration planned.",
// "Case-insensitive path collision; no migration planned.", "Duplicate GameSession ID.",
// "Invalid entity path component.", "Unclassified entity: <E>.",
// "GameSession must stay a single global file.", "Duplicate record id in <E>.", or a message of
// partition. Rows naming a show that no GameSession record holds stay in the global part.
Result<Plan> plan(const TableSet& tables, const ScopeTable& scope_table);
// plan's checks and messages alone, without copying a row: for callers that only ask whether
// `tables` would split.
Status check(const TableSet& tables, const ScopeTable& scope_table);
// plan's checks and messages, keeping only the show parts of `shows` (no global part): what
// taking those shows out of the library needs.
Result<Plan> plan_of_shows(const TableSet& tables, const ScopeTable& scope_table,
                           const std::set<std::string, std::less<>>& shows);

// Plans `tables` again (its messages pass through unchanged) and requires `staged` to be exactly
// that plan, else "Staged split does not exactly match the original rows and partitions.".
Status verify_readback(const TableSet& tables, const ScopeTable& scope_table, const Plan& staged);

}  // namespace corvanta::store_split_plan
