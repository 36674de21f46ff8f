#pragma once
// One stored record as the store holds it: its canonical compact bytes (members in ascending byte
// order, no key twice, at every depth) and the few members the store itself reads, so that a
// change re-serialises only the record it touches and a file is assembled from bytes already
// held. A tree is built only when a mutation or a query needs more than these.
//
// A row is a 16-byte header (reference count, size, where its id lies and what kind of id it is)
// and its bytes. A row made on its own is one allocation, the header followed by the bytes. The
// rows read from a file are views: their headers lie side by side in shared blocks and their
// bytes stay where they are in the file's text, which the rows keep alive, so that a loaded
// entity costs its file and 16 bytes a record. The id is a view into the bytes, or, when
// its string has escapes, into its decoded copy kept after them (such a row is never a view).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_value.hpp"

namespace corvanta::store_row {

class StoredRow;
class Row;
using Rows = std::vector<Row>;

namespace detail {
// What a block of views starts with; their headers follow it side by side. It counts the
// references of all its rows together, plus one while a builder still fills it.
struct RowBlock {
  mutable std::atomic<std::size_t> refs{1};
  const char* base = nullptr;  // the text's first byte
  std::shared_ptr<const std::string> text;
};
}  // namespace detail

// Shared and immutable: snapshots, write-backs and partitions hold the rows the cache holds. A
// pointer with the reference count in the row itself; copies are safe across threads.
class Row {
 public:
  Row() noexcept = default;
  Row(std::nullptr_t) noexcept {}
  Row(const Row& other) noexcept;
  Row(Row&& other) noexcept : row_(std::exchange(other.row_, nullptr)) {}
  Row& operator=(const Row& other) noexcept;
  Row& operator=(Row&& other) noexcept;
  ~Row();

  const StoredRow* get() const noexcept { return row_; }
  const StoredRow* operator->() const noexcept { return row_; }
  const StoredRow& operator*() const noexcept { return *row_; }
  explicit operator bool() const noexcept { return row_ != nullptr; }
  void reset() noexcept { Row().swap(*this); }
  void swap(Row& other) noexcept { std::swap(row_, other.row_); }
  long use_count() const noexcept;

  friend bool operator==(const Row& a, const Row& b) noexcept { return a.row_ == b.row_; }
  friend bool operator==(const Row& a, std::nullptr_t) noexcept { return a.row_ == nullptr; }

 private:
  friend class StoredRow;
  friend class ViewRows;
  friend Rows share(const Rows& rows);
  explicit Row(const StoredRow* adopted) noexcept : row_(adopted) {}
  const StoredRow* row_ = nullptr;
};

class StoredRow {
 public:
  StoredRow(const StoredRow&) = delete;
  StoredRow& operator=(const StoredRow&) = delete;

  // `value` made canonical when it is not already.
  static Row of(Json value);
  // Bytes that are already canonical compact JSON (the scanner said so); kept as they are.
  static Row of_canonical_bytes(std::string_view bytes);
  // The same, with the value token of the top-level `id` member already found by the scanner (a
  // view into `bytes`; empty when there is none).
  static Row of_canonical_bytes(std::string_view bytes, std::string_view id_token);

  std::string_view bytes() const { return {data(), size_ & kLengthMask}; }
  // The record as a tree, parsed from its bytes on every call.
  Json tree() const;
  bool is_object() const { return size_ != 0 && data()[0] == '{'; }
  // The value bytes of a top-level member (compact), or nullopt.
  std::optional<std::string_view> member(std::string_view key) const;
  // A top-level member that is a string, decoded; nullopt when missing or not a string.
  std::optional<std::string> string_member(std::string_view key) const;
  // The `id` member when it is a string (any content), decoded.
  std::optional<std::string> string_id() const;
  // The record's id as the writer reads it: a string `id` of an object holding a character that
  // is not white space, untrimmed.
  std::optional<std::string_view> id() const {
    if ((bits_ & kNamesRecord) == 0) return std::nullopt;
    return id_text();
  }

 private:
  friend class Row;
  static constexpr std::uint32_t kStringId = 1u << 31;    // `id` is a string
  static constexpr std::uint32_t kNamesRecord = 1u << 30;  // ... holding a non-white-space character
  static constexpr std::uint32_t kLengthMask = kNamesRecord - 1;

  friend class ViewRows;
  friend Rows share(const Rows& rows);
  static constexpr std::uint32_t kView = 1u << 31;  // in size_: the bytes lie in a shared text
  // A view packs into the header's 16 bytes what a row of its own keeps in its count and id
  // offset: its place in its block (12 bits), the offset of its bytes in the text (36 bits: the
  // low 20 beside the place, the high 16 beside the id's offset) and its id's offset (16 bits).
  static constexpr unsigned kPlaceBits = 12;
  static constexpr std::uint32_t kPlaceMask = (1u << kPlaceBits) - 1;
  static constexpr unsigned kLowOffsetBits = 32 - kPlaceBits;
  static constexpr std::uint32_t kViewIdOffsetMask = 0xFFFF;
  static constexpr std::uint64_t kViewOffsetLimit = std::uint64_t{1} << (kLowOffsetBits + 16);

