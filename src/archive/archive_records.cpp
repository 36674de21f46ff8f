/*
 * Turns the records of a show transaction into JSON and back, stores them as files, hashes them,
 * and works out the tables an archive or restore should leave. Reading goes from a path through
 * read_value, which accepts only a regular file, to the strict record reader; whether an Intent's
 * fields fit its version is a separate question for supported(). Hashes are taken over canonical
 * JSON, so records, rows and table sets can be compared by a short string. Both forms of target()
 * check the show's protection before they give any tables back.
 */
#include "archive/archive_records.hpp"

#include <algorithm>
#include <limits>

#include "platform/fork_join.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;

// show.json holds a whole show; the bound only keeps a link to a device from exhausting memory.
constexpr std::size_t kArchiveFileLimit = std::size_t{1} << 32;

// Part of the hashed text of a deleted archive, so changing it changes the hash of each one.
constexpr std::string_view kDeletedLabel = "deleted-local-show";

// Walks both sets in step. The size check comes first so that the second iterator can't run past
// its end.
bool same_rows(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !json::equal(ia->second, ib->second)) return false;
  }
  return true;
}

bool same_archive(const Archive& a, const Archive& b) {
  return a.version == b.version && a.show_id == b.show_id && same_rows(a.records, b.records);
}

}  // namespace

// `recovery` and `restore_from` are left out when absent; every reader refuses unknown members.
constexpr auto json_fields(std::type_identity<Intent>) {
  // The order of the fields here is the order of the written bytes, which hash(Intent) covers.
  // Moving or renaming one changes the receipt hash of the same Intent.
  return json::fields<Intent>(
      "Intent", {.deny_unknown = true}, json::field("version", &Intent::version), json::field("id", &Intent::id),
      json::field("rollback", &Intent::rollback), json::field("recovery", &Intent::recovery, json::kOmittedWhenAbsent),
      json::field("layout", &Intent::layout), json::field("restoring", &Intent::restoring),
      json::field("restore_from", &Intent::restore_from, json::kOmittedWhenAbsent),
      json::field("before", &Intent::before), json::field("after", &Intent::after),
      json::field("archive", &Intent::archive));
}

constexpr auto json_fields(std::type_identity<GroupShow>) {
  return json::fields<GroupShow>("GroupShow", {.deny_unknown = true}, json::field("id", &GroupShow::id),
                                 json::field("show_id", &GroupShow::show_id),
                                 json::field("archive", &GroupShow::archive));
}

constexpr auto json_fields(std::type_identity<GroupIntent>) {
  return json::fields<GroupIntent>(
      "GroupIntent", {.deny_unknown = true}, json::field("bulk", &GroupIntent::bulk),
      json::field("id", &GroupIntent::id), json::field("rollback", &GroupIntent::rollback),
      json::field("recovery", &GroupIntent::recovery), json::field("layout", &GroupIntent::layout),
      json::field("before", &GroupIntent::before), json::field("after", &GroupIntent::after),
      json::field("archives", &GroupIntent::archives));
}

Json to_json(const Intent& intent) { return json::record_value(intent); }

Json to_json(const GroupShow& show) { return json::record_value(show); }

Json to_json(const GroupIntent& intent) { return json::record_value(intent); }

// Checks the shape only. An Intent of version 9 reads without error, and it is supported() that
// turns it down.
Result<Intent> read_intent(const Json& value) { return json::read_record<Intent>(value); }

Result<GroupShow> read_group_show(const Json& value) { return json::read_record<GroupShow>(value); }

Result<GroupIntent> read_group_intent(const Json& value) { return json::read_record<GroupIntent>(value); }

// Ties the optional fields to the version: 1 has no `recovery`, 2 must have it, and in both
// `restore_from` is present exactly when restoring. A version 2 restore without `restore_from`
// compares true with false and is refused. Version 3 needs `recovery` and never restores.
bool supported(const Intent& intent) {
  switch (intent.version) {
    case 1:
      return !intent.recovery && intent.restoring == intent.restore_from.has_value();
    case 2:
      return intent.recovery && intent.restoring == intent.restore_from.has_value();
    case 3:
      return intent.recovery && !intent.restoring && !intent.restore_from;
    default:
      return false;
  }
}

