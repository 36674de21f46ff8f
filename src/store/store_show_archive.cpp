// The archive record, its bytes and fingerprint, and the pure steps that take shows out of the
// library and put them back.

#include "store/store_show_archive.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_show_archive {

namespace {

using store_split_plan::Partition;
using store_split_plan::Plan;
using store_split_scopes::row_id;
using store_split_scopes::show_folder;

// The table whose rows are the shows themselves: a row's `id` here is compared with the show id
// throughout, and it is the one global table an archive may carry.
constexpr std::string_view kGameSession = "GameSession";
// Says that the library has no GameSession table at all; kNotPresent is for a table that is there
// but has no row for the show.
constexpr std::string_view kUnavailable = "Show library is unavailable.";
constexpr std::string_view kNotPresent = "Show is not present in the active library.";
constexpr std::string_view kMissingSource = "Missing source collection.";
constexpr std::string_view kNotPreserved = "Archive round-trip did not preserve every record.";
constexpr std::string_view kChooseOnce = "Choose each show to archive once.";
using store_split_scopes::kBadRecordId;

// One serialisation for the bytes and for the digest, so the two can never drift apart.
template <class Sink>
void emit(const Archive& archive, Sink& sink) {
  // The keys are written by hand in a fixed order, and the entities follow the map's order, so
  // equal archives give equal bytes. Version 1 of show "s1" with only its session row gives
  // {"version":1,"show_id":"s1","records":{"GameSession":[{"id":"s1"}]}}.
  sink.raw("{\"version\":");
  sink.value(Json(archive.version));
  sink.raw(",\"show_id\":");
  sink.value(Json(archive.show_id));
  sink.raw(",\"records\":{");
  bool first_entity = true;
  for (const auto& [entity, rows] : archive.records) {
    if (!first_entity) sink.raw(",");
    first_entity = false;
    sink.value(Json(entity));
    sink.raw(":");
    // emit has no way to fail, so a table that is not an array is written whole as one canonical
    // value instead of being walked row by row.
    if (!rows.is_array()) {
      sink.canonical_value(rows);
      continue;
    }
    sink.raw("[");
    bool first_row = true;
    for (const Json& row : rows) {
      if (!first_row) sink.raw(",");
      first_row = false;
      sink.canonical_value(row);
    }
    sink.raw("]");
  }
  sink.raw("}}");
}

// The sink that collects text. emit needs just these three calls of a sink, and
// json::CompactHasher is passed to it in the same role, so a new call in emit has to exist in
// both.
struct StringSink {
  std::string out;
  void raw(std::string_view text) { out += text; }
  void value(const Json& v) { json::append_compact(out, v); }
  void canonical_value(const Json& v) { json::append_canonical(out, v); }
};

// The match is exact and never fails: a row that is no object, or whose `id` is missing or not a
// string, simply does not match.
bool has_id(const Json& row, std::string_view id) {
  if (!row.is_object()) return false;
  const Json* it = json::member(row, "id");
  return it && it->is_string() && it->get_ref<const std::string&>() == id;
}

bool id_in(const Json& row, const std::set<std::string, std::less<>>& ids) {
  if (!row.is_object()) return false;
  const Json* it = json::member(row, "id");
  return it && it->is_string() && ids.contains(it->get_ref<const std::string&>());
}

// Removes, in place, every row of `rows` that `drop` selects, keeping the order of the rest.
template <class Drop>
void remove_rows(Json& rows, Drop drop) {
  // Rows are moved into a new array in one pass, so a pointer to a row of `rows` taken earlier
  // must not be used afterwards.
  Json kept = Json::array();
  for (Json& row : rows)
    if (!drop(row)) kept.push_back(std::move(row));
  rows = std::move(kept);
}

// The result points into `sessions` and is valid only while that table is unchanged; null when no
// row has the id.
const Json* first_show_row(const Json& sessions, std::string_view show_id) {
  for (const Json& row : sessions)
    if (has_id(row, show_id)) return &row;
  return nullptr;
}

Result<std::set<std::string, std::less<>>> ids_of(const Json& rows) {
  std::set<std::string, std::less<>> out;
  for (const Json& row : rows) out.insert(TRY(row_id(row)));
  return out;
}

// by_id's index and refusals, pointing at the rows instead of copying them.
using RowRefs = std::map<std::string, const Json*>;

// The index points into `rows`, which must outlive it and must not grow or shrink meanwhile. A bad
// or repeated id fails the whole index, so a finished one has exactly one entry per row.
Result<RowRefs> refs_by_id(const Json& rows) {
  // Refused the way the plan refuses a table that holds no records.
  if (!rows.is_array()) return fail(std::string(kBadRecordId));
  RowRefs out;
  for (const Json& row : rows) {
    std::string id = TRY(row_id(row));
    if (!out.emplace(std::move(id), &row).second) return fail("Duplicate record in archive image.");
  }
  return out;
}

// Both maps are sorted by id, so walking them in step pairs the rows whatever their order in the
// tables: [a, b] equals [b, a]. The size test first keeps `y` from running past the end of `b`.
bool same_index(const RowRefs& a, const RowRefs& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !json::equal(*x->second, *y->second)) return false;
  return true;
}

