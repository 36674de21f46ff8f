#include "journal/replica_aliases.hpp"

#include <limits>

#include "journal/replica_legacy.hpp"
#include "journal/store_replica_journal.hpp"
#include "platform/json.hpp"

namespace corvanta::store_replica_journal {

namespace {

// The record a mutation names: its local identifier for a create, its identifier otherwise.
const Json* record_id(const Json& mutation) {
  const Json* op = json::member(mutation, "op");
  const bool create = op && op->is_string() && op->get_ref<const std::string&>() == "create";
  return json::member(mutation, create ? "localId" : "id");
}

std::string op_of(const Json& mutation) {
  const Json* op = json::member(mutation, "op");
  return op && op->is_string() ? op->get<std::string>() : std::string();
}

void erase_member(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (it.key() == key) it = object.erase(it);
    else ++it;
  }
}

void set_member(Json& object, const std::string& key, Json value) {
  erase_member(object, key);
  object[key] = std::move(value);
}

// Whether the last member (the one just set) comes after the one before it.
bool last_in_order(const Json& object) {
  if (object.size() < 2) return true;
  auto last = std::prev(object.end());
  return std::prev(last).key() < last.key();
}

Json member_or_null(const Json& value, std::string_view key) {
  const Json* m = json::member(value, key);
  return m ? *m : Json(nullptr);
}

}  // namespace

