/*
 * Settles an acknowledged mutation against the retry queue and decides which local and cloud
 * identifiers may be paired. `reduce_ack` edits a copy of the queue, asks its `check` callback
 * about a created record, and hands back the new queue with the link to add; it changes no map
 * itself. The callback's question can be answered by walking a JSON map or by `Aliases`, which
 * holds the same pairs in two hash tables, one for each direction. `add_link` and
 * `Aliases::insert` overwrite without checking, so the check has to come first.
 */
#include "journal/replica_aliases.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "journal/replica_legacy.hpp"
#include "journal/store_replica_journal.hpp"
#include "platform/json.hpp"

namespace corvanta::store_replica_journal {

namespace {

constexpr std::string_view kMissingRevision = "Missing mutation revision.";
constexpr std::string_view kNoFollowUp = "Cannot apply a create follow-up to this mutation.";

// The record a mutation names: its local identifier for a create, its identifier otherwise.
const Json* record_id(const Json& mutation) {
  // A create and the update or delete that later replaces it in the queue name the record under
  // different members. Reading the right one for each lets them be compared: a sent create with
  // localId "l2" matches a queued delete with id "l2".
  const Json* op = json::member(mutation, "op");
  const bool create = op && op->is_string() && op->get_ref<const std::string&>() == "create";
  return json::member(mutation, create ? "localId" : "id");
}

std::string op_of(const Json& mutation) {
  // A missing or non-text operation becomes the empty string, which equals none of the known
  // operations and so ends in a refusal.
  const Json* op = json::member(mutation, "op");
  return op && op->is_string() ? op->get<std::string>() : std::string();
}

void erase_member(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  // The loop does not stop at the first match, so a repeated key is removed completely. erase()
  // returns the next position, which is why the iterator advances only in the other branch.
  for (auto it = object.begin(); it != object.end();) {
    if (it.key() == key) it = object.erase(it);
    else ++it;
  }
}

void set_member(Json& object, const std::string& key, Json value) {
  // Erasing first makes the new member land at the end instead of in the old one's place;
  // `last_in_order` depends on that.
  erase_member(object, key);
  object[key] = std::move(value);
}

// Whether the last member (the one just set) comes after the one before it.
bool last_in_order(const Json& object) {
  // Looking at the last two keys is enough only when the rest was already sorted. Adding "a" after
  // "l" gives false, adding "m" gives true.
  if (object.size() < 2) return true;
  auto last = std::prev(object.end());
  return std::prev(last).key() < last.key();
}

Json member_or_null(const Json& value, std::string_view key) {
  // An absent member and an explicit null come out alike, so two records that both lack an entity
  // still compare equal.
  const Json* m = json::member(value, key);
  return m ? *m : Json(nullptr);
}

}  // namespace

Result<Reduced> reduce_ack(const Json& queue, const Json& sent, const std::optional<std::string>& created_id,
                           const std::optional<Json>& follow_up, const AliasCheck& check) {
  const Json* sent_id = json::member(sent, "mutationId");
  if (!sent_id || !sent_id->is_string()) return fail("Missing submitted mutation ID.");

  // A queue that is not an array is treated as empty, so the search below ends in the refusal for
  // an unknown mutation.
  Reduced out{.queue = queue.is_array() ? queue : Json::array()};
  std::size_t at = 0;
  for (; at < out.queue.size(); ++at) {
    const Json* id = json::member(out.queue[at], "mutationId");
    if (id && id->is_string() && *id == *sent_id) break;
  }
  if (at == out.queue.size()) return fail("Acknowledgement has no corresponding queued mutation.");
  // A reference into the copied queue: the edits below change the result directly, and it must not
  // be used once the entry has been erased.
  Json& entry = out.queue[at];

  const Json* sent_record = record_id(sent);
  if (!sent_record || !sent_record->is_string()) return fail("Missing submitted record ID.");
  const std::string local = sent_record->get<std::string>();

  const Json* entry_revision = json::member(entry, "revision");
  const auto queued = entry_revision ? whole_number(*entry_revision) : std::nullopt;
  if (!queued) return fail(std::string(kMissingRevision));
  const Json* sent_revision = json::member(sent, "revision");
  const auto submitted = sent_revision ? whole_number(*sent_revision) : std::nullopt;
  if (!submitted) return fail(std::string(kMissingRevision));
  // Equal revisions mean the entry has not changed since it was sent; a higher queued one means a
  // newer edit is waiting. With 3 sent, 3 queued is the same and 5 is newer.
  const bool same = *queued == *submitted;

  if (!json::equal(member_or_null(sent, "entity"), member_or_null(entry, "entity"))) return fail(std::string(kNoMatch));
  const Json* entry_record = record_id(entry);
  if (!entry_record || !entry_record->is_string() || *entry_record != *sent_record) return fail(std::string(kNoMatch));
  // The queue cannot be behind what was submitted from it, so 4 sent against 3 queued is a
  // mismatch.
  if (*queued < *submitted) return fail(std::string(kNoMatch));
  // An equal revision promises equal content, so the whole record is compared, not just its names.
  if (same && !json::equal(sent, entry)) return fail(std::string(kNoMatch));

  bool remove = false;
  if (op_of(sent) == "create") {
    if (!created_id) return fail(std::string(kUnconfirmed));
    // The pair is checked before the entry is touched, and a refusal is returned with the
    // callback's own message.
    TRY(check(local, *created_id));
    const Json* entity = json::member(sent, "entity");
    if (!entity || !entity->is_string()) return fail("Missing entity.");
    // When the cloud kept the local identifier there is nothing to translate, so no link is
    // recorded.
    if (local != *created_id) out.link = Link{entity->get<std::string>(), local, *created_id};
    const std::string queued_op = op_of(entry);
    if (queued_op == "create") {
      // Only an unchanged create without a follow-up is finished. With a follow-up, even an
      // unchanged one is rewritten below, so that the extra change is still sent.
      if (!follow_up && same) {
        remove = true;
      } else {
        if (!follow_up || !follow_up->is_object() || follow_up->empty())
          return fail("A changed create requires a cleaned follow-up update.");
        // The rewrite adds one to the revision; at the largest value that would wrap to 0 and look
        // older than what was sent.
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
        // One above the queued revision, so the update differs from both earlier states: sent at
        // 3, queued at 5, rewritten as 6.
        set_member(entry, "revision", *queued + 1);
        // The members just set were appended at the end, so the entry is put back into canonical
        // order.
        entry = json::canonical(std::move(entry));
      }
    } else if (queued_op == "update" || queued_op == "delete") {
      // A newer update or delete has already replaced the create. It stays queued under the same
      // local identifier, and a follow-up has no create left to be derived from.
      if (follow_up) return fail(std::string(kNoFollowUp));
      remove = same;
    } else {
      return fail(std::string(kNoFollowUp));
    }
    if (!entry.is_object()) return fail("Invalid queue entry.");
    erase_member(entry, "journalSending");
    out.write = true;
  } else {
    const std::string op = op_of(sent);
    // Operations other than create, unknown ones included, arrive here. An update or delete
    // creates no record, so a created identifier or follow-up means the answer belongs to
    // something else.
    if (created_id || follow_up || (op != "update" && op != "delete")) return fail("Unexpected acknowledgement fields.");
    // A newer edit is queued, so this acknowledgement settles nothing: the queue goes back as it
    // was and the caller has nothing to write.
    if (!same) return Reduced{.queue = queue, .link = std::nullopt, .write = false};
    remove = true;
    out.write = true;
  }
  // Erasing comes last because `entry` points into this array.
  if (remove) out.queue.erase(out.queue.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

Status check_alias(const Json& id_map, const std::string& local, const std::string& cloud) {
  if (!confirmed_id(cloud)) return fail(std::string(kUnconfirmed));
  if (!id_map.is_object()) return fail("Missing ID map.");
  for (const auto& [entity, bucket] : id_map.items()) {
    if (!bucket.is_object()) return fail(std::string(kMissingBucket));
    for (const auto& [key, value] : bucket.items()) {
      const bool is_cloud = value.is_string() && value.get_ref<const std::string&>() == cloud;
      // The local identifier's own entry must hold this cloud identifier, and every other entry
      // must not. With {"A":{"l":"c"},"B":{"k":"e"}}, (l, c) passes, (l, d) fails at "l", and (m,
      // e) fails at "k".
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
    // Setting the bucket may move the map's members in memory, so the pointer is fetched again.
    bucket = json::member(id_map, link.entity);
  }
  set_member(*bucket, link.local_id, link.cloud_id);
  // Kept in byte order, so the cache's map stays canonical and is encoded without sorting the
  // whole map again.
  if (!last_in_order(*bucket)) *bucket = json::canonical(std::move(*bucket));
  // The outer map is sorted after the bucket, since sorting it moves the buckets and leaves
  // `bucket` stale.
  if (!last_in_order(id_map)) id_map = json::canonical(std::move(id_map));
}

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

std::uint32_t text_hash(std::string_view text) {
  const std::size_t h = std::hash<std::string_view>{}(text);
  // Folds the upper half into the lower, so the 32 bits kept in a slot depend on the whole hash.
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

Aliases::TextMap::TextMap(const TextMap& other) {
  std::size_t text = 0;
  for (const Entry& entry : other.entries_) text += entry.key_size + entry.value_size;
  reserve(other.entries_.size(), text);
  // Entries are replayed in the order they were added, so a replaced value is overwritten again by
  // its successor. The pointers in `other` lead into its own chunks and cannot be shared.
  for (const Entry& entry : other.entries_) assign(entry.key(), entry.value());
}

Aliases::TextMap& Aliases::TextMap::operator=(const TextMap& other) {
  // The copy is complete before anything is replaced, so a failed allocation leaves this map as it
  // was.
  if (this != &other) *this = TextMap(other);
  return *this;
}

void Aliases::TextMap::reserve(std::size_t entries, std::size_t text_bytes) {
  // The smallest power of two, from 16 up, that leaves the table at most half full: 3000 entries
  // need 6000 slots and get 8192.
  std::size_t capacity = 16;
  while (capacity < 2 * entries) capacity *= 2;
  if (capacity > slots_.size()) {
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    // The stored hash is enough to place an entry in the larger table; no text is read or hashed
    // again.
    for (const Slot slot : old)
      if (slot) place(static_cast<std::uint32_t>(slot) - 1, static_cast<std::uint32_t>(slot >> 32));
  }
  entries_.reserve(entries);
  if (text_bytes > 0 && (chunks_.empty() || text_bytes > chunk_left_)) add_chunk(text_bytes);
}

void Aliases::TextMap::add_chunk(std::size_t bytes) {
  chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  chunk_size_ = chunk_left_ = bytes;
}

// The slot holding `key`, or the free slot where it belongs.
std::size_t Aliases::TextMap::probe(std::string_view key, std::uint32_t hash) const {
  // The mask works only for a power of two, and the walk ends only because a slot is free. The
  // table must not be empty: `find` tests for that and `assign` grows it first.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot slot = slots_[at];
    if (!slot) return at;
    // Comparing the stored hash first avoids reading texts for most slots that hold another key.
    if (static_cast<std::uint32_t>(slot >> 32) == hash &&
        entries_[static_cast<std::uint32_t>(slot) - 1].key() == key)
      return at;
  }
}

void Aliases::TextMap::place(std::size_t entry, std::uint32_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at]) at = (at + 1) & mask;
  // The added one keeps entry 0 with hash 0 from looking like a free slot.
  slots_[at] = (Slot{hash} << 32) | (entry + 1);
}

const char* Aliases::TextMap::keep(std::string_view key, std::string_view value) {
  const std::size_t size = key.size() + value.size();
  // A pair is never split across chunks; one larger than the usual size gets a chunk of its own
  // length.
  if (chunks_.empty() || size > chunk_left_) add_chunk(std::max(size, kChunkBytes));
  char* at = chunks_.back().get() + (chunk_size_ - chunk_left_);
  std::copy(key.begin(), key.end(), at);
  std::copy(value.begin(), value.end(), at + key.size());
  chunk_left_ -= size;
  return at;
}

void Aliases::TextMap::grow() {
  // Replaced entries count too. With 16 slots the ninth entry gives 18 > 16, and asking for room
  // for 16 entries doubles the table to 32.
  if (2 * (entries_.size() + 1) > slots_.size()) reserve(std::max<std::size_t>(entries_.size() + 1, slots_.size()), 0);
}

std::optional<std::string_view> Aliases::TextMap::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const Slot slot = slots_[probe(key, text_hash(key))];
  if (!slot) return std::nullopt;
  return entries_[static_cast<std::uint32_t>(slot) - 1].value();
}

// Must be the function `find` and `assign` use, or pairs indexed with these hashes could not be
// found again.
std::uint32_t Aliases::TextMap::hash_of(std::string_view key) { return text_hash(key); }

bool Aliases::TextMap::add_all(const std::vector<Pair>& pairs, std::size_t text_bytes, bool by_cloud) {
  const std::size_t first = entries_.size();
  reserve(first + pairs.size(), text_bytes);
  // A counting sort of the pairs by the region of the table their slot lies in: each region
  // spans a few cache lines, so the table is filled front to back. The regions are counted in
  // the pass that stores the texts.
  const std::size_t mask = slots_.size() - 1;
  const int slot_bits = std::countr_zero(slots_.size());
  const int region_bits = std::min(slot_bits, 12);
  // 100,000 pairs get 2^18 slots, so the shift is 6 and each of the 4096 regions has 64 slots.
  // With 4096 slots or fewer a region is one slot.
  const int shift = slot_bits - region_bits;
  struct Placed {
    std::uint32_t hash;
    std::uint32_t entry;
  };
  std::vector<std::uint32_t> starts((std::size_t{1} << region_bits) + 1, 0);
  for (const Pair& p : pairs) {
    const std::string_view key = by_cloud ? p.cloud : p.local;
    const std::string_view value = by_cloud ? p.local : p.cloud;
    entries_.push_back(Entry{keep(key, value), static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size())});
    ++starts[(((by_cloud ? p.cloud_hash : p.local_hash) & mask) >> shift) + 1];
  }
  // Counts were stored one place up, so the sums give each region's first position: counts 2, 0, 3
  // become starts 0, 2, 2, 5.
  for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
  std::vector<Placed> sorted(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::uint32_t hash = by_cloud ? pairs[k].cloud_hash : pairs[k].local_hash;
    sorted[starts[(hash & mask) >> shift]++] = Placed{hash, static_cast<std::uint32_t>(first + k)};
  }
  for (const Placed& placed : sorted) {
    for (std::size_t at = placed.hash & mask;; at = (at + 1) & mask) {
      const Slot slot = slots_[at];
      if (!slot) {
        slots_[at] = (Slot{placed.hash} << 32) | (placed.entry + 1);
        ++held_;
        break;
      }
      if (static_cast<std::uint32_t>(slot >> 32) != placed.hash) continue;
      const Entry& held = entries_[static_cast<std::uint32_t>(slot) - 1];
      const Entry& mine = entries_[placed.entry];
      if (held.key() != mine.key()) continue;
      // Stops with the table partly filled; `build` then drops the whole index.
      if (held.value() != mine.value()) return false;
      break;  // the same pair again, from another bucket
    }
  }
  return true;
}