// Every entity of `before` must come back from `after` with the same rows by id.
Status compare_round_trip(const TableSet& before, const TableSet& after) {
  // Looks only at the entities of `before`; one that exists only in `after` goes unnoticed here,
  // which is why prepare_archives compares the entity names itself.
  for (const auto& [entity, rows] : before) {
    RowRefs want = TRY(refs_by_id(rows));
    auto it = after.find(entity);
    if (it == after.end()) return fail("Archive dropped an entity.");
    RowRefs got = TRY(refs_by_id(it->second));
    if (!same_index(want, got)) return fail(std::string(kNotPreserved));
  }
  return ok();
}

Json canonical_records(const TableSet& records) {
  Json out = Json::object();
  for (const auto& [entity, rows] : records) out[entity] = json::canonical(rows);
  return out;
}

Result<TableSet> read_records(const Json& records) {
  if (!records.is_object()) return fail(json::invalid_type(records, "a map"));
  TableSet out;
  // The parser keeps a repeated key as a second member; an archive must not hide rows behind one.
  for (const auto& [entity, rows] : records.get_ref<const Json::object_t&>()) {
    if (!rows.is_array()) return fail(json::invalid_type(rows, "a sequence"));
    if (!out.emplace(entity, rows).second) return fail(fmt::format("duplicate field `{}`", entity));
  }
  return out;
}

}  // namespace

// The record's members; emit() writes the same members in the same order in their canonical form
// (the bytes of show.json and of the fingerprint) without building the value.
constexpr auto json_fields(std::type_identity<Archive>) {
  // A member added here must be added to emit() as well, or the written bytes and the fingerprint
  // would leave it out.
  return json::fields<Archive>(
      "Archive", {}, json::field("version", &Archive::version), json::field("show_id", &Archive::show_id),
      json::field("records", &Archive::records).read_with(read_records).write_with(canonical_records));
}

Json to_json(const Archive& archive) { return json::record_value(archive); }

std::string serialise(const Archive& archive) {
  StringSink sink;
  emit(archive, sink);
  // `out` is a member of a local, so without the move the return would copy the whole text.
  return std::move(sink.out);
}

// Feeds the hasher without finishing it, so the caller can put more into the same digest.
void hash_into(const Archive& archive, json::CompactHasher& hasher) { emit(archive, hasher); }

std::string fingerprint(const Archive& archive) {
  json::CompactHasher hasher;
  emit(archive, hasher);
  return hasher.finish();
}

// Decodes only; the rules on version and ownership are those of verify_archive, which merge_into
// runs before it uses the records.
Result<Archive> read_archive(const Json& value) { return json::read_record<Archive>(value); }

Status verify_archive(const Archive& archive, const ScopeTable& scopes) {
  if (archive.version != 1) return fail("Unknown local archive version.");
  // Called only for its refusal of a show id that gives no folder; the folder itself is not
  // needed.
  TRY(show_folder(archive.show_id));
  auto sessions = archive.records.find(std::string(kGameSession));
  if (sessions == archive.records.end()) return fail("Missing archived show.");
  const Json& own = sessions->second;
  // The size is tested before own[0] is read, so an empty table is refused without touching a row.
  if (!own.is_array() || own.size() != 1 || !has_id(own[0], archive.show_id))
    return fail("Archive must contain exactly its own show.");
  const Plan plan = TRY(store_split_plan::plan(archive.records, scopes));
  for (const auto& [part, rows] : plan) {
    // For show "s1" the plan may hold the global GameSession part and parts of "s1". A part of
    // "s2", or any other global part, fails the archive. `show_id` is read only when the part is
    // not global.
    const bool show_file = part.is_global() && part.entity == kGameSession;
    const bool own_part = !part.is_global() && *part.show_id == archive.show_id;
    if (!show_file && !own_part) return fail("Archive contains unrelated or global records.");
  }
  return ok();
}

