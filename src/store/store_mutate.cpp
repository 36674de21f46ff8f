// Mutations: put, patch, compare-patch, delete and clear of one entity's cached records, the
// decision whether the change is written at once, deferred to the flush or kept in memory only,
// and the change notice.
//
// A call holds the writer's lock throughout, including an immediate write and the notifier, so
// notices leave in revision order and no reader sees half a change. It lets go only while it
// waits for a flush: a forced one holds off every mutation, and a change that must be written at
// once waits for a running background write and is then staged again against what that write
// left, so the file never receives rows older than a concurrent flush wrote.

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "platform/json.hpp"
#include "store/store_durable_keys.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_rows.hpp"

namespace corvanta::store_writer {

namespace {

constexpr std::string_view kClosing = "Local store is closing; retry after reopening Producer.";
constexpr std::string_view kInvalidPatch = "Invalid patch";

enum class Persist { at_once, deferred, in_memory };

// The change of one call before it is applied: new values by position (positions at or beyond
// the number of records are appended, in order), or the ascending positions to remove.
struct Staged {
  std::map<std::size_t, Json> values;
  std::vector<std::size_t> removals;
  std::size_t patched = 0;  // Patch: where its record went
};

using json::member;

void ensure_index(Entry& entry) {
  if (!entry.index_stale) return;
  entry.index.rebuild(entry.rows);
  entry.index_stale = false;
}

// QuickpickGame: a game linked to its studio game is never replaced by an unlinked copy, and a
// newer revision is never replaced by an older one (a phone or a second window may send stale
// copies).
bool has_studio_game(const Json& v) {
  const Json* m = member(v, "studio_game_id");
  return m && m->is_string() && !m->get_ref<const std::string&>().empty();
}

std::uint64_t revision_of(const Json& v) {
  const Json* m = member(v, "revision");
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return 0;
}

bool quickpick_keeps(const Json& current, const Json& incoming) {
  const bool linked = has_studio_game(current);
  const bool incoming_linked = has_studio_game(incoming);
  if (linked && !incoming_linked) return true;
  if (!linked && incoming_linked) return false;
  return revision_of(current) > revision_of(incoming);
}

// Equal canonical bytes are equal records; for different bytes the trees decide, so equality
// stays exactly the values' equality.
bool same_record(const StoredRow& stored, const Json& incoming) {
  if (json::compact(incoming) == stored.bytes()) return true;
  return json::equal(stored.tree(), incoming);
}

// Every member of the patch set into the record, except its id; nested values replace whole.
Json apply_patch(const Json& target, const Json& patch) {
  Json out = target;
  for (const auto& [key, value] : patch.get_ref<const Json::object_t&>())
    if (key != "id") out[key] = value;
  return json::canonical(std::move(out));
}

void stage_put(std::string_view entity, Entry& entry, const std::vector<Json>& records,
               Staged& staged) {
  ensure_index(entry);
  const std::size_t stored = entry.rows.size();
  std::unordered_map<std::string, std::size_t> fresh;  // new ids -> their new position
  std::size_t next = stored;
  for (const Json& record : records) {
    Json incoming = json::canonical(record);
    auto rid = id(incoming);
    if (!rid) continue;
    std::size_t pos;
    if (auto slots = entry.index.find(entry.rows, *rid)) {
      pos = slots->last;
    } else if (auto nt = fresh.find(*rid); nt != fresh.end()) {
      pos = nt->second;
    } else {
      pos = next++;
      fresh.emplace(std::move(*rid), pos);
    }
    const StoredRow* existing = pos < stored ? entry.rows[pos].get() : nullptr;
    if (entity == "QuickpickGame") {
      auto earlier = staged.values.find(pos);
      if (earlier != staged.values.end()) {
        if (quickpick_keeps(earlier->second, incoming)) continue;
      } else if (existing && quickpick_keeps(existing->tree(), incoming)) {
        continue;
      }
    }
    // Against the stored record, not a value staged earlier in this put.
    if (existing && same_record(*existing, incoming)) continue;
    staged.values.insert_or_assign(pos, std::move(incoming));
  }
}

Status stage_patch(std::string_view entity, Entry& entry, const Mutation::Patch& patch,
                   Staged& staged) {
  if (!patch.patch.is_object()) return fail(std::string(kInvalidPatch));
  ensure_index(entry);
  auto slots = entry.index.find(entry.rows, patch.id);
  if (!slots) return fail("Record unavailable");
  const std::size_t pos = slots->first;
  if (!entry.rows[pos]->is_object()) return fail("Invalid record");
  const Json target = entry.rows[pos]->tree();
  Json next = apply_patch(target, patch.patch);
  if (entity == "QuickpickGame" && quickpick_keeps(target, next)) next = target;
  staged.values.emplace(pos, std::move(next));
  staged.patched = pos;
  return ok();
}

// The conditions of a compare-patch with each value's canonical compact bytes, so that most
// records are tested on their bytes without a tree.
struct Conditions {
  struct Condition {
    std::string_view key;
    const Json* value;
    std::string bytes;
  };
  std::vector<Condition> each;
};

Conditions conditions_of(const Json& where) {
  Conditions out;
  for (const auto& [key, value] : where.get_ref<const Json::object_t&>())
    out.each.push_back({key, &value, json::compact(json::canonical(value))});
  return out;
}

// Every condition's member is present and equal: equal bytes match, and bytes that differ are
// compared as values.
bool matches(const StoredRow& record, const Conditions& where) {
  if (where.each.empty()) return true;
  if (!record.is_object()) return false;
  for (const Conditions::Condition& c : where.each) {
    auto m = record.member(c.key);
    if (!m) return false;
    if (*m == c.bytes) continue;
    auto value = json::parse(*m);
    if (!value || !json::equal(*value, *c.value)) return false;
  }
  return true;
}

Status stage_compare_patch(const Entry& entry, const Mutation::ComparePatch& cp, Staged& staged) {
  if (!cp.where.is_object()) return fail("Invalid conditions");
  if (!cp.patch.is_object()) return fail(std::string(kInvalidPatch));
  const Conditions where = conditions_of(cp.where);
  for (std::size_t k = 0; k < entry.rows.size(); ++k) {
    const StoredRow& stored = *entry.rows[k];
    if (!matches(stored, where)) continue;
    Json record = stored.tree();
    staged.values.emplace(k, record.is_object() ? apply_patch(record, cp.patch) : std::move(record));
  }
  return ok();
}

void stage_delete(const Entry& entry, const std::vector<std::string>& ids, Staged& staged) {
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  for (std::size_t k = 0; k < entry.rows.size(); ++k)
    if (auto rid = entry.rows[k]->id(); rid && wanted.contains(*rid))
      staged.removals.push_back(k);
}

// Who holds the sound is the fastest-changing member of a show and worth no disk write of its
// own: it reaches the disk with the next write of GameSession for another reason.
bool sound_owner_only(const Entry& entry, const Staged& staged) {
  if (staged.values.empty()) return false;
  for (const auto& [pos, value] : staged.values) {
    if (pos >= entry.rows.size()) return false;
    if (!entry.rows[pos]->is_object() || !value.is_object()) return false;
    const Json stored = entry.rows[pos]->tree();
    bool owner = false;
    for (std::string_view key : changed_keys(stored, value)) {
      if (key == "sound_owner") owner = true;
      else if (key != "updated_date") return false;
    }
    if (!owner) return false;
  }
  return true;
}

Persist decide(std::string_view entity, const Mutation& mutation, bool durable,
               const std::optional<std::string>& live, const Entry& entry, const Staged& staged) {
  if (std::holds_alternative<Mutation::Delete>(mutation.form) ||
      std::holds_alternative<Mutation::Clear>(mutation.form) || durable)
    return Persist::at_once;
  if (entity == "GameSession" && sound_owner_only(entry, staged)) return Persist::in_memory;
  if (!live) return Persist::at_once;
  for (const auto& [pos, value] : staged.values) {
    std::optional<Json> stored;
    if (pos < entry.rows.size()) stored = entry.rows[pos]->tree();
    if (durable_change(*live, entity, stored ? &*stored : nullptr, value)) return Persist::at_once;
  }
  return Persist::deferred;
}

Status stage(std::string_view entity, Entry& entry, const Mutation& mutation, Staged& staged) {
  return std::visit(
      [&](const auto& form) -> Status {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, Mutation::Put>) {
          stage_put(entity, entry, form.records, staged);
        } else if constexpr (std::is_same_v<Form, Mutation::Patch>) {
          return stage_patch(entity, entry, form, staged);
        } else if constexpr (std::is_same_v<Form, Mutation::ComparePatch>) {
          return stage_compare_patch(entry, form, staged);
        } else if constexpr (std::is_same_v<Form, Mutation::Delete>) {
          stage_delete(entry, form.ids, staged);
        } else {
          for (std::size_t k = 0; k < entry.rows.size(); ++k) staged.removals.push_back(k);
        }
        return ok();
      },
      mutation.form);
}

// A show id becomes the name of a folder of the partitioned layout. An id the partition plan
// would refuse, accepted now, would later stop migration and archiving for the whole library,
// so a new one is refused with the plan's own message. Stored ids (saved by an older build) are
// left as they are: they keep reading and taking changes.
Status check_new_show_ids(const Entry& entry, const Staged& staged) {
  store_split_scopes::Registry names;
  for (const Row& row : entry.rows)
    if (auto rid = row->id()) (void)store_split_scopes::register_component(names, *rid);
  for (const auto& [pos, value] : staged.values) {
    if (pos < entry.rows.size()) continue;
    const std::string rid = *id(value);
    TRY(store_split_scopes::show_folder(rid));
    TRY(store_split_scopes::register_component(names, rid));
  }
  return ok();
}

std::string_view action_of(const Mutation& mutation) {
  if (std::holds_alternative<Mutation::Delete>(mutation.form)) return "delete";
  if (std::holds_alternative<Mutation::Clear>(mutation.form)) return "clear";
  return "put";
}

// Removes the ascending positions in one pass.
void remove_positions(Rows& rows, const std::vector<std::size_t>& positions) {
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (next < positions.size() && positions[next] == k) {
      ++next;
      continue;
    }
    if (kept != k) rows[kept] = std::move(rows[k]);
    ++kept;
  }
  rows.resize(kept);
}

