#include "journal/store_replica_journal.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "platform/fork_join.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "store/store_files.hpp"

namespace corvanta::store_replica_journal {

namespace {

// The identifier map grows with every record ever confirmed; the bound only keeps a link to a
// device or an endless file from exhausting memory.
constexpr std::size_t kJournalLimit = std::size_t{1} << 30;

// From this many payload bytes on, a write hashes its payload from the parts on a thread of its
// own while the file's bytes are assembled.
constexpr std::size_t kHashAside = std::size_t{256} << 10;

constexpr std::string_view kHead = "{\"version\":1,\"payload\":";
constexpr std::string_view kRevisionHead = "{\"revision\":";
constexpr std::string_view kQueueHead = ",\"queue\":";
constexpr std::string_view kMapHead = ",\"id_map\":";
constexpr std::string_view kPayloadEnd = "}";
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
  out += kRevisionHead;
  out += std::to_string(revision);
  out += kQueueHead;
  out += queue_bytes;
  out += kMapHead;
  out += id_map_bytes;
  out += kPayloadEnd;
}

// What follows the payload: the digest's frame.
constexpr std::size_t kAfterPayload = kHashHead.size() + 64 + kTail.size();

std::uint64_t file_length(std::size_t payload_bytes) { return kHead.size() + payload_bytes + kAfterPayload; }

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

namespace {

// How members [begin, end) of two objects of one size compare, names and values.
enum class Members { same, differ, irregular };

// With the same unique names in the same order, objects are equal exactly when their values
// are; `irregular` (names that differ, repeat or come out of order) leaves the objects to the
// general comparison. Once a value differs, only the names are still checked.
using Member = Json::object_t::value_type;  // ordered_map keeps its members in a vector
Members compare_members(const Member* x, const Member* y, std::size_t begin, std::size_t end);

bool same_in_order(const Json& a, const Json& b) {
  // The leaves of an identifier map, compared without the general comparison's number checks.
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same_in_order(a[k], b[k])) return false;
    return true;
  }
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return json::equal(a, b);
  const Members got = compare_members(a.get_ref<const Json::object_t&>().data(),
                                      b.get_ref<const Json::object_t&>().data(), 0, a.size());
  return got == Members::irregular ? json::equal(a, b) : got == Members::same;
}

Members compare_members(const Member* x, const Member* y, std::size_t begin, std::size_t end) {
  bool same = true;
  for (std::size_t k = begin; k < end; ++k) {
    if (x[k].first != y[k].first || (k > 0 && !(x[k - 1].first < x[k].first))) return Members::irregular;
    if (same && !same_in_order(x[k].second, y[k].second)) same = false;
  }
  return same ? Members::same : Members::differ;
}

// An identifier map's buckets are compared a run of members at a time, a few runs at once.
constexpr std::size_t kMembersPerShare = std::size_t{1} << 14;
constexpr std::size_t kMostShares = 4;

// One run: members [begin, end) of bucket `bucket`, or the whole bucket when the two are not
// objects of one size.
struct Run {
  std::size_t bucket, begin, end;
  bool whole;
  Members got = Members::same;
};

// same_in_order for two objects of objects with the same names in order, the buckets' members
// cut into runs of about equal length that a few threads compare at once.
bool same_buckets_at_once(const Member* x, const Member* y, std::size_t buckets, std::size_t members) {
  const std::size_t shares = std::min(kMostShares, members / kMembersPerShare);
  const std::size_t run_length = members / (shares * 4) + 1;
  std::vector<Run> runs;
  for (std::size_t k = 0; k < buckets; ++k) {
    const Json& a = x[k].second;
    const Json& b = y[k].second;
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) {
      runs.push_back({k, 0, 0, true});
      continue;
    }
    for (std::size_t at = 0; at < a.size(); at += run_length) runs.push_back({k, at, std::min(a.size(), at + run_length), false});
  }
  fork_join::each_at_once(shares, [&](std::size_t share) {
    for (std::size_t r = runs.size() * share / shares; r < runs.size() * (share + 1) / shares; ++r) {
      Run& run = runs[r];
      if (run.whole) {
        run.got = same_in_order(x[run.bucket].second, y[run.bucket].second) ? Members::same : Members::differ;
      } else {
        run.got = compare_members(x[run.bucket].second.get_ref<const Json::object_t&>().data(),
                                  y[run.bucket].second.get_ref<const Json::object_t&>().data(), run.begin, run.end);
      }
    }
  });
  // A bucket is irregular when any of its runs is, and then goes to the general comparison.
  bool same = true;
  for (std::size_t r = 0; r < runs.size();) {
    const std::size_t bucket = runs[r].bucket;
    bool irregular = false, differ = false;
    for (; r < runs.size() && runs[r].bucket == bucket; ++r) {
      irregular = irregular || runs[r].got == Members::irregular;
      differ = differ || runs[r].got == Members::differ;
    }
    if (irregular ? !json::equal(x[bucket].second, y[bucket].second) : differ) same = false;
  }
  return same;
}

}  // namespace

