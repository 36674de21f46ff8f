#include "journal/store_replica_journal.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_replica_journal {

namespace {

// The identifier map grows with every record ever confirmed; the bound only keeps a link to a
// device or an endless file from exhausting memory.
constexpr std::size_t kJournalLimit = std::size_t{1} << 30;

constexpr std::string_view kHead = "{\"version\":1,\"payload\":";
constexpr std::string_view kHashHead = ",\"sha256\":\"";
constexpr std::string_view kTail = "\"}";

const Json* string_member(const Json& value, std::string_view key) {
  const Json* m = json::member(value, key);
  return m && m->is_string() && !m->get_ref<const std::string&>().empty() ? m : nullptr;
}

// A value read from outside in canonical form; one already in byte order (every file this
// program wrote) is kept as it is rather than rebuilt.
Json ordered(Json value) {
  if (in_byte_order(value)) return value;
  return json::canonical(std::move(value));
}

// The declared member `key` of a record the reader accepted, to move from; the reader's own
// message when it is absent. Declared members are unique, so the last-wins lookup finds it.
Result<Json*> take(Json& record, const json::RecordReader& reader, std::string_view key) {
  if (!reader.has(key)) return fail(reader.required<Json>(key).error());
  return json::member(record, key);
}

// Reads the payload by moving its queue and map out of the parsed envelope.
Result<ReplicaImage> read_payload(Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ReplicaImage"));
  auto reader = TRY(json::RecordReader::open(value, "ReplicaImage", {"revision", "queue", "id_map"}));
  ReplicaImage image;
  image.revision = TRY(reader.required<std::uint64_t>("revision"));
  Json* queue = TRY(take(value, reader, "queue"));
  if (!queue->is_array()) return fail(json::invalid_type(*queue, "a sequence"));
  Json* map = TRY(take(value, reader, "id_map"));
  image.queue = ordered(std::move(*queue));
  image.id_map = ordered(std::move(*map));
  return image;
}

// The payload's bytes from the canonical bytes of its parts, written straight into `out`.
void append_payload(std::string& out, std::uint64_t revision, std::string_view queue_bytes,
                    std::string_view id_map_bytes) {
  out += "{\"revision\":";
  out += std::to_string(revision);
  out += ",\"queue\":";
  out += queue_bytes;
  out += ",\"id_map\":";
  out += id_map_bytes;
  out += '}';
}

std::uint64_t file_length(std::size_t payload_bytes) {
  return kHead.size() + payload_bytes + kHashHead.size() + 64 + kTail.size();
}

// The digest of the payload built from its parts, fed part after part so the payload is never
// assembled; and the payload's length.
std::pair<std::string, std::size_t> payload_digest(std::uint64_t revision, std::string_view queue_bytes,
                                                   std::string_view id_map_bytes) {
  std::string head;
  append_payload(head, revision, queue_bytes, "");
  head.pop_back();  // the closing brace, written after the map
  hash::Sha256 sha;
  sha.update(head);
  sha.update(id_map_bytes);
  sha.update("}");
  return {sha.hex(), head.size() + id_map_bytes.size() + 1};
}

}  // namespace

bool operator==(const ReplicaImage& a, const ReplicaImage& b) {
  return a.revision == b.revision && json::equal(a.queue, b.queue) && json::equal(a.id_map, b.id_map);
}

std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool in_byte_order(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (!in_byte_order(element)) return false;
    return true;
  }
  if (!value.is_object()) return true;
  const std::string* previous = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (previous && !(*previous < it.key())) return false;
    if (!in_byte_order(it.value())) return false;
    previous = &it.key();
  }
  return true;
}

const Json& byte_ordered(const Json& value, std::optional<Json>& storage) {
  if (in_byte_order(value)) return value;
  storage = json::canonical(value);
  return *storage;
}

const Json* ordered_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& member, std::string_view k) { return member.first < k; });
  return it != members.end() && it->first == key ? &it->second : nullptr;
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same_value(a[k], b[k])) return false;
    return true;
  }
  if (!a.is_object() || !b.is_object()) return json::equal(a, b);
  // ordered_map's operator[] takes a key; its storage is a vector of members.
  const auto* x = a.get_ref<const Json::object_t&>().data();
  const auto* y = b.get_ref<const Json::object_t&>().data();
  const std::size_t size = a.size();
  if (b.size() != size) return json::equal(a, b);
  // With the same unique names in the same order, the objects are equal exactly when their
  // values are; anything else is left to the general comparison.
  for (std::size_t k = 0; k < size; ++k) {
    if (x[k].first != y[k].first || (k > 0 && !(x[k - 1].first < x[k].first))) return json::equal(a, b);
  }
  for (std::size_t k = 0; k < size; ++k)
    if (!same_value(x[k].second, y[k].second)) return false;
  return true;
}

std::string canonical_bytes(const Json& value) {
  return in_byte_order(value) ? json::compact(value) : json::compact(json::canonical(value));
}

std::string encode_parts(std::uint64_t revision, const Json& queue, std::string_view id_map_bytes) {
  const std::string queue_bytes = canonical_bytes(queue);
  std::string out;
  out.reserve(kHead.size() + 64 + queue_bytes.size() + id_map_bytes.size() + kHashHead.size() + 64 + kTail.size());
  out += kHead;
  append_payload(out, revision, queue_bytes, id_map_bytes);
  // Hashed where it lies, so the large map is copied once, into the file's bytes.
  const std::string hash = hash::sha256_hex(std::string_view(out).substr(kHead.size()));
  out += kHashHead;
  out += hash;
  out += kTail;
  return out;
}

