#pragma once
// Names and formats of the partitioned layout (the `local-first-v2` root R).
//
// A show-scoped entity E is a manifest plus one generation file per part:
//   R/index/E.json              the manifest, replaced only through the durable install
//   R/index/E.json.bak, .bak.1  the manifests of the last two checkpoints
//   R/index/.locks/E.json       the manifest's advisory lock
//   R/global/E.<G>.json         E's global part at generation G
//   R/shows/s-<hex>/E.<G>.json  E's part for one show (the folder is show_folder of the id)
// G is a fresh lower-case hyphenated v4 UUID for every part file written; a generation file is
// created once, flushed with its folder, and never changed, so a reader that finds a manifest
// finds every file it names intact. Single-file global entities share R/global as `E.json`;
// the generation in the middle keeps the two kinds apart.
//
// The manifest file is a compact JSON array of exactly one object, members in this order:
//   {"id":"manifest","version":2,"entity":E,"parts":[Part...],"order":[id...]}
// and every Part is {"show_id":null|show,"generation":G,"sha256":<64 hex>,"ids":[id...]}.
// `parts` is in Partition order (global first, then shows by id) and never lists an empty or a
// repeated part; `order` lists every row id of E once, in row order. Readers accept members in
// any order, ignore unknown ones, and read a missing `show_id` as the global part.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "store/store_row.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::store_split_disk {

using store_split_scopes::Partition;
using store_split_scopes::Scope;

// Sentences the partitioned layout gives the user from more than one place.
inline constexpr std::string_view kInvalidRowId = "Invalid partition row id.";
inline constexpr std::string_view kDuplicateId = "Duplicate ID across partitions.";
inline constexpr std::string_view kInvalidEntity = "Invalid partition entity.";
inline constexpr std::string_view kInvalidScopedQuery = "Invalid local scoped query.";
inline constexpr std::string_view kChecksumMismatch = "Partition content checksum mismatch.";
inline constexpr std::string_view kIdsDisagree = "Partition IDs disagree with its manifest.";

// The most a manifest (or a backup of one) may hold. A manifest lists every row id twice (in
// `order` and in its part's `ids`), so this leaves room for several hundred thousand rows with
// long ids, while a file put in a manifest's place cannot make a reader take all memory.
inline constexpr std::size_t kManifestLimit = std::size_t{64} << 20;

struct Part {
  std::optional<std::string> show_id;  // none: the entity's global part
  std::string generation;
  std::string sha256;
  std::vector<std::string> ids;  // the part file's row ids, in file order

  friend bool operator==(const Part&, const Part&) = default;
};

