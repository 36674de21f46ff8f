#pragma once
// What a show transaction leaves in the data folder (the parent of `local-first-v2`), how each
// piece is named, written, read back and fingerprinted, and the table set it must produce.
//
//   local-first-archive-pending.json   the pending transaction: an Intent, or a GroupIntent when
//                                      its object has a member "bulk" (whatever its value)
//   local-first-archive-<id>/          one folder per archived show, <id> a canonical UUID
//     show.json                        the Archive (store/store_show_archive.hpp)
//     completed.json                   the Intent receipt of the transaction that made the folder
//     restored.json                    the Intent of a later restore that brought it back
//   local-first-rollback-<uuid>/       the rollback copy of the tables before (rollback_copy.hpp)
//
// Intent, compact, members in this order, `recovery` and `restore_from` left out when absent:
//   {"version":2,"id":…,"rollback":…,"recovery":…,"layout":…,"restoring":false,
//    "restore_from":…,"before":…,"after":…,"archive":…}
// Versions: 1 archive or restore written before the retry journal existed (no `recovery`; only
// ever read), 2 archive or restore (`recovery` present), 3 delete (`recovery` present, not
// restoring). `restore_from` is present exactly when `restoring`.
// GroupIntent: {"bulk":1,"id","rollback","recovery","layout","before","after","archives":[
//   {"id","show_id","archive"}...]}.
// The three readers refuse unknown, repeated and missing members; a null optional reads as absent.
//
// Every hash is SHA-256 of the compact form, streamed into the digest rather than built as text,
// since whole libraries are hashed several times per transaction.
//
// Folders and files here are owner-only, like the store's own files: they hold the account's rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_show_archive.hpp"
#include "store/store_split_plan.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::archive_transaction {

using store_show_archive::Archive;
using store_split_plan::TableSet;
using store_split_scopes::ScopeTable;

inline constexpr std::string_view kArchivePrefix = "local-first-archive-";
inline constexpr std::string_view kRollbackPrefix = "local-first-rollback-";
inline constexpr std::string_view kShowFile = "show.json";
inline constexpr std::string_view kCompletedFile = "completed.json";
inline constexpr std::string_view kRestoredFile = "restored.json";

inline constexpr std::string_view kInvalidId = "Invalid transaction ID.";
inline constexpr std::string_view kRedirectedDir = "Missing or redirected archive directory.";
inline constexpr std::string_view kNotRegularFile = "Expected regular archive file.";
inline constexpr std::string_view kInvalidRestored = "Invalid restored archive receipt.";
inline constexpr std::string_view kShowChanged = "Show changed before archive.";
inline constexpr std::string_view kOwnershipChange =
    "Restore would change ownership of existing rows.";
inline constexpr std::string_view kProtected = "Protected show cannot be archived or restored.";

struct Intent {
  std::uint32_t version = 2;
  std::string id;
  std::string rollback;
  std::optional<std::string> recovery;
  std::string layout;
  bool restoring = false;
  std::optional<std::string> restore_from;
  std::string before;
  std::string after;
  std::string archive;

  friend bool operator==(const Intent&, const Intent&) = default;
};

struct GroupShow {
  std::string id;
  std::string show_id;
  std::string archive;

  friend bool operator==(const GroupShow&, const GroupShow&) = default;
};

struct GroupIntent {
  std::uint32_t bulk = 1;
  std::string id;
  std::string rollback;
  std::string recovery;
  std::string layout;
  std::string before;
  std::string after;
  std::vector<GroupShow> archives;

  friend bool operator==(const GroupIntent&, const GroupIntent&) = default;
};

Json to_json(const Intent& intent);
Json to_json(const GroupShow& show);
Json to_json(const GroupIntent& intent);
Result<Intent> read_intent(const Json& value);
Result<GroupShow> read_group_show(const Json& value);
Result<GroupIntent> read_group_intent(const Json& value);

// The valid version / recovery / restore combinations above.
bool supported(const Intent& intent);

// The text itself when it is a UUID (any version) in exact lower-case hyphenated form, else
// "Invalid transaction ID.".
Result<std::string> canonical(std::string_view text);
// <data folder>/local-first-archive-<id>, once the id is canonical.
Result<std::string> folder(const std::string& data_dir, std::string_view id);
// The path itself (a final link not followed) is a folder; the system's text when the lookup
// fails, "Missing or redirected archive directory." for anything else.
Status real_directory(const std::string& path);

// One JSON value from a regular file (not followed through a link: "Expected regular archive
// file."), or the system's or the JSON reader's message.
Result<Json> read_value(const std::string& path);
Result<Intent> read_intent_file(const std::string& path);
Result<Archive> read_archive_file(const std::string& path);

// The compact bytes, through the store's durable install (staged, read back, renamed, folder
// flushed).
Status write(const std::string& path, const Intent& intent);
Status write(const std::string& path, const GroupIntent& intent);
Status write(const std::string& path, const Archive& archive);

// The Intent in the folder's restored.json, none when there is no such entry,
// "Invalid restored archive receipt." when it is not a regular file.
Result<std::optional<Intent>> restored_receipt(const std::string& archive_dir);

std::string hash(const Intent& intent);
std::string hash(const Json& value);
std::string hash(const TableSet& tables);
// deleted: SHA-256 of ["deleted-local-show",<Archive>]; otherwise of show.json's bytes.
std::string archive_hash(const Archive& archive, bool deleted);
// archive_hash(archive, false) of each, in order, taken on a few threads.
std::vector<std::string> archive_hashes(const std::vector<Archive>& archives);

// Two receipts are the same receipt when their hashes are equal.
bool same_receipt(const std::optional<Intent>& a, const std::optional<Intent>& b);

// The protection rule of one GameSession row: "Protected show cannot be archived or restored."
// for the starter show and free-play sessions, the row-id message for a row without a valid id.
Status guard_session(const Json& row);
// verify_archive, then guard_session on the archive's GameSession row.
Status guard(const Archive& archive, const ScopeTable& scopes);

// The table set a transaction must produce from `tables`: without the show (archive, delete)
// or with it merged back (restore), after checking that the archive still describes exactly
// the show ("Show changed before archive.") or that merging moves no existing row
// ("Restore would change ownership of existing rows.").
Result<TableSet> target(const TableSet& tables, const ScopeTable& scopes, const Archive& archive,
                        bool restoring);
// The same for an archive that prepare_archive has just taken out of those very tables: the
// split is pure, so splitting them again would give this archive and these remaining tables;
// only the guard is left to run. Hands over `prepared.remaining`.
Result<TableSet> target(store_show_archive::PreparedArchive& prepared, const ScopeTable& scopes);

}  // namespace corvanta::archive_transaction