// What a change staged against the records of one entity, and how it persists.
struct Prepared {
  Entry* entry = nullptr;
  Staged staged;
  Persist persist = Persist::at_once;
};

// Stages the change under the lock. A forced flush holds every mutation off, and a change that
// must be written at once waits for a running write-back; after either wait it is staged again
// against what the flush left.
Result<Prepared> prepare(Store& store, Store::Guard& guard, std::string_view entity,
                         const Mutation& mutation, bool durable) {
  Data& data = *guard;
  Prepared prepared;
  for (;;) {
    if (data.closing) return fail(std::string(kClosing));
    if (data.forced_flush) {
      TRY(store.wait(guard));
      continue;
    }
    const std::optional<std::string> live = data.health.live_show;
    prepared.entry = TRY(store.load(data, entity));
    prepared.staged = Staged{};
    TRY(stage(entity, *prepared.entry, mutation, prepared.staged));
    if (entity == "GameSession") TRY(check_new_show_ids(*prepared.entry, prepared.staged));
    prepared.persist = decide(entity, mutation, durable, live, *prepared.entry, prepared.staged);
    if (prepared.persist == Persist::at_once && data.busy) {
      TRY(store.wait(guard));
      continue;
    }
    return prepared;
  }
}

// The notice, taken before the change is applied: removed ids are read from the rows they leave.
Change notice_of(std::string_view entity, const Mutation& mutation,
                 std::optional<std::string> source, std::uint64_t revision, const Entry& entry,
                 const Staged& staged) {
  Change change{std::string(entity), std::string(action_of(mutation)), Json::array(), {},
                std::move(source), revision};
  for (const auto& [pos, value] : staged.values) change.records.push_back(value);
  for (std::size_t pos : staged.removals)
    if (auto rid = entry.rows[pos]->id()) change.ids.emplace_back(*rid);
  return change;
}