struct Manifest {
  std::string id = "manifest";
  std::uint32_t version = 2;
  std::string entity;
  std::vector<Part> parts;
  std::vector<std::string> order;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest of an entity that has never been written: no parts, no order.
Manifest empty_manifest(std::string_view entity);

// R/index/E.json
std::string manifest_file(const std::string& root, std::string_view entity);

// The generation file of `part`, or "Invalid partition manifest path." for an unportable entity,
// an invalid show id, or a generation that is not a UUID in its lower-case hyphenated form.
Result<std::string> file(const std::string& root, std::string_view entity, const Part& part);

Partition part_key(std::string_view entity, const Part& part);
// part_key(entity, part) <=> key, without making the key.
std::strong_ordering compare_key(std::string_view entity, const Part& part, const Partition& key);

// The row's `id` (a non-empty string, unchanged), else "Invalid partition row id.".
Result<std::string> id(const Json& row);

// The row's `id` read from its bytes, with the same rule; the view is into the row, or into
// `spill` for an id the row does not hold as text.
Result<std::string_view> id(const store_row::StoredRow& row, std::deque<std::string>& spill);

// The one-element compact array written to R/index/E.json.
std::string manifest_bytes(const Manifest& manifest);

// The pieces manifest_bytes is made of, for a manifest assembled from bytes already held:
//   head(m) + share, share... + order_head() + ids joined by ',' + tail()
// where a part's share is share_bytes(part) (or share_bytes(part, its ids)).
std::string manifest_head(const Manifest& manifest);
inline constexpr std::string_view kManifestOrderHead = "],\"order\":[";
inline constexpr std::string_view kManifestTail = "]}]";
std::string share_bytes(const Part& part);
std::string share_bytes(const Part& part, const std::vector<std::string_view>& ids);
// A share up to its ids: share_bytes(part) is share_prefix(part) + the ids + "]}".
std::string share_prefix(const Part& part);
// Appends the compact JSON text of the string `s`.
void append_json_string(std::string& out, std::string_view s);

// "Invalid partition manifest record count.", the JSON reader's member errors, or
// "Wrong partition manifest identity.".
Result<Manifest> parse_manifest(const Json& rows, std::string_view entity);

// The manifest in `path` (a regular file of at most kManifestLimit bytes); the empty manifest when
// the file does not exist (and left no traces).
Result<Manifest> read_manifest(const std::string& path, std::string_view entity);

// A manifest's list of ids (a part's `ids` or the `order`) as it is held: the ids of a manifest
// read as a tree, or the text of a list of JSON strings without escapes in the manifest's bytes
// (`"a","b"`), read in place so that a load holds no copy of an id. Either must outlive the list.
class IdList {
 public:
  IdList() = default;
  explicit IdList(const std::vector<std::string>& ids) : strings_(ids.data()), count_(ids.size()) {}
  IdList(std::string_view text, std::size_t count) : text_(text), count_(count) {}

  std::size_t size() const { return count_; }
  // Calls `f` with each id in order while it returns true; false when `f` stopped it.
  template <class F>
  bool each(F f) const {
    if (strings_) {
      for (std::size_t k = 0; k < count_; ++k)
        if (!f(std::string_view(strings_[k]))) return false;
      return true;
    }
    for (std::size_t at = 0; at < text_.size();) {
      const std::size_t end = text_.find('"', at + 1);
      if (!f(text_.substr(at + 1, end - at - 1))) return false;
      at = end + 2;  // past the closing quote and the comma
    }
    return true;
  }
  bool operator==(const std::vector<std::string_view>& ids) const;

 private:
  const std::string* strings_ = nullptr;
  std::string_view text_;
  std::size_t count_ = 0;
};

// A manifest for a load: its parts without their ids, and the id lists beside them.
struct ManifestIds {
  Manifest manifest;  // its parts' ids and its order left empty
  std::vector<IdList> part_ids;  // by part
  IdList order;
  // When read in place, where each part's entry lies in the bytes (share_bytes of the part).
  std::vector<std::pair<std::size_t, std::size_t>> share_spans;
  // What the lists name, when the bytes were read as a tree.
  std::optional<Manifest> tree_read;
};

// The manifest in `bytes` (the file at `path`), as parse_manifest reads it, with the same
// refusals (the file's parse message first). The lists name `bytes` or the result itself.
Result<ManifestIds> read_manifest_ids(std::string_view bytes, const std::string& path,
                                      std::string_view entity);

// Reads and verifies one part file: a regular file (not a link, also when one is swapped in while
// it is read), whose bytes hash to `sha256` and whose rows carry exactly `ids`, in order.
Result<Json> load_part(const std::string& root, std::string_view entity, const Part& part);
// The same, the rows kept as the file's bytes (an element not in canonical form made canonical).
Result<store_row::Rows> load_part_rows(const std::string& root, std::string_view entity,
                                       const Part& part);
// The same, the rows checked against `ids` in place of the part's own.
Result<store_row::Rows> load_part_rows(const std::string& root, std::string_view entity,
                                       const Part& part, const IdList& ids);

// Whether any file `E.<uuid>.json` (any UUID spelling) lies in R/global or a folder of R/shows:
// generation files without a manifest are damage, not an empty entity.
Result<bool> contains_generation(const std::string& root, std::string_view entity);

}  // namespace corvanta::store_split_disk