Result<std::string> canonical(std::string_view text) {
  auto parsed = uuid::parse(text);
  // Text that parses but prints back differently is refused, so one id has one spelling and one
  // folder name.
  if (!parsed || parsed->str() != text) return fail(std::string(kInvalidId));
  return std::string(text);
}

Result<std::string> folder(const std::string& data_dir, std::string_view id) {
  // The id is checked before it joins the path, so text with a separator or dots never becomes
  // part of a folder name.
  TRY(canonical(id));
  return join(data_dir, std::string(kArchivePrefix) + std::string(id));
}

// lstat looks at the entry itself, so a link is refused even when it points to a directory. A
// missing path gives the ENOENT message instead, and a plain file gets the same answer as a link.
Status real_directory(const std::string& path) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != fs::Kind::dir) return fail(std::string(kRedirectedDir));
  return ok();
}

Result<Json> read_value(const std::string& path) {
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return fail(fs::errno_message(path, ENOENT));
  if (st.kind != fs::Kind::file) return fail(std::string(kNotRegularFile));
  auto bytes = fs::read_kept(path, {.max_bytes = kArchiveFileLimit});
  if (!bytes) {
    // Swapped for a link or a special file after the look above. A regular file over the bound
    // keeps the reader's own text ("<path>: File too large"): it is regular, only too large.
    if (bytes.error() == fs::not_regular(path)) return fail(std::string(kNotRegularFile));
    return fail(std::move(bytes).error());
  }
  return json::parse(*bytes);
}

Result<Intent> read_intent_file(const std::string& path) {
  return read_intent(TRY(read_value(path)));
}

Result<Archive> read_archive_file(const std::string& path) {
  return store_show_archive::read_archive(TRY(read_value(path)));
}

// Installs the same compact bytes that hash(Intent) covers.
Status write(const std::string& path, const Intent& intent) {
  return store_files::install(path, json::compact(to_json(intent)));
}

Status write(const std::string& path, const GroupIntent& intent) {
  return store_files::install(path, json::compact(to_json(intent)));
}

Status write(const std::string& path, const Archive& archive) {
  return store_files::install(path, store_show_archive::serialise(archive));
}

// No receipt is a success with an empty optional, so callers must tell it from an error. A receipt
// that exists but can't be read is an error, never an absence.
Result<std::optional<Intent>> restored_receipt(const std::string& archive_dir) {
  std::string path = join(archive_dir, kRestoredFile);
  fs::Stat st = TRY(fs::current().lstat(path));
  if (!st.exists) return std::optional<Intent>{};
  // Checked before reading so that a link or directory here gives the receipt's own message, not
  // read_value's general one.
  if (st.kind != fs::Kind::file) return fail(std::string(kInvalidRestored));
  return std::optional<Intent>(TRY(read_intent_file(path)));
}

std::string hash(const Intent& intent) { return json::canonical_hash(to_json(intent)); }

std::string hash(const Json& value) { return json::free_form_hash(value); }

// Feeds the hasher piece by piece as one JSON object, without first building that object in
// memory. Tables A with the rows 1 and 2 and B with none are hashed as `{"A":[1,2],"B":[]}`. Row
// order counts.
std::string hash(const TableSet& tables) {
  json::CompactHasher hasher;
  hasher.raw("{");
  bool first = true;
  for (const auto& [entity, rows] : tables) {
    if (!first) hasher.raw(",");
    first = false;
    hasher.value(Json(entity));
    hasher.raw(":");
    // A table that is not an array is hashed as one value, since it has no rows to walk.
    if (!rows.is_array()) {
      hasher.canonical_value(rows);
      continue;
    }
    hasher.raw("[");
    bool first_row = true;
    for (const Json& row : rows) {
      if (!first_row) hasher.raw(",");
      first_row = false;
      hasher.canonical_value(row);
    }
    hasher.raw("]");
  }
  hasher.raw("}");
  return hasher.finish();
}

// A deleted archive is hashed as a two-element array of the label and the archive, so the same
// content gives a different hash when deleted than when kept.
std::string archive_hash(const Archive& archive, bool deleted) {
  if (!deleted) return store_show_archive::fingerprint(archive);
  json::CompactHasher hasher;
  hasher.raw("[");
  hasher.value(Json(std::string(kDeletedLabel)));
  hasher.raw(",");
  store_show_archive::hash_into(archive, hasher);
  hasher.raw("]");
  return hasher.finish();
}