// Unlike refs_by_id this copies each row, so the index does not depend on `rows` afterwards.
Result<RowIndex> by_id(const Json& rows) {
  RowIndex out;
  for (auto& [id, row] : TRY(refs_by_id(rows))) out.emplace(id, *row);
  return out;
}

namespace {

// prepare_restore on tables the caller hands over: the archive's rows are appended in place
// (entities the library lacks are added), so the library is not copied once more.
Result<TableSet> merge_into(TableSet merged, const ScopeTable& scopes, const Archive& archive) {
  // The archive is checked before anything is appended. `merged` belongs to this call, so a
  // failure at any later step drops the half-merged tables and the caller sees only the error.
  TRY(verify_archive(archive, scopes));
  // The library receiving the show must itself be sound.
  TRY(store_split_plan::check(merged, scopes));
  for (const auto& [entity, rows] : archive.records) {
    Json& target = merged.try_emplace(entity, Json::array()).first->second;
    {
      // `existing` points into `target`, and push_back may move its rows, so the inner block ends
      // the index before the first append. It also means that all rows of the entity are checked
      // before one is added.
      const RowRefs existing = TRY(refs_by_id(target));
      for (const Json& row : rows) {
        const std::string id = TRY(row_id(row));
        if (existing.contains(id))
          return fail(fmt::format("Restore would overwrite existing {} record.", entity));
      }
    }
    for (const Json& row : rows) target.push_back(row);
  }
  // Checked again because two sets of rows that are each sound may still not be sound together.
  TRY(store_split_plan::check(merged, scopes));
  return merged;
}

}  // namespace

Result<PreparedArchive> prepare_archive(const TableSet& tables, const ScopeTable& scopes,
                                        std::string_view show_id) {
  TRY(show_folder(show_id));
  // Planned on the untouched tables, while the show's session row is still among them.
  const Plan plan = TRY(store_split_plan::plan_of_shows(tables, scopes, {std::string(show_id)}));
  auto sessions = tables.find(std::string(kGameSession));
  if (sessions == tables.end()) return fail(std::string(kUnavailable));
  const Json* show = first_show_row(sessions->second, show_id);
  if (!show) return fail(std::string(kNotPresent));

  PreparedArchive out;
  out.archive.show_id = std::string(show_id);
  out.remaining = tables;
  // `show` points into `tables`, not into the copy in `remaining`, so the removal below does not
  // disturb it.
  out.archive.records[std::string(kGameSession)] = Json::array({*show});
  // This takes out every row with the id while the archive holds one. A library with the show
  // twice does not get through, since compare_round_trip refuses repeated ids.
  remove_rows(out.remaining[std::string(kGameSession)],
              [&](const Json& row) { return has_id(row, show_id); });

  for (const auto& [part, rows] : plan) {
    if (part.is_global() || *part.show_id != show_id) continue;
    const auto ids = TRY(ids_of(rows));
    auto source = out.remaining.find(part.entity);
    if (source == out.remaining.end()) return fail(std::string(kMissingSource));
    // Removal goes by the ids the plan gave this show, so rows of other shows in the same table
    // stay, in their order.
    remove_rows(source->second, [&](const Json& row) { return id_in(row, ids); });
    out.archive.records[part.entity] = rows;
  }

  TRY(verify_archive(out.archive, scopes));
  // The show merged back into what remains must give the library again. The remaining tables
  // are lent to the merge and taken back after it: the merge only appends the archive's rows.
  std::map<std::string, std::size_t, std::less<>> sizes;
  // The row counts before the merge are what undoes it: with 5 rows left and 2 archived, the
  // merged table has 7, and erasing from position 5 on leaves the first 5 again. This holds only
  // as long as merge_into appends at the end and never reorders.
  for (const auto& [entity, rows] : out.remaining) sizes.emplace(entity, rows.size());
  TableSet merged = TRY(merge_into(std::move(out.remaining), scopes, out.archive));
  TRY(compare_round_trip(tables, merged));
  for (auto it = merged.begin(); it != merged.end();) {
    auto size = sizes.find(it->first);
    // A table without a recorded size was added by the merge and goes whole; erase returns the
    // next position, so the loop must not advance again.
    if (size == sizes.end()) {
      it = merged.erase(it);
      continue;
    }
    auto& rows = it->second.get_ref<Json::array_t&>();
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(size->second), rows.end());
    ++it;
  }
  out.remaining = std::move(merged);
  return out;
}