  StoredRow() = default;
  static Row make(std::string_view bytes, std::optional<std::string_view> id_token);
  // Sets size and id from the bytes and the id token; false when the id has escapes, which a
  // view cannot hold.
  bool describe(std::string_view bytes, const std::optional<std::string_view>& token);
  bool is_view() const { return (size_ & kView) != 0; }
  std::uint32_t place() const { return refs_.load(std::memory_order_relaxed) & kPlaceMask; }
  const detail::RowBlock* block() const {
    const char* slots = reinterpret_cast<const char*>(this) - std::size_t{place()} * sizeof(StoredRow);
    return reinterpret_cast<const detail::RowBlock*>(slots) - 1;
  }
  const char* data() const {
    if (!is_view()) return reinterpret_cast<const char*>(this + 1);
    const std::uint64_t offset = (refs_.load(std::memory_order_relaxed) >> kPlaceBits) |
                                 (std::uint64_t{id_offset_ >> 16} << kLowOffsetBits);
    return block()->base + offset;
  }
  std::uint32_t id_offset() const { return is_view() ? id_offset_ & kViewIdOffsetMask : id_offset_; }
  std::string_view id_text() const { return {data() + id_offset(), bits_ & kLengthMask}; }
  void retain() const noexcept {
    if (is_view())
      block()->refs.fetch_add(1, std::memory_order_relaxed);
    else
      refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() const noexcept;
  long view_use_count() const noexcept;

  // A row of its own: its references. A view: its place and part of its offset (above).
  mutable std::atomic<std::uint32_t> refs_{1};
  std::uint32_t size_ = 0;       // byte count, and kView
  std::uint32_t id_offset_ = 0;  // into the bytes, or past them for a decoded copy
  std::uint32_t bits_ = 0;       // id length and the flags above
};

static_assert(sizeof(StoredRow) == 16);

inline Row::Row(const Row& other) noexcept : row_(other.row_) {
  if (row_) row_->retain();
}
inline Row& Row::operator=(const Row& other) noexcept {
  Row(other).swap(*this);
  return *this;
}
inline Row& Row::operator=(Row&& other) noexcept {
  Row(std::move(other)).swap(*this);
  return *this;
}
inline Row::~Row() {
  if (row_) row_->release();
}
inline long Row::use_count() const noexcept {
  if (!row_) return 0;
  if (row_->is_view()) return row_->view_use_count();
  return static_cast<long>(row_->refs_.load(std::memory_order_relaxed));
}

// A copy of `rows` holding the same rows: one count per block of views instead of one per row,
// for copying a whole entity's list.
Rows share(const Rows& rows);

// Whether an id names a record: it holds a code point that is not Unicode White_Space (an
// invalid UTF-8 byte counts as a character).
bool names_record(std::string_view id);

// The compact JSON array of the rows, the bytes an entity file holds.
std::string serialise(const Rows& rows);
// One JSON array of trees, for callers that need plain values.
Json to_array(const Rows& rows);
// The elements of a JSON array as rows (a value that is not an array holds none).
Rows to_rows(Json array);
// Members in ascending byte order and no key twice, at every depth.
bool is_canonical(const Json& v);

// The rows of a JSON array text without a tree per row: canonical elements are views into
// `text`, which they keep alive; the others are parsed and made canonical one by one. A large
// text is scanned on several threads, in runs of at least `min_run_bytes`. Nullopt when the text
// is no JSON array (the caller words the failure with its parser).
std::optional<Rows> rows_of_text(std::shared_ptr<const std::string> text,
                                 std::size_t min_run_bytes = std::size_t{1} << 20);
// The same for text the caller keeps: the rows view a copy of it.
std::optional<Rows> rows_of_text(std::string_view text);

// Positions of the rows by id (StoredRow::id), for a cache that changes one row at a time: an
// open-addressing table of positions (4 bytes a slot) whose keys are the rows' own id views, so
// it holds no copy of an id. For an id held more than once it knows the first and the last position.
class IdIndex {
 public:
  struct Slots {
    std::size_t first;
    std::size_t last;
  };

  void rebuild(const Rows& rows);
  void clear();
  // `rows[pos]` was appended (pos is the last position).
  void appended(const Rows& rows, std::size_t pos);
  std::optional<Slots> find(const Rows& rows, std::string_view id) const;

 private:
  std::size_t probe(const Rows& rows, std::string_view id) const;
  void grow(const Rows& rows);

  // Of the first row holding each id.
  std::vector<std::uint32_t> table_;  // position + 1; 0: empty
  std::vector<std::pair<std::uint32_t, std::uint32_t>> repeated_;  // first -> last, sorted
  std::size_t used_ = 0;
};

}  // namespace corvanta::store_row
