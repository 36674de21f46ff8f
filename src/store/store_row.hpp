#pragma once
// One stored record as the store holds it: its canonical compact bytes (members in ascending byte
// order, no key twice, at every depth) and the few members the store itself reads, so that a
// change re-serialises only the record it touches and a file is assembled from bytes already
// held. A tree is built only when a mutation or a query needs more than these.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"

namespace corvanta::store_row {

class StoredRow;
// Shared and immutable: snapshots, write-backs and partitions hold the rows the cache holds.
using Row = std::shared_ptr<const StoredRow>;
using Rows = std::vector<Row>;

class StoredRow {
 public:
  // `value` made canonical when it is not already.
  static Row of(Json value);
  // Bytes that are already canonical compact JSON (the scanner said so); kept as they are.
  static Row of_canonical_bytes(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }
  // The record as a tree, parsed from its bytes on every call.
  Json tree() const;
  bool is_object() const { return !bytes_.empty() && bytes_.front() == '{'; }
  // The value bytes of a top-level member (compact), or nullopt.
  std::optional<std::string_view> member(std::string_view key) const;
  // A top-level member that is a string, decoded; nullopt when missing or not a string.
  std::optional<std::string> string_member(std::string_view key) const;
  // The `id` member when it is a string (any content), decoded.
  std::optional<std::string> string_id() const { return string_id_; }
  // The record's id as the writer reads it: a string `id` of an object holding a character that
  // is not white space, untrimmed.
  std::optional<std::string_view> id() const;

 private:
  StoredRow() = default;
  void read_fields();

  std::string bytes_;
  std::optional<std::string> string_id_;
};

// Whether an id names a record: it holds a code point that is not Unicode White_Space (an
// invalid UTF-8 byte counts as a character).
bool names_record(std::string_view id);

// The compact JSON array of the rows, the bytes an entity file holds.
std::string serialise(const Rows& rows, std::size_t expected_size = 0);
// One JSON array of trees, for callers that need plain values.
Json to_array(const Rows& rows);
// The elements of a JSON array as rows (a value that is not an array holds none).
Rows to_rows(Json array);
// Members in ascending byte order and no key twice, at every depth.
bool is_canonical(const Json& v);

}  // namespace corvanta::store_row
