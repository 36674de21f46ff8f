#pragma once
// One show taken out of the active library as a self-contained record, and the pure steps that
// take it out and put it back. Nothing here reads or writes a file; the archive transactions call
// these while they hold the store.
//
// An `Archive` is the show's GameSession record plus every row of every show-scoped entity that
// belongs to that show. Its serialisation is the archive file `show.json` and also what its
// fingerprint covers:
//   {"version":1,"show_id":<id>,"records":{<Entity>:[row...],...}}
// compact, members in this order, entities in ascending byte order, every row with its members
// in ascending byte order. The fingerprint is SHA-256 over exactly those bytes (64 lower-case hex
// digits), streamed into the digest row by row. Read back, the three members are required and
// unknown ones ignored.
//
// Taking a show out verifies the archive and then proves the round trip: merging the archive
// back into what remains must give every entity the same rows by id as before, so a show is
// never archived with a row missing or duplicated. Rows of the show whose show field is empty
// live in the global parts and stay in the library.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_split_plan.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_show_archive {

using store_split_plan::TableSet;
using store_split_scopes::ScopeTable;

struct Archive {
  std::uint32_t version = 1;
  std::string show_id;
  TableSet records;  // entity name -> JSON array of rows
};

// The record as one JSON value in the serialisation's member order.
Json to_json(const Archive& archive);
// The compact bytes of show.json.
std::string serialise(const Archive& archive);
// SHA-256 of serialise(archive), computed without building it.
std::string fingerprint(const Archive& archive);
// Feeds the same bytes into a hasher that may already hold a prefix (a labelled hash).
void hash_into(const Archive& archive, json::CompactHasher& hasher);
// Reads an archive back from its JSON value: the JSON reader's messages for a missing or
// mistyped member, "duplicate field `<name>`" for a repeated member or entity.
Result<Archive> read_archive(const Json& value);

// Checks, in order: version 1 ("Unknown local archive version."), the show id
// ("Invalid logical show identifier."), exactly the show's own GameSession record ("Missing
// archived show.", "Archive must contain exactly its own show."), the plan's messages, and that
// every row lands in the GameSession file or the show's own parts ("Archive contains unrelated or
// global records.").
Status verify_archive(const Archive& archive, const ScopeTable& scopes);

// Record id -> row, for rows that each carry a distinct id; the id message of the plan, or
// "Duplicate record in archive image.".
using RowIndex = std::map<std::string, Json>;
Result<RowIndex> by_id(const Json& rows);

struct PreparedArchive {
  Archive archive;
  TableSet remaining;  // the library without the show
};

// The show's archive and the library without it. Messages: the show-id and plan messages,
// "Show library is unavailable.", "Show is not present in the active library.", "Missing source
// collection.", verify_archive's and prepare_restore's, "Archive dropped an entity.", "Archive
// round-trip did not preserve every record.".
Result<PreparedArchive> prepare_archive(const TableSet& tables, const ScopeTable& scopes,
                                        std::string_view show_id);

struct PreparedArchives {
  TableSet remaining;             // the library without any of the shows
  std::vector<Archive> archives;  // one per show, in the order asked
};

// Several shows at once. Messages as prepare_archive, plus "Choose each show to archive once."
// (an empty list or a repeated id) and "Archive round-trip changed the collections.".
Result<PreparedArchives> prepare_archives(const TableSet& tables, const ScopeTable& scopes,
                                          const std::vector<std::string>& show_ids);

// The library with the archive's rows appended after each entity's existing rows. Messages:
// verify_archive's, the plan's (of the library before and after), by_id's, and
// "Restore would overwrite existing <Entity> record." when an id is already there.
Result<TableSet> prepare_restore(const TableSet& tables, const ScopeTable& scopes,
                                 const Archive& archive);

}  // namespace corvanta::store_show_archive