bool same_value(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return same_in_order(a, b);
  const Member* x = a.get_ref<const Json::object_t&>().data();
  const Member* y = b.get_ref<const Json::object_t&>().data();
  std::size_t members = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (x[k].first != y[k].first || (k > 0 && !(x[k - 1].first < x[k].first))) return json::equal(a, b);
    if (x[k].second.is_object()) members += x[k].second.size();
  }
  if (members < 2 * kMembersPerShare) return same_in_order(a, b);
  return same_buckets_at_once(x, y, a.size(), members);
}

namespace {

// A long array (a queue of many mutations) is encoded a range of elements at a time, a few
// ranges at once, and the ranges joined.
constexpr std::size_t kElementsPerShare = 1024;

void append_canonical(std::string& out, const Json& value) {
  if (in_byte_order(value)) json::append_compact(out, value);
  else json::append_compact(out, json::canonical(value));
}

std::string canonical_array_at_once(const Json::array_t& elements) {
  const std::size_t shares = std::min(kMostShares, elements.size() / kElementsPerShare);
  std::vector<std::string> ranges(shares);
  fork_join::each_at_once(shares, [&](std::size_t share) {
    const std::size_t end = elements.size() * (share + 1) / shares;
    for (std::size_t k = elements.size() * share / shares; k < end; ++k) {
      if (!ranges[share].empty()) ranges[share] += ',';
      append_canonical(ranges[share], elements[k]);
    }
  });
  std::size_t size = 2 + shares;
  for (const std::string& range : ranges) size += range.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t k = 0; k < shares; ++k) {
    if (k > 0) out += ',';
    out += ranges[k];
  }
  out += ']';
  return out;
}

}  // namespace

std::string canonical_bytes(const Json& value) {
  if (value.is_array() && value.size() >= 2 * kElementsPerShare)
    return canonical_array_at_once(value.get_ref<const Json::array_t&>());
  return in_byte_order(value) ? json::compact(value) : json::compact(json::canonical(value));
}

FilePieces file_pieces(std::uint64_t revision, std::string_view queue_bytes, std::string_view id_map_bytes) {
  FilePieces out{.lead = std::string(kHead), .queue = queue_bytes, .id_map = id_map_bytes};
  out.lead += kRevisionHead;
  out.lead += std::to_string(revision);
  out.lead += kQueueHead;
  return out;
}

std::array<std::string_view, 5> FilePieces::body() const { return {lead, queue, kMapHead, id_map, kPayloadEnd}; }

// The payload is everything in the body after the envelope's head.
std::string FilePieces::digest() const {
  hash::Sha256 sha;
  sha.update(std::string_view(lead).substr(kHead.size()));
  const auto pieces = body();
  for (std::size_t k = 1; k < pieces.size(); ++k) sha.update(pieces[k]);
  return sha.hex();
}

std::string FilePieces::tail(std::string_view digest) {
  std::string out(kHashHead);
  out += digest;
  out += kTail;
  return out;
}

std::uint64_t FilePieces::size() const {
  std::uint64_t out = kAfterPayload;
  for (std::string_view piece : body()) out += piece.size();
  return out;
}

std::string encode_parts(std::uint64_t revision, const Json& queue, std::string_view id_map_bytes) {
  const std::string queue_bytes = canonical_bytes(queue);
  const FilePieces pieces = file_pieces(revision, queue_bytes, id_map_bytes);
  std::string out;
  std::string digest;
  auto assemble = [&] {
    out.reserve(pieces.size());
    for (std::string_view piece : pieces.body()) out += piece;
  };
  if (queue_bytes.size() + id_map_bytes.size() < kHashAside) {
    assemble();
    digest = hash::sha256_hex(std::string_view(out).substr(kHead.size()));
  } else {
    // The hash is the long step; the copy into the file's bytes (fresh pages) is done beside it.
    fork_join::each_at_once(2, [&](std::size_t share) {
      if (share == 0) assemble();
      else digest = pieces.digest();
    });
  }
  out += FilePieces::tail(digest);
  return out;
}

