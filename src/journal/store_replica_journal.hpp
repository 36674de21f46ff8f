#pragma once
// The cloud retry journal file: `replica-v1/retry.json` in the partitioned store folder.
//
// The web application hands the native side its queue of cloud mutations that the cloud has not
// confirmed yet and its map of local to cloud record identifiers; this file keeps them across
// crashes and restarts. Its bytes, exactly, with nothing before or after:
//   {"version":1,"payload":P,"sha256":"H"}
// where P = {"revision":<decimal>,"queue":<queue>,"id_map":<map>} with the queue and the map in
// the canonical compact form (no white space, object members in ascending byte order, only the
// mandatory escapes), and H is the SHA-256 of exactly the bytes of P in lower-case hex. A reader
// accepts any member order and white space, but checks H against the canonical re-encoding of
// what it parsed, so a hand edit that changes any value is refused.
//
// Every write is one durable install (staged copy, flush, read back, rename, folder flush), so a
// reader sees the old or the new journal, never a mix. The journal's file lock is the store's
// per-file lock of `retry.json` (`replica-v1/.locks/retry.json`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::store_replica_journal {

inline constexpr std::string_view kJournalFolder = "replica-v1";
inline constexpr std::string_view kJournalFile = "retry.json";

inline constexpr std::string_view kVerificationFailed = "Cloud retry journal verification failed.";
inline constexpr std::string_view kNotMigrated = "Cloud retry journal is not migrated.";
inline constexpr std::string_view kNoIdentity = "Retry mutation has no identity.";
inline constexpr std::string_view kBadRevision = "Invalid cloud mutation revision.";
inline constexpr std::string_view kDuplicateIdentity = "Duplicate retry mutation identity.";
inline constexpr std::string_view kMalformedMutation = "Retry mutation is malformed.";
inline constexpr std::string_view kMalformedMap = "Retry ID map is malformed.";
inline constexpr std::string_view kMalformedBucket = "Retry ID map bucket is malformed.";
inline constexpr std::string_view kMalformedMapping = "Retry ID mapping is malformed.";

// The largest mutation revision the web application can hold exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxMutationRevision = (std::uint64_t{1} << 53) - 1;

// The journal's content. Values read from outside are held with repeated keys collapsed (the
// last one winning), as every lookup reads them; encoding always puts members in byte order.
struct ReplicaImage {
  std::uint64_t revision = 0;
  Json queue = Json::array();
  Json id_map = Json::object();

  // Revision, queue and map equal; JSON values compare by kind and content, member order aside.
  friend bool operator==(const ReplicaImage& a, const ReplicaImage& b);
};

// The canonical compact bytes of any value (the form the payload and the digest use).
std::string canonical_bytes(const Json& value);

// Whether every object inside `value` holds its members in strictly ascending byte order (so no
// key twice): such a value is already canonical, and a large identifier map read from the file
// or kept in the cache need not be copied and sorted again.
bool in_byte_order(const Json& value);
// `value` itself when it is in byte order, else its canonical form, kept in `storage`.
const Json& byte_ordered(const Json& value, std::optional<Json>& storage);
// The member `key` of an object in byte order, found by halving; null when absent or when
// `object` is not an object.
const Json* ordered_member(const Json& object, std::string_view key);

// json::equal, comparing objects whose members come in the same strictly ascending order
// member by member, without building sorted views (a large map sent back unchanged); the buckets
// of a large map are compared on a few threads at once.
bool same_value(const Json& a, const Json& b);

// The bytes of the payload P.
std::string encode_payload(const ReplicaImage& image);

// The SHA-256 of the canonical payload, 64 lower-case hex digits.
Result<std::string> digest(const ReplicaImage& image);

// The whole file, built from the revision, the freshly encoded queue and `id_map_bytes`, the
// already encoded map (which must be canonical_bytes of the image's own map). Lets a caller that
// keeps a large, unchanged map's bytes skip encoding it again.
Result<std::string> encode_cached(const ReplicaImage& image, std::string_view id_map_bytes);
// The same from parts, for a caller that has not assembled an image.
std::string encode_parts(std::uint64_t revision, const Json& queue, std::string_view id_map_bytes);

// A revision's file as the pieces it is written from, for a writer that stages the payload while
// its digest is still being worked out: body() is every byte before the digest, tail() the
// digest's frame that ends the file. The queue's and the map's bytes stay the caller's and must
// outlive the pieces.
struct FilePieces {
  std::string lead;  // the envelope's head and the payload up to the queue
  std::string_view queue;
  std::string_view id_map;

  std::array<std::string_view, 5> body() const;
  // The SHA-256 of the payload, 64 lower-case hex digits.
  std::string digest() const;
  static std::string tail(std::string_view digest);
  // The length of the whole file.
  std::uint64_t size() const;
};
FilePieces file_pieces(std::uint64_t revision, std::string_view queue_bytes, std::string_view id_map_bytes);

// The first rule the queue breaks, checked entry by entry in the order: identity, revision,
// uniqueness, op, entity, record identifier.
Status validate_queue(const Json& queue);
// validate_queue, then the map's shape (buckets and their members in ascending name order).
Status validate(const ReplicaImage& image);

// Validates and durably installs the image at `path`; nothing is written for a broken image.
// Takes no lock: the caller holds the journal's file lock or the replica gate.
Status persist(const std::string& path, const ReplicaImage& image);

// The verified image; none when nothing is at `path`.
Result<std::optional<ReplicaImage>> read(const std::string& path);

// `read` under the journal's file lock; an absent journal is "Cloud retry journal is not
// migrated.".
Result<ReplicaImage> snapshot(const std::string& path);

// What verifying a journal computes anyway and a cache keeps: the image, the canonical bytes
// of its map (spliced into every later write) and the length of its canonical file.
struct Verified {
  ReplicaImage image;
  std::string id_map_bytes;
  std::uint64_t file_bytes = 0;
};
// `read` and `snapshot` answering the same checks, keeping those bytes.
Result<std::optional<Verified>> read_verified(const std::string& path);
Result<Verified> snapshot_verified(const std::string& path);
// The same for an image already in memory and valid.
Verified verified(ReplicaImage image);

// A whole-number value that is not negative, if `value` is one.
std::optional<std::uint64_t> whole_number(const Json& value);

}  // namespace corvanta::store_replica_journal