void Aliases::TextMap::assign(std::string_view key, std::string_view value) {
  // Growing must come before the slot is looked up, because it can replace the array the reference
  // points into.
  grow();
  const std::uint32_t hash = text_hash(key);
  Slot& slot = slots_[probe(key, hash)];
  const Entry entry{keep(key, value), static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size())};
  entries_.push_back(entry);
  if (!slot) ++held_;
  // The size after the push is the new entry's number plus one, just what a slot stores.
  slot = (Slot{hash} << 32) | entries_.size();
}

Result<Aliases> Aliases::build(const Json& id_map) {
  if (!id_map.is_object()) return fail(std::string(kInvalidMap));
  std::optional<Json> storage;
  // The pairs below are views into this map, which may live in `storage`; both must last until the
  // tables have copied the texts.
  const Json& map = byte_ordered(id_map, storage);
  std::size_t entries = 0;
  for (const Json& bucket : map)
    if (bucket.is_object()) entries += bucket.size();
  // Each entry's own rules are checked in name order, up to the first refusal; the pairs before
  // it are then indexed at once. Whether two of them disagree does not depend on the order they
  // are indexed in, and a disagreement before the refusal is the first broken rule.
  std::vector<TextMap::Pair> pairs;
  pairs.reserve(entries);
  std::size_t text = 0;
  std::string_view refusal;
  for (const auto& [entity, bucket] : map.get_ref<const Json::object_t&>()) {
    if (!bucket.is_object()) {
      refusal = kInvalidBucket;
      break;
    }
    for (const auto& [local, cloud] : bucket.get_ref<const Json::object_t&>()) {
      // An empty cloud identifier is reported as invalid, not as unconfirmed, so this test has to
      // come first.
      if (!cloud.is_string() || cloud.get_ref<const std::string&>().empty()) refusal = kInvalidRemote;
      else if (local.empty() || !confirmed_id(cloud.get_ref<const std::string&>())) refusal = kUnconfirmed;
      if (!refusal.empty()) break;
      const std::string& cloud_text = cloud.get_ref<const std::string&>();
      pairs.push_back({local, cloud_text, TextMap::hash_of(local), TextMap::hash_of(cloud_text)});
      text += local.size() + cloud_text.size();
    }
    if (!refusal.empty()) break;
  }
  Aliases out;
  // The first table finds one local identifier with two cloud ones, the second finds one cloud
  // identifier with two local ones. Both run before the refusal is reported, because their pairs
  // precede it in name order.
  if (!out.local_to_cloud_.add_all(pairs, text, false) || !out.cloud_to_local_.add_all(pairs, text, true))
    return fail(std::string(kAmbiguous));
  if (!refusal.empty()) return fail(std::string(refusal));
  return out;
}

Status Aliases::check(const std::string& local, const std::string& cloud) const {
  if (local.empty() || !confirmed_id(cloud)) return fail(std::string(kUnconfirmed));
  // A pair that is already held passes; only a different partner on either side is a conflict.
  if (auto held = local_to_cloud_.find(local); held && *held != cloud) return fail(std::string(kAmbiguous));
  if (auto held = cloud_to_local_.find(cloud); held && *held != local) return fail(std::string(kAmbiguous));
  return ok();
}

void Aliases::insert(const std::string& local, const std::string& cloud) {
  local_to_cloud_.assign(local, cloud);
  cloud_to_local_.assign(cloud, local);
}

}  // namespace corvanta::store_replica_journal
