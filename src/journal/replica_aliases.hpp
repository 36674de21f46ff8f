#pragma once
// What an acknowledgement does to the retry queue, and the rules that keep the identifier map
// one-to-one and limited to confirmed cloud identifiers.
//
// The map only grows: a local identifier, once mapped, keeps its cloud identifier; a cloud
// identifier belongs to one local identifier across every entity bucket. The journal cache keeps
// `Aliases`, an index of the whole map, so each new pair is checked with two hash lookups;
// `check_alias` walks a whole map and serves the file form of the journal.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::store_replica_journal {

inline constexpr std::string_view kUnconfirmed = "Cloud create lacks a confirmed ID.";
inline constexpr std::string_view kAmbiguous = "Ambiguous cloud confirmation. Keep the pending save for review.";
inline constexpr std::string_view kNoMatch = "Acknowledgement does not match the queued record.";
inline constexpr std::string_view kInvalidMap = "Invalid ID map.";
inline constexpr std::string_view kInvalidBucket = "Invalid ID bucket.";
inline constexpr std::string_view kInvalidRemote = "Invalid remote ID.";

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
  std::unordered_map<std::string, std::string> local_to_cloud_;
  std::unordered_map<std::string, std::string> cloud_to_local_;
};

}  // namespace corvanta::store_replica_journal
