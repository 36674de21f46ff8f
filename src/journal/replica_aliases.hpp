#pragma once
// What an acknowledgement does to the retry queue, and the rules that keep the identifier map
// one-to-one and limited to confirmed cloud identifiers.
//
// The map only grows: a local identifier, once mapped, keeps its cloud identifier; a cloud
// identifier belongs to one local identifier across every entity bucket. The journal cache keeps
// `Aliases`, an index of the whole map, so each new pair is checked with two hash lookups;
// `check_alias` walks a whole map and serves the file form of the journal.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::store_replica_journal {

inline constexpr std::string_view kUnconfirmed = "Cloud create lacks a confirmed ID.";
inline constexpr std::string_view kAmbiguous = "Ambiguous cloud confirmation. Keep the pending save for review.";
inline constexpr std::string_view kNoMatch = "Acknowledgement does not match the queued record.";
inline constexpr std::string_view kInvalidMap = "Invalid ID map.";
inline constexpr std::string_view kInvalidBucket = "Invalid ID bucket.";
inline constexpr std::string_view kInvalidRemote = "Invalid remote ID.";
inline constexpr std::string_view kMissingBucket = "Missing ID bucket.";

// Answers nothing or why the pair (local, cloud) may not be recorded.
using AliasCheck = std::function<Status(const std::string& local, const std::string& cloud)>;

// An entry an acknowledged create adds to the map.
struct Link {
  std::string entity;
  std::string local_id;
  std::string cloud_id;
  bool operator==(const Link&) const = default;
};

struct Reduced {
  Json queue;                // the queue with the acknowledged entry removed, rewritten or kept
  std::optional<Link> link;  // for a create whose cloud identifier differs from its local one
  bool write = false;        // false only for an update or delete that changed since it was sent
};

// Applies the acknowledgement of `sent` to a copy of `queue`; the first rule broken is the answer.
Result<Reduced> reduce_ack(const Json& queue, const Json& sent, const std::optional<std::string>& created_id,
                           const std::optional<Json>& follow_up, const AliasCheck& check);

// The pair against a whole map: the cloud identifier confirmed, the local one mapped to nothing
// else in any bucket, the cloud one mapped from no other local identifier.
Status check_alias(const Json& id_map, const std::string& local, const std::string& cloud);

// Sets map[entity][local] = cloud, making the bucket when it is absent or null.
void add_link(Json& id_map, const Link& link);

class Aliases {
 public:
  // The index of a whole map, checking every entry against those before it (buckets and entries
  // in ascending name order).
  static Result<Aliases> build(const Json& id_map);
  Status check(const std::string& local, const std::string& cloud) const;
  void insert(const std::string& local, const std::string& cloud);
  std::size_t size() const { return local_to_cloud_.size(); }

 private:
  // A map of text to text built for a whole identifier map at once: every key and value sits in
  // one buffer and the slots are one open-addressed array, so indexing a map of a hundred
  // thousand entries takes two allocations instead of one per entry, and dropping it two frees.
  class TextMap {
   public:
    TextMap() = default;
    // A copy keeps its own texts.
    TextMap(const TextMap& other);
    TextMap& operator=(const TextMap& other);
    TextMap(TextMap&&) noexcept = default;
    TextMap& operator=(TextMap&&) noexcept = default;

    void reserve(std::size_t entries, std::size_t text_bytes);
    // The value held for `key`, if any.
    std::optional<std::string_view> find(std::string_view key) const;
    static std::uint32_t hash_of(std::string_view key);

    // One pair of a map being indexed, with the hashes of both its texts.
    struct Pair {
      std::string_view local, cloud;
      std::uint32_t local_hash = 0, cloud_hash = 0;
    };
    // Adds every pair, keyed by its cloud identifier when `by_cloud` is set, else by its local
    // one; false when one key comes with two different values. The texts are stored in the
    // pairs' order, and the slots are then filled in their own order in the table, so that a
    // large index is written from one end to the other instead of at random (which costs a
    // cache and a page-table miss per pair). Whether two pairs disagree does not depend on the
    // order in which they are added. `text_bytes` is the length of all the pairs' texts.
    bool add_all(const std::vector<Pair>& pairs, std::size_t text_bytes, bool by_cloud);
    // key -> value, replacing what `key` held.
    void assign(std::string_view key, std::string_view value);
    std::size_t size() const { return held_; }

   private:
    // Key and value lie one after the other at `text`. Sizes fit 32 bits because every text
    // comes from a journal or request far below 4 GiB.
    struct Entry {
      const char* text = nullptr;
      std::uint32_t key_size = 0;
      std::uint32_t value_size = 0;
      std::string_view key() const { return {text, key_size}; }
      std::string_view value() const { return {text + key_size, value_size}; }
    };
    // A slot is 0 when free, else the key's hash in its upper half and the entry's number plus
    // one in its lower half: eight bytes, so the table stays small enough to stay in cache.
    using Slot = std::uint64_t;
    std::size_t probe(std::string_view key, std::uint32_t hash) const;
    void place(std::size_t entry, std::uint32_t hash);
    const char* keep(std::string_view key, std::string_view value);
    void add_chunk(std::size_t bytes);
    void grow();

    // Texts are appended to chunks that never move once written; the last one has
    // `chunk_left_` of its `chunk_size_` bytes free.
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t chunk_size_ = 0;
    std::size_t chunk_left_ = 0;
    // In the order added; an entry replaced by assign(), or repeating a pair add_all() already
    // holds, stays here without a slot.
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t held_ = 0;     // keys with a slot
  };

  TextMap local_to_cloud_;
  TextMap cloud_to_local_;
};

}  // namespace corvanta::store_replica_journal