// What an immediate write that fails must put back. Removals and new values never come in one
// call, so a removal keeps the old list and a put keeps the slots it replaced.
struct Undo {
  std::size_t size = 0;
  std::vector<std::pair<std::size_t, Row>> replaced;
  RowList before_removal;
  std::uint64_t revision = 0;
  bool pending = false;
  std::set<std::string> touched;
};

// Puts the staged values (moved out of `staged`) and removals into the cached records and raises
// the revision; with `keep_undo`, records what a roll-back needs.
Undo apply(Entry& entry, Staged& staged, const Change& change, bool keep_undo, bool pending) {
  Undo undo;
  if (keep_undo) {
    undo.size = entry.rows.size();
    undo.revision = entry.revision;
    undo.pending = entry.pending;
    undo.touched = entry.touched;
    if (!staged.removals.empty()) undo.before_removal = entry.rows;
  }

  for (const auto& [pos, value] : staged.values)
    if (auto rid = id(value)) entry.touched.insert(std::move(*rid));
  for (const std::string& removed : change.ids) entry.touched.insert(removed);

  const std::size_t stored = entry.rows.size();
  // A snapshot or write-back that shares the list keeps the rows it was given.
  Rows* rows = staged.values.empty() && staged.removals.empty() ? nullptr : &entry.rows.edit();
  for (auto& [pos, value] : staged.values) {
    Row row = StoredRow::of(std::move(value));
    if (pos < stored) {
      if (keep_undo) undo.replaced.emplace_back(pos, (*rows)[pos]);
      (*rows)[pos] = std::move(row);
    } else {
      rows->push_back(std::move(row));
      if (!entry.index_stale) entry.index.appended(*rows, rows->size() - 1);
    }
  }
  if (!staged.removals.empty()) {
    remove_positions(*rows, staged.removals);
    entry.index_stale = true;
  }
  entry.revision = change.revision;
  if (pending) entry.pending = true;
  return undo;
}