std::string encode_payload(const ReplicaImage& image) {
  std::string out;
  append_payload(out, image.revision, canonical_bytes(image.queue), canonical_bytes(image.id_map));
  return out;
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

namespace {

// The map's shape, for a map in byte order: the first broken member in ascending name order
// decides the message.
Status validate_ordered_map(const Json& map) {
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

}  // namespace

Status validate(const ReplicaImage& image) {
  TRY(validate_queue(image.queue));
  std::optional<Json> storage;
  return validate_ordered_map(byte_ordered(image.id_map, storage));
}

Status persist(const std::string& path, const ReplicaImage& image) {
  TRY(validate(image));
  const std::string bytes = TRY(encode_cached(image, canonical_bytes(image.id_map)));
  return store_files::install(path, bytes);
}

namespace {

// The parts of a journal laid out exactly as this program writes it.
struct Framed {
  std::uint64_t revision = 0;
  std::string_view payload, queue, id_map, sha256;
};

// Consumes `literal` at the front of `rest`.
bool expect(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// Consumes one value at the front of `rest` that is already in canonical compact form, at the
// payload's nesting level.
std::optional<std::string_view> canonical_part(std::string_view& rest) {
  const auto length = json_scan::canonical_value(rest, 2);
  if (!length) return std::nullopt;
  const std::string_view part = rest.substr(0, *length);
  rest.remove_prefix(*length);
  return part;
}

// The file's parts when its bytes are exactly the writer's frame around a payload whose queue
// and map are canonical: then the canonical re-encoding of what the file holds is its own
// payload, byte for byte, and the payload can be hashed as it lies. Anything else (another
// layout, white space, members out of order, a repeated key, a non-canonical spelling) is left
// to the general reader, which judges every file.
std::optional<Framed> framed(std::string_view bytes) {
  Framed out;
  std::string_view rest = bytes;
  if (!expect(rest, kHead)) return std::nullopt;
  const std::string_view payload_start = rest;
  if (!expect(rest, "{\"revision\":")) return std::nullopt;
  // Plain decimal as the writer spells it: no sign, no leading zero, within 64 bits.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.revision);
  const std::size_t digits = static_cast<std::size_t>(end - rest.data());
  if (ec != std::errc() || digits == 0 || (rest[0] == '0' && digits > 1)) return std::nullopt;
  rest.remove_prefix(digits);
  if (!expect(rest, ",\"queue\":") || !rest.starts_with('[')) return std::nullopt;
  const auto queue = canonical_part(rest);
  if (!queue || !expect(rest, ",\"id_map\":")) return std::nullopt;
  const auto id_map = canonical_part(rest);
  if (!id_map || !expect(rest, "}")) return std::nullopt;
  out.payload = payload_start.substr(0, payload_start.size() - rest.size());
  if (!expect(rest, kHashHead) || rest.size() != 64 + kTail.size() || !rest.ends_with(kTail)) return std::nullopt;
  out.queue = *queue;
  out.id_map = *id_map;
  out.sha256 = rest.substr(0, 64);
  return out;
}

// The verified journal of a framed file whose digest matches, read without re-encoding it:
// its queue and map parse to values already in byte order, and the map's bytes are kept as they
// stand. None when the digest differs or a part does not parse, which the general reader then
// words.
Result<std::optional<Verified>> read_framed(const Framed& file) {
  if (hash::sha256_hex(file.payload) != file.sha256) return std::optional<Verified>();
  auto queue = json::parse(file.queue);
  auto map = json::parse(file.id_map);
  if (!queue || !map) return std::optional<Verified>();
  TRY(validate_queue(*queue));
  TRY(validate_ordered_map(*map));
  return std::optional<Verified>(Verified{.image = {.revision = file.revision, .queue = std::move(*queue), .id_map = std::move(*map)},
                                          .id_map_bytes = std::string(file.id_map),
                                          .file_bytes = file_length(file.payload.size())});
}

}  // namespace

Result<std::optional<Verified>> read_verified(const std::string& path) {
  auto bytes = TRY(fs::read_kept_if_exists(path, {.max_bytes = kJournalLimit}));
  if (!bytes) return std::optional<Verified>();
  if (const auto file = framed(*bytes)) {
    if (auto got = TRY(read_framed(*file))) return got;
  }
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
  // Fed piece after piece, so the payload is never assembled.
  const FilePieces pieces = file_pieces(image.revision, queue_bytes, map_bytes);
  if (pieces.digest() != sha) return fail(std::string(kVerificationFailed));
  TRY(validate(image));
  const std::uint64_t file_bytes = pieces.size();
  return std::optional<Verified>(
      Verified{.image = std::move(image), .id_map_bytes = std::move(map_bytes), .file_bytes = file_bytes});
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