Result<PreparedArchives> prepare_archives(const TableSet& tables, const ScopeTable& scopes,
                                          const std::vector<std::string>& show_ids) {
  const std::set<std::string, std::less<>> listed(show_ids.begin(), show_ids.end());
  // The set drops repeats, so a differing size reveals them: a, b, a gives 2 ids for 3 entries and
  // is refused, as is an empty list.
  if (listed.empty() || listed.size() != show_ids.size()) return fail(std::string(kChooseOnce));
  for (const std::string& id : listed) TRY(show_folder(id));
  const Plan plan = TRY(store_split_plan::plan_of_shows(tables, scopes, listed));
  auto sessions = tables.find(std::string(kGameSession));
  if (sessions == tables.end()) return fail(std::string(kUnavailable));

  std::map<std::string, TableSet, std::less<>> records;
  for (const std::string& id : show_ids) {
    const Json* show = first_show_row(sessions->second, id);
    if (!show) return fail(std::string(kNotPresent));
    records[id][std::string(kGameSession)] = Json::array({*show});
  }

  std::map<std::string, std::set<std::string, std::less<>>> to_remove;
  for (const auto& [part, rows] : plan) {
    if (part.is_global() || !listed.contains(*part.show_id)) continue;
    records[*part.show_id][part.entity] = rows;
    auto ids = TRY(ids_of(rows));
    // The ids of all listed shows are gathered per table first, so each table is filtered once
    // below rather than once per show.
    to_remove[part.entity].merge(ids);
  }

  PreparedArchives out;
  out.remaining = tables;
  auto remaining_sessions = out.remaining.find(std::string(kGameSession));
  if (remaining_sessions == out.remaining.end()) return fail(std::string(kUnavailable));
  remove_rows(remaining_sessions->second, [&](const Json& row) { return id_in(row, listed); });
  for (const auto& [entity, ids] : to_remove) {
    auto source = out.remaining.find(entity);
    if (source == out.remaining.end()) return fail(std::string(kMissingSource));
    remove_rows(source->second, [&](const Json& row) { return id_in(row, ids); });
  }

  // Follows `show_ids`, not the sorted set, so the archives come out in the order asked for. Each
  // id occurs once, so no records are moved from twice.
  for (const std::string& id : show_ids) {
    Archive archive;
    archive.show_id = id;
    archive.records = std::move(records[id]);
    out.archives.push_back(std::move(archive));
  }

  // The archives are all appended to one copy of what remains and compared once with the library,
  // instead of running a full merge for each show.
  TableSet check = out.remaining;
  for (const Archive& archive : out.archives) {
    TRY(verify_archive(archive, scopes));
    for (const auto& [entity, rows] : archive.records) {
      Json& target = check.try_emplace(entity, Json::array()).first->second;
      for (const Json& row : rows) target.push_back(row);
    }
  }
  // This form of std::equal also compares the lengths, so an added or a lost entity both fail. It
  // comes before compare_round_trip, which would not see an added one.
  const bool same_names = std::equal(check.begin(), check.end(), tables.begin(), tables.end(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_names) return fail("Archive round-trip changed the collections.");
  TRY(compare_round_trip(tables, check));
  return out;
}

Result<TableSet> prepare_restore(const TableSet& tables, const ScopeTable& scopes,
                                 const Archive& archive) {
  // `tables` is copied into the by-value parameter, so the caller's library stays as it was
  // whether the merge succeeds or fails.
  return merge_into(tables, scopes, archive);
}

}  // namespace corvanta::store_show_archive