std::string encode_payload(const ReplicaImage& image) {
  return "{\"revision\":" + std::to_string(image.revision) + ",\"queue\":" + canonical_bytes(image.queue) +
         ",\"id_map\":" + canonical_bytes(image.id_map) + "}";
}

Result<std::string> digest(const ReplicaImage& image) { return hash::sha256_hex(encode_payload(image)); }

Result<std::string> encode_cached(const ReplicaImage& image, std::string_view id_map_bytes) {
  return encode_parts(image.revision, image.queue, id_map_bytes);
}

Status validate_queue(const Json& queue) {
  if (!queue.is_array()) return fail(std::string(kMalformedMutation));
  std::unordered_set<std::string_view> seen;  // views into the queue, which outlives the check
  seen.reserve(queue.size());
  for (const Json& entry : queue) {
    const Json* id = string_member(entry, "mutationId");
    if (!id) return fail(std::string(kNoIdentity));
    const Json* revision = json::member(entry, "revision");
    const auto number = revision ? whole_number(*revision) : std::nullopt;
    if (!number || *number > kMaxMutationRevision) return fail(std::string(kBadRevision));
    if (!seen.insert(id->get_ref<const std::string&>()).second) return fail(std::string(kDuplicateIdentity));
    const Json* op = json::member(entry, "op");
    if (!op || !op->is_string()) return fail(std::string(kMalformedMutation));
    const std::string& kind = op->get_ref<const std::string&>();
    if (kind != "create" && kind != "update" && kind != "delete") return fail(std::string(kMalformedMutation));
    if (!string_member(entry, "entity")) return fail(std::string(kMalformedMutation));
    if (!string_member(entry, kind == "create" ? "localId" : "id")) return fail(std::string(kMalformedMutation));
  }
  return ok();
}

Status validate(const ReplicaImage& image) {
  TRY(validate_queue(image.queue));
  // Canonical order, so the first broken member in ascending name order decides the message.
  std::optional<Json> storage;
  const Json& map = byte_ordered(image.id_map, storage);
  if (!map.is_object()) return fail(std::string(kMalformedMap));
  for (const auto& [entity, bucket] : map.items()) {
    if (!bucket.is_object()) return fail(std::string(kMalformedBucket));
    for (const auto& [local, cloud] : bucket.items()) {
      if (local.empty() || !cloud.is_string() || cloud.get_ref<const std::string&>().empty())
        return fail(std::string(kMalformedMapping));
    }
  }
  return ok();
}

Status persist(const std::string& path, const ReplicaImage& image) {
  TRY(validate(image));
  const std::string bytes = TRY(encode_cached(image, canonical_bytes(image.id_map)));
  return store_files::install(path, bytes);
}

Result<std::optional<Verified>> read_verified(const std::string& path) {
  auto bytes = TRY(fs::read_kept_if_exists(path, {.max_bytes = kJournalLimit}));
  if (!bytes) return std::optional<Verified>();
  Json envelope = TRY(json::parse(*bytes));
  bytes.reset();
  if (!envelope.is_object()) return fail(json::invalid_type(envelope, "struct Envelope"));
  auto reader = TRY(json::RecordReader::open(envelope, "Envelope", {"version", "payload", "sha256"}));
  const std::uint32_t version = TRY(reader.required<std::uint32_t>("version"));
  ReplicaImage image = TRY(read_payload(*TRY(take(envelope, reader, "payload"))));
  const std::string sha = TRY(reader.required<std::string>("sha256"));
  if (version != 1) return fail(std::string(kVerificationFailed));
  // The canonical re-encoding is hashed once, and its map's bytes are what a cache keeps.
  const std::string queue_bytes = json::compact(image.queue);
  std::string map_bytes = json::compact(image.id_map);
  const auto [hash, payload_bytes] = payload_digest(image.revision, queue_bytes, map_bytes);
  if (hash != sha) return fail(std::string(kVerificationFailed));
  TRY(validate(image));
  return std::optional<Verified>(
      Verified{.image = std::move(image), .id_map_bytes = std::move(map_bytes), .file_bytes = file_length(payload_bytes)});
}

Result<std::optional<ReplicaImage>> read(const std::string& path) {
  auto got = TRY(read_verified(path));
  if (!got) return std::optional<ReplicaImage>();
  return std::optional<ReplicaImage>(std::move(got->image));
}

Result<Verified> snapshot_verified(const std::string& path) {
  fs::FileLock lock = TRY(store_files::lock(path));
  auto got = TRY(read_verified(path));
  if (!got) return fail(std::string(kNotMigrated));
  return std::move(*got);
}

Result<ReplicaImage> snapshot(const std::string& path) {
  Verified got = TRY(snapshot_verified(path));
  return std::move(got.image);
}

Verified verified(ReplicaImage image) {
  std::string map_bytes = canonical_bytes(image.id_map);
  std::string payload;
  append_payload(payload, image.revision, canonical_bytes(image.queue), map_bytes);
  return Verified{.image = std::move(image), .id_map_bytes = std::move(map_bytes), .file_bytes = file_length(payload.size())};
}

}  // namespace corvanta::store_replica_journal