// Nothing new was accepted. Should the file or manifest hold the change after all, its backing
// is marked unconfirmed (write_backing).
void roll_back(Entry& entry, Undo undo, bool removal) {
  if (removal) {
    entry.rows = std::move(undo.before_removal);
  } else {
    Rows& rows = entry.rows.edit();
    rows.resize(undo.size);
    for (auto& [pos, row] : undo.replaced) rows[pos] = std::move(row);
  }
  entry.index_stale = true;
  entry.revision = undo.revision;
  entry.pending = undo.pending;
  entry.touched = std::move(undo.touched);
}

// The reply: the patched record, the number a compare-patch updated, or the entity's count and
// file for the other forms.
Json reply_of(std::string_view entity, const Mutation& mutation, const Entry& entry,
              const Staged& staged, const std::string& path) {
  Json value;
  if (std::holds_alternative<Mutation::Patch>(mutation.form)) {
    value = entry.rows[staged.patched]->tree();
  } else if (std::holds_alternative<Mutation::ComparePatch>(mutation.form)) {
    value = Json::object();
    value["updated"] = staged.values.size();
  } else {
    value = Json::object();
    value["count"] = entry.rows.size();
    value["entity"] = std::string(entity);
    value["ok"] = true;
    value["path"] = path;
  }
  return value;
}

}  // namespace

Result<WriteOutcome> Store::mutate(std::string_view entity, const Mutation& mutation, bool durable,
                                   std::optional<std::string> source, const Notifier& notify) {
  auto guard = TRY(lock());
  Data& data = *guard;
  auto [entry, staged, persist] = TRY(prepare(*this, guard, entity, mutation, durable));

  if (entry->revision == std::numeric_limits<std::uint64_t>::max())
    return fail(std::string(kRevisionExhausted));
  const std::uint64_t revision = entry->revision + 1;
  const std::string path = TRY(entity_path(entity));
  const bool at_once = persist == Persist::at_once;

  Change change = notice_of(entity, mutation, std::move(source), revision, *entry, staged);
  Undo undo = apply(*entry, staged, change, at_once, persist != Persist::in_memory);
  if (at_once) {
    Status written =
        write_backing(entity, entry->rows, entry->backing, entry->touched, data.known_shows);
    if (!written) {
      roll_back(*entry, std::move(undo), !staged.removals.empty());
      failure(data, written.error());
      return fail(std::move(written).error());
    }
    entry->pending = false;
    entry->touched.clear();
  }

  WriteOutcome outcome{reply_of(entity, mutation, *entry, staged, path), revision, at_once};
  if (notify) notify(change);
  if (entity == "GameSession") data.known_shows = detail::show_ids(entry->rows);
  data.revisions.insert_or_assign(std::string(entity), revision);
  if (at_once) success(data);
  return outcome;
}

}  // namespace corvanta::store_writer
