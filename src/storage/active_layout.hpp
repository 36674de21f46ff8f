#pragma once
// The activation marker of the partitioned store and the staging marker of a migration.
//
// `<local-first-v2>/layout.json` (ActiveLayout), written once by the activation through the
// durable install and never rewritten; pretty JSON, two-space indent, no trailing newline:
//   {
//     "version": 2,
//     "state": "active",
//     "backup_folder": "local-first-before-split-<uuid>",
//     "initial_entities": [
//       "GameSession",
//       "Team"
//     ]
//   }
// `initial_entities` are the entities that had a file in the flat store when it was migrated,
// ascending (`[]` when none). The hash form is the same record compact, members in this order;
// its SHA-256 identifies the layout in archive intents and the sealed rollback layout. Readers
// take the four members in any order and ignore others, refuse a missing or repeated one, and
// collapse repeated entity names.
//
// `<local-first-split-staging-<uuid>>/layout.json`, the staging marker, pretty, keys ascending:
//   {"entityCount":N,"partitionCount":N,"rowCount":N,"state":"verified-staging-not-active",
//    "version":2}
// It has no reader: it only tells a person what a left-over staging folder was.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_stage {

using store_split_scopes::Scope;
using store_split_scopes::ScopeTable;

inline constexpr std::string_view kLayoutFile = "layout.json";
inline constexpr std::string_view kBackupPrefix = "local-first-before-split-";

struct ActiveLayout {
  std::uint32_t version = 2;
  std::string state = "active";
  std::string backup_folder;
  std::set<std::string> initial_entities;

  friend bool operator==(const ActiveLayout&, const ActiveLayout&) = default;
};

std::string file_form(const ActiveLayout& layout);
std::string hash_form(const ActiveLayout& layout);
// SHA-256 of hash_form, 64 lower-case hex digits.
std::string layout_hash(const ActiveLayout& layout);

// The record in `text`, or the JSON reader's message. Does not judge the values.
Result<ActiveLayout> parse_layout(std::string_view text);

// The validated marker of a partitioned store root: version 2, state "active", and a backup
// folder named `local-first-before-split-<uuid>`. "Partitioned storage has no valid activation
// marker." when it cannot be read (missing, or anything but a plain file of at most a few MiB at
// that name: a link, a folder, a FIFO), "Invalid active storage marker." when it says otherwise.
Result<ActiveLayout> active_marker(const std::string& root);

// The entities the marker requires; empty when the root has no layout.json.
Result<std::set<std::string>> required_entities(const std::string& root);

// "Saved data <E> is missing from the active partitioned layout." when E is required and its
// main file (index/E.json for a show-scoped entity, global/E.json otherwise) is not a regular file.
Status ensure_required(const std::string& root, std::string_view entity, Scope scope,
                       const std::set<std::string>& required);

struct StagingCounts {
  std::uint64_t entities = 0;
  std::uint64_t rows = 0;
  std::uint64_t partitions = 0;
};

std::string staging_marker(const StagingCounts& counts);

}  // namespace corvanta::store_split_stage