Result<Reduced> reduce_ack(const Json& queue, const Json& sent, const std::optional<std::string>& created_id,
                           const std::optional<Json>& follow_up, const AliasCheck& check) {
  const Json* sent_id = json::member(sent, "mutationId");
  if (!sent_id || !sent_id->is_string()) return fail("Missing submitted mutation ID.");

  Reduced out{.queue = queue.is_array() ? queue : Json::array()};
  std::size_t at = 0;
  for (; at < out.queue.size(); ++at) {
    const Json* id = json::member(out.queue[at], "mutationId");
    if (id && id->is_string() && *id == *sent_id) break;
  }
  if (at == out.queue.size()) return fail("Acknowledgement has no corresponding queued mutation.");
  Json& entry = out.queue[at];

  const Json* sent_record = record_id(sent);
  if (!sent_record || !sent_record->is_string()) return fail("Missing submitted record ID.");
  const std::string local = sent_record->get<std::string>();

  const Json* entry_revision = json::member(entry, "revision");
  const auto queued = entry_revision ? whole_number(*entry_revision) : std::nullopt;
  if (!queued) return fail("Missing mutation revision.");
  const Json* sent_revision = json::member(sent, "revision");
  const auto submitted = sent_revision ? whole_number(*sent_revision) : std::nullopt;
  if (!submitted) return fail("Missing mutation revision.");
  const bool same = *queued == *submitted;

  if (!json::equal(member_or_null(sent, "entity"), member_or_null(entry, "entity"))) return fail(std::string(kNoMatch));
  const Json* entry_record = record_id(entry);
  if (!entry_record || !entry_record->is_string() || *entry_record != *sent_record) return fail(std::string(kNoMatch));
  if (*queued < *submitted) return fail(std::string(kNoMatch));
  if (same && !json::equal(sent, entry)) return fail(std::string(kNoMatch));

  bool remove = false;
  if (op_of(sent) == "create") {
    if (!created_id) return fail(std::string(kUnconfirmed));
    TRY(check(local, *created_id));
    const Json* entity = json::member(sent, "entity");
    if (!entity || !entity->is_string()) return fail("Missing entity.");
    if (local != *created_id) out.link = Link{entity->get<std::string>(), local, *created_id};
    const std::string queued_op = op_of(entry);
    if (queued_op == "create") {
      if (!follow_up && same) {
        remove = true;
      } else {
        if (!follow_up || !follow_up->is_object() || follow_up->empty())
          return fail("A changed create requires a cleaned follow-up update.");
        if (*queued == std::numeric_limits<std::uint64_t>::max()) return fail("Mutation revision exhausted.");
        if (!entry.is_object()) return fail("Invalid queued create.");
        // The cloud now knows the record: what changed since it was sent goes out as an update of
        // the record under its local identifier, which the map resolves.
        erase_member(entry, "localId");
        erase_member(entry, "payload");
        erase_member(entry, "recoveredPlayPatch");
        set_member(entry, "op", "update");
        set_member(entry, "id", local);
        set_member(entry, "patch", *follow_up);
        set_member(entry, "revision", *queued + 1);
        entry = json::canonical(std::move(entry));
      }
    } else if (queued_op == "update" || queued_op == "delete") {
      if (follow_up) return fail("Cannot apply a create follow-up to this mutation.");
      remove = same;
    } else {
      return fail("Cannot apply a create follow-up to this mutation.");
    }
    if (!entry.is_object()) return fail("Invalid queue entry.");
    erase_member(entry, "journalSending");
    out.write = true;
  } else {
    const std::string op = op_of(sent);
    if (created_id || follow_up || (op != "update" && op != "delete")) return fail("Unexpected acknowledgement fields.");
    if (!same) return Reduced{.queue = queue, .link = std::nullopt, .write = false};
    remove = true;
    out.write = true;
  }
  if (remove) out.queue.erase(out.queue.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

Status check_alias(const Json& id_map, const std::string& local, const std::string& cloud) {
  if (!confirmed_id(cloud)) return fail(std::string(kUnconfirmed));
  if (!id_map.is_object()) return fail("Missing ID map.");
  for (const auto& [entity, bucket] : id_map.items()) {
    if (!bucket.is_object()) return fail("Missing ID bucket.");
    for (const auto& [key, value] : bucket.items()) {
      const bool is_cloud = value.is_string() && value.get_ref<const std::string&>() == cloud;
      if (key == local ? !is_cloud : is_cloud) return fail(std::string(kAmbiguous));
    }
  }
  return ok();
}

void add_link(Json& id_map, const Link& link) {
  if (!id_map.is_object()) id_map = Json::object();
  Json* bucket = json::member(id_map, link.entity);
  if (!bucket || !bucket->is_object()) {
    set_member(id_map, link.entity, Json::object());
    bucket = json::member(id_map, link.entity);
  }
  set_member(*bucket, link.local_id, link.cloud_id);
  // Kept in byte order, so the cache's map stays canonical and is encoded without sorting the
  // whole map again.
  if (!last_in_order(*bucket)) *bucket = json::canonical(std::move(*bucket));
  if (!last_in_order(id_map)) id_map = json::canonical(std::move(id_map));
}

Result<Aliases> Aliases::build(const Json& id_map) {
  if (!id_map.is_object()) return fail(std::string(kInvalidMap));
  std::optional<Json> storage;
  const Json& map = byte_ordered(id_map, storage);
  std::size_t entries = 0;
  for (const Json& bucket : map)
    if (bucket.is_object()) entries += bucket.size();
  Aliases out;
  out.local_to_cloud_.reserve(entries);
  out.cloud_to_local_.reserve(entries);
  for (const auto& [entity, bucket] : map.items()) {
    if (!bucket.is_object()) return fail(std::string(kInvalidBucket));
    for (const auto& [local, cloud] : bucket.items()) {
      if (!cloud.is_string() || cloud.get_ref<const std::string&>().empty()) return fail(std::string(kInvalidRemote));
      const std::string& text = cloud.get_ref<const std::string&>();
      if (local.empty() || !confirmed_id(text)) return fail(std::string(kUnconfirmed));
      // check() and insert() in one lookup each: a pair seen before must agree both ways.
      auto [to_cloud, new_local] = out.local_to_cloud_.try_emplace(local, text);
      if (!new_local && to_cloud->second != text) return fail(std::string(kAmbiguous));
      auto [to_local, new_cloud] = out.cloud_to_local_.try_emplace(text, local);
      if (!new_cloud && to_local->second != local) return fail(std::string(kAmbiguous));
    }
  }
  return out;
}

Status Aliases::check(const std::string& local, const std::string& cloud) const {
  if (local.empty() || !confirmed_id(cloud)) return fail(std::string(kUnconfirmed));
  if (auto it = local_to_cloud_.find(local); it != local_to_cloud_.end() && it->second != cloud)
    return fail(std::string(kAmbiguous));
  if (auto it = cloud_to_local_.find(cloud); it != cloud_to_local_.end() && it->second != local)
    return fail(std::string(kAmbiguous));
  return ok();
}

void Aliases::insert(const std::string& local, const std::string& cloud) {
  local_to_cloud_[local] = cloud;
  cloud_to_local_[cloud] = local;
}

}  // namespace corvanta::store_replica_journal