std::vector<std::string> archive_hashes(const std::vector<Archive>& archives) {
  std::vector<std::string> out(archives.size());
  const std::size_t shares = std::min(archives.size(), fork_join::most_shares());
  // Each share takes every shares-th archive: with five archives and two shares, one hashes 0, 2
  // and 4 and the other 1 and 3. `out` has its full size beforehand and no index belongs to two
  // shares, so no lock is needed and the results keep the input order.
  fork_join::each_at_once(shares, [&](std::size_t share) {
    for (std::size_t k = share; k < archives.size(); k += shares) out[k] = archive_hash(archives[k], false);
  });
  return out;
}

// Two missing receipts are not the same receipt; both must be present.
bool same_receipt(const std::optional<Intent>& a, const std::optional<Intent>& b) {
  return a && b && hash(*a) == hash(*b);
}

// Any one sign of protection is enough to refuse, and a row whose id can't be read fails before
// the signs are looked at.
Status guard_session(const Json& row) {
  std::string id = TRY(store_split_plan::row_id(row));
  const Status protected_show = fail(std::string(kProtected));
  if (id.size() == 7 && text::iequals_ascii(id, "starter")) return protected_show;
  // Only a missing flag or a literal false leaves the show unprotected. Null, 0 and "false" as
  // text all protect it.
  if (const Json* flag = json::member(row, "starter_protected");
      flag && !(flag->is_boolean() && !flag->get<bool>())) {
    return protected_show;
  }
  if (const Json* role = json::member(row, "starter_role");
      role && role->is_string() && !role->get_ref<const std::string&>().empty()) {
    return protected_show;
  }
  if (const Json* kind = json::member(row, "session_kind");
      kind && kind->is_string() && kind->get_ref<const std::string&>() == "freeplay") {
    return protected_show;
  }
  // " STARTER " trims to seven letters and protects the show, while "Starter kit" does not. A
  // value that is not a string is passed over.
  for (std::string_view key : {"title", "name", "show_code"}) {
    const Json* field = json::member(row, key);
    if (!field || !field->is_string()) continue;
    std::string_view trimmed = text::trim_white_space(field->get_ref<const std::string&>());
    if (trimmed.size() == 7 && text::iequals_ascii(trimmed, "starter")) return protected_show;
  }
  return ok();
}

Status guard(const Archive& archive, const ScopeTable& scopes) {
  TRY(store_show_archive::verify_archive(archive, scopes));
  // verify_archive has proved the GameSession table holds exactly the show's own row.
  return guard_session(archive.records.at("GameSession").at(0));
}

// Archiving cuts the show out of the current tables again and refuses if the result differs from
// the given archive. Restoring merges the archive in, then cuts it out of the merged tables as a
// proof.
Result<TableSet> target(const TableSet& tables, const ScopeTable& scopes, const Archive& archive,
                        bool restoring) {
  TRY(guard(archive, scopes));
  if (!restoring) {
    auto prepared = TRY(store_show_archive::prepare_archive(tables, scopes, archive.show_id));
    if (!same_archive(prepared.archive, archive)) return fail(std::string(kShowChanged));
    return std::move(prepared.remaining);
  }
  TableSet merged = TRY(store_show_archive::prepare_restore(tables, scopes, archive));
  auto again = TRY(store_show_archive::prepare_archive(merged, scopes, archive.show_id));
  // The round trip must give back both the same archive and the tables as they were. If the
  // restored rows had drawn in other rows, or left some behind, one of the two would differ.
  if (!same_archive(again.archive, archive) || !same_rows(again.remaining, tables)) {
    return fail(std::string(kOwnershipChange));
  }
  return merged;
}

// For an archive already cut by the caller, so nothing is computed again. On success `remaining`
// has been moved out and must not be used afterwards; the archive stays in place. If the guard
// refuses, nothing has moved.
Result<TableSet> target(store_show_archive::PreparedArchive& prepared, const ScopeTable& scopes) {
  TRY(guard(prepared.archive, scopes));
  return std::move(prepared.remaining);
}

}  // namespace corvanta::archive_transaction
