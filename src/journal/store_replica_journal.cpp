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

Result<ReplicaImage> read_payload(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ReplicaImage"));
  auto reader = TRY(json::RecordReader::open(value, "ReplicaImage", {"revision", "queue", "id_map"}));
  ReplicaImage image;
  image.revision = TRY(reader.required<std::uint64_t>("revision"));
  image.queue = json::canonical(Json(TRY(reader.required<std::vector<Json>>("queue"))));
  image.id_map = json::canonical(TRY(reader.required<Json>("id_map")));
  return image;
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

std::string canonical_bytes(const Json& value) {
  return in_byte_order(value) ? json::compact(value) : json::compact(json::canonical(value));
}

std::string encode_parts(std::uint64_t revision, const Json& queue, std::string_view id_map_bytes) {
  const std::string queue_bytes = canonical_bytes(queue);
  std::string payload;
  payload.reserve(40 + queue_bytes.size() + id_map_bytes.size());
  payload += "{\"revision\":";
  payload += std::to_string(revision);
  payload += ",\"queue\":";
  payload += queue_bytes;
  payload += ",\"id_map\":";
  payload += id_map_bytes;
  payload += '}';
  const std::string hash = hash::sha256_hex(payload);
  std::string out;
  out.reserve(kHead.size() + payload.size() + kHashHead.size() + hash.size() + kTail.size());
  out += kHead;
  out += payload;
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
  std::unordered_set<std::string> seen;
  seen.reserve(queue.size());
  for (const Json& entry : queue) {
    const Json* id = string_member(entry, "mutationId");
    if (!id) return fail(std::string(kNoIdentity));
    const Json* revision = json::member(entry, "revision");
    const auto number = revision ? whole_number(*revision) : std::nullopt;
    if (!number || *number > kMaxMutationRevision) return fail(std::string(kBadRevision));
    if (!seen.insert(id->get<std::string>()).second) return fail(std::string(kDuplicateIdentity));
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

Result<std::optional<ReplicaImage>> read(const std::string& path) {
  auto bytes = TRY(fs::read_kept_if_exists(path, {.max_bytes = kJournalLimit}));
  if (!bytes) return std::optional<ReplicaImage>();
  const Json envelope = TRY(json::parse(*bytes));
  if (!envelope.is_object()) return fail(json::invalid_type(envelope, "struct Envelope"));
  auto reader = TRY(json::RecordReader::open(envelope, "Envelope", {"version", "payload", "sha256"}));
  const std::uint32_t version = TRY(reader.required<std::uint32_t>("version"));
  ReplicaImage image = TRY(read_payload(TRY(reader.required<Json>("payload"))));
  const std::string sha = TRY(reader.required<std::string>("sha256"));
  if (version != 1) return fail(std::string(kVerificationFailed));
  if (TRY(digest(image)) != sha) return fail(std::string(kVerificationFailed));
  TRY(validate(image));
  return std::optional<ReplicaImage>(std::move(image));
}

Result<ReplicaImage> snapshot(const std::string& path) {
  fs::FileLock lock = TRY(store_files::lock(path));
  auto image = TRY(read(path));
  if (!image) return fail(std::string(kNotMigrated));
  return std::move(*image);
}

}  // namespace corvanta::store_replica_journal
