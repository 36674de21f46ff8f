/*
 * Holds records as compact canonical JSON text with the id located in advance, and turns a whole
 * JSON array into a list of such rows and back. A row either owns its bytes, placed right behind
 * it in one allocation, or is a view into a loaded text that a counted block, shared by
 * neighbouring views, keeps alive. When a text is split into runs, canonical elements become views
 * and others are parsed and rebuilt. The id index stores positions only, so its calls need the
 * same list in the same order.
 */
#include "store/store_row.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/fork_join.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/large_pages.hpp"
#include "platform/utf8.hpp"

namespace corvanta::store_row {

// An id of spaces of any kind names no record. Read at every loaded row: stops at the first other
// character.
bool names_record(std::string_view id) {
  for (std::size_t i = 0; i < id.size();) {
    const utf8::CodePoint at = utf8::decode_at(id, i);
    if (!utf8::is_white_space(at.cp)) return true;
    i += at.length;
  }
  return false;
}

// Canonical means object keys in strictly rising order at every depth, so a repeated key fails
// too. {"a":1,"b":2} passes, {"b":2,"a":1} does not; the order of array elements does not count.
bool is_canonical(const Json& v) {
  if (v.is_array()) {
    for (const Json& element : v.get_ref<const Json::array_t&>())
      if (!is_canonical(element)) return false;
    return true;
  }
  if (!v.is_object()) return true;
  const auto& object = v.get_ref<const Json::object_t&>();
  for (std::size_t k = 0; k < object.size(); ++k) {
    if (k && !(object.begin()[k - 1].first < object.begin()[k].first)) return false;
    if (!is_canonical(object.begin()[k].second)) return false;
  }
  return true;
}

Row StoredRow::of(Json value) {
  if (!is_canonical(value)) value = json::canonical(std::move(value));
  const std::string bytes = json::compact(value);
  return make(bytes, json_scan::member(bytes, "id"));
}

Row StoredRow::of_canonical_bytes(std::string_view bytes) {
  return make(bytes, json_scan::member(bytes, "id"));
}

// The token has to lie inside bytes, quotes included, because the id's offset is taken by
// subtracting the two pointers; an empty one stands for a record without an id.
Row StoredRow::of_canonical_bytes(std::string_view bytes, std::string_view id_token) {
  if (id_token.empty()) return make(bytes, std::nullopt);
  return make(bytes, id_token);
}

// Notes where the id's text lies in the bytes without copying it. For {"id":"t1"} the offset is 7
// and the length 2. A missing or non-string id leaves the flags unset and still counts as success;
// false means that the id has escapes, so its text in the record is not its value.
bool StoredRow::describe(std::string_view bytes, const std::optional<std::string_view>& token) {
  size_ = static_cast<std::uint32_t>(bytes.size());
  if (!token || token->size() < 2 || token->front() != '"') return true;
  const std::string_view text = token->substr(1, token->size() - 2);
  if (text.find('\\') != std::string_view::npos) return false;
  id_offset_ = static_cast<std::uint32_t>(text.data() - bytes.data());
  bits_ = static_cast<std::uint32_t>(text.size()) | kStringId;
  if (names_record(text)) bits_ |= kNamesRecord;
  return true;
}

// Puts the row, its bytes and, for an id with escapes, the decoded id into one allocation. With 20
// bytes of record and an id that decodes to three characters, those start at offset 20, so either
// kind of id is found by offset and length.
Row StoredRow::make(std::string_view bytes, std::optional<std::string_view> token) {
  const bool string_id = token && token->size() >= 2 && token->front() == '"';
  const bool escaped = string_id && token->substr(1, token->size() - 2).find('\\') != std::string_view::npos;
  const std::string decoded = escaped ? json_scan::string_value(*token) : std::string();
  if (bytes.size() + decoded.size() > kLengthMask) throw std::length_error("Stored record too large");

  void* memory = ::operator new(sizeof(StoredRow) + bytes.size() + decoded.size());
  auto* row = new (memory) StoredRow();
  char* data = reinterpret_cast<char*>(row + 1);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  if (!escaped) {
    // Offsets into the bytes hold in their copy too.
    row->describe(bytes, token);
    return Row(row);
  }
  row->size_ = static_cast<std::uint32_t>(bytes.size());
  if (!decoded.empty()) std::memcpy(data + bytes.size(), decoded.data(), decoded.size());
  row->id_offset_ = row->size_;
  row->bits_ = static_cast<std::uint32_t>(decoded.size()) | kStringId;
  if (names_record(decoded)) row->bits_ |= kNamesRecord;
  return Row(row);
}

// ---- views ----

namespace {

using detail::RowBlock;

// The slots start right behind the block header, so its size has to keep them aligned.
static_assert(sizeof(RowBlock) % alignof(StoredRow) == 0);

StoredRow* slots_of(RowBlock* block) { return reinterpret_cast<StoredRow*>(block + 1); }

// The last holder frees the block, its slots and its hold on the text; the views inside are not
// destroyed one by one. Acquire and release ordering makes the other holders' last uses happen
// before that.
void release_block(const RowBlock* block) noexcept {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* owned = const_cast<RowBlock*>(block);
  owned->~RowBlock();
  ::operator delete(owned);
}

}  // namespace

// Makes the views of one text, block after block.
class ViewRows {
 public:
  explicit ViewRows(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  ViewRows(const ViewRows&) = delete;
  ViewRows& operator=(const ViewRows&) = delete;
  ~ViewRows() { let_go(); }

  static constexpr std::uint32_t kBlockRows = std::uint32_t{1} << StoredRow::kPlaceBits;

  // A view of `bytes`, which lie in the text; a row of its own when a view cannot hold them
  // (an id with escapes or too far into its record, bytes beyond what a view can reach).
  Row of(std::string_view bytes, std::string_view id_token) {
    std::optional<std::string_view> token;
    if (!id_token.empty()) token = id_token;
    const auto offset = static_cast<std::uint64_t>(bytes.data() - text_->data());
    if (bytes.size() > StoredRow::kLengthMask || offset >= StoredRow::kViewOffsetLimit)
      return StoredRow::make(bytes, token);
    if (!block_ || used_ == capacity_) open_block(bytes);
    auto* row = new (slots_of(block_) + used_) StoredRow();
    // Leaving here does not advance used_, so the next view is built over this slot.
    if (!row->describe(bytes, token) || row->id_offset_ > StoredRow::kViewIdOffsetMask)
      return StoredRow::make(bytes, token);
    // A view has no count of its own. Its refs_ keeps the slot number in the low bits and the low
    // part of the text offset above it; the rest of the offset goes into the upper half of
    // id_offset_, which is why ids far into a record are turned away above.
    row->refs_.store(used_ | static_cast<std::uint32_t>(offset << StoredRow::kPlaceBits), std::memory_order_relaxed);
    row->id_offset_ |= static_cast<std::uint32_t>(offset >> StoredRow::kLowOffsetBits) << 16;
    row->size_ |= StoredRow::kView;
    block_->refs.fetch_add(1, std::memory_order_relaxed);
    ++used_;
    ++viewed_;
    viewed_bytes_ += bytes.size() + 1;
    return Row(row);
  }

 private:
  // A block for the rows from `bytes` on: as many as the rest of the text holds at the size of
  // the rows so far, so that the last block of a text is about as long as its rows.
  void open_block(std::string_view bytes) {
    let_go();
    const auto left = static_cast<std::size_t>(text_->data() + text_->size() - bytes.data());
    const std::size_t average = viewed_ ? viewed_bytes_ / viewed_ : bytes.size() + 1;
    // With 1000 bytes left and rows of 100 on average, separator included, this gives 11 slots:
    // one more than the division, for what it rounds away.
    capacity_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(left / std::max<std::size_t>(average, 1) + 1, 1, kBlockRows));
    void* memory = ::operator new(sizeof(RowBlock) + capacity_ * sizeof(StoredRow));
    block_ = new (memory) RowBlock{};
    block_->base = text_->data();
    block_->text = text_;
    used_ = 0;
  }

  void let_go() {
    if (block_) release_block(block_);
    block_ = nullptr;
  }

  std::shared_ptr<const std::string> text_;
  RowBlock* block_ = nullptr;
  std::uint32_t used_ = 0;
  std::uint32_t capacity_ = 0;
  std::size_t viewed_ = 0;
  std::size_t viewed_bytes_ = 0;  // with one separator each
};

long StoredRow::view_use_count() const noexcept {
  return static_cast<long>(block()->refs.load(std::memory_order_relaxed));
}

// The kind is asked first because refs_ is a count in a row of its own but a packed place in a
// view.
void StoredRow::release() const noexcept {
  if (is_view()) {
    release_block(block());
    return;
  }
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~StoredRow();
  ::operator delete(const_cast<StoredRow*>(this));
}

// Null rows stay null. Five views from one block followed by two from another cost two additions,
// of 5 and 2. The room is reserved first because handles enter out before their block's count is
// raised: a push_back failing midway would release references not yet counted.
Rows share(const Rows& rows) {
  Rows out;
  out.reserve(rows.size());
  // Consecutive views mostly lie in one block: their count moves once for the whole stretch.
  const RowBlock* stretch = nullptr;
  std::size_t held = 0;
  for (const Row& row : rows) {
    const StoredRow* r = row.get();
    if (r && r->is_view()) {
      const RowBlock* block = r->block();
      if (block != stretch) {
        if (held) stretch->refs.fetch_add(held, std::memory_order_relaxed);
        stretch = block;
        held = 0;
      }
      ++held;
    } else if (r) {
      r->retain();
    }
    out.push_back(Row(r));
  }
  if (held) stretch->refs.fetch_add(held, std::memory_order_relaxed);
  return out;
}

std::optional<std::string> StoredRow::string_id() const {
  if ((bits_ & kStringId) == 0) return std::nullopt;
  return std::string(id_text());
}

Json StoredRow::tree() const { return *json::parse(bytes()); }

std::optional<std::string_view> StoredRow::member(std::string_view key) const {
  return json_scan::member(bytes(), key);
}

std::optional<std::string> StoredRow::string_member(std::string_view key) const {
  auto value = member(key);
  if (!value || value->front() != '"') return std::nullopt;
  return json_scan::string_value(*value);
}

std::string serialise(const Rows& rows) {
  // Counted first, so the buffer is written without growing.
  std::size_t size = rows.empty() ? 2 : rows.size() + 1;
  // Three rows take two commas and two brackets, rows.size() + 1; the empty list takes just the
  // brackets.
  for (const Row& row : rows) size += row->bytes().size();
  std::string out;
  // Written over at once, so not filled with zeros first.
  out.resize_and_overwrite(size, [&rows](char* data, std::size_t n) {
    large_pages::advise(data, n);
    char* at = data;
    *at++ = '[';
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k) *at++ = ',';
      const std::string_view bytes = rows[k]->bytes();
      std::memcpy(at, bytes.data(), bytes.size());
      at += bytes.size();
    }
    *at++ = ']';
    return static_cast<std::size_t>(at - data);
  });
  return out;
}

// Below this many bytes a thread costs more than the rows' trees it would build.
constexpr std::size_t kTreeShareBytes = std::size_t{1} << 20;

Json to_array(const Rows& rows) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  std::size_t bytes = 0;
  for (const Row& row : rows) bytes += row->bytes().size();
  const std::size_t workers = fork_join::most_shares();
  const std::size_t shares = std::min(workers, bytes / kTreeShareBytes);
  if (shares <= 1) {
    array.reserve(rows.size());
    for (const Row& row : rows) array.push_back(row->tree());
    return out;
  }
  // A large entity's trees are built on a few threads, each its own run of rows in place.
  array.resize(rows.size());
  fork_join::each_at_once(shares, [&](std::size_t share) {
    // Ten rows in three shares split as 0 to 3, 3 to 6 and 6 to 10, without gap or overlap, so the
    // threads write different elements.
    const std::size_t from = rows.size() * share / shares;
    const std::size_t to = rows.size() * (share + 1) / shares;
    for (std::size_t k = from; k < to; ++k) array[k] = rows[k]->tree();
  });
  return out;
}

Rows to_rows(Json array) {
  Rows rows;
  if (!array.is_array()) return rows;
  auto& elements = array.get_ref<Json::array_t&>();
  rows.reserve(elements.size());
  for (Json& element : elements) rows.push_back(StoredRow::of(std::move(element)));
  return rows;
}

}  // namespace corvanta::store_row

namespace corvanta::store_row {

namespace {

// The rows of one run of a split text.
class RowSink final : public json_scan::ElementSink {
 public:
  explicit RowSink(const std::shared_ptr<const std::string>& text) : views_(text) {}

  // One element that cannot be parsed marks the run as refused, and rows_of_text then gives up the
  // whole text.
  void take(const json_scan::Element& element) override {
    if (element.canonical) {
      rows.push_back(views_.of(element.text, element.id));
      return;
    }
    auto value = json::parse(element.text);
    if (!value) {
      refused = true;
      return;
    }
    rows.push_back(StoredRow::of(std::move(*value)));
  }

  void clear() override {
    rows.clear();
    refused = false;
  }

  Rows rows;
  bool refused = false;

 private:
  ViewRows views_;
};

}  // namespace

// Gives the rows in text order, or nothing when the text cannot be split or an element was
// refused. One surviving view keeps the whole text in memory.
std::optional<Rows> rows_of_text(std::shared_ptr<const std::string> text, std::size_t min_run_bytes) {
  const std::size_t workers = fork_join::most_shares();
  std::vector<std::unique_ptr<RowSink>> sinks;
  std::vector<json_scan::ElementSink*> targets;
  for (std::size_t k = 0; k < workers; ++k) {
    sinks.push_back(std::make_unique<RowSink>(text));
    targets.push_back(sinks.back().get());
  }
  const auto runs = json_scan::split_array_into(*text, targets, min_run_bytes);
  if (!runs) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t k = 0; k < *runs; ++k) {
    if (sinks[k]->refused) return std::nullopt;
    count += sinks[k]->rows.size();
  }
  if (*runs == 1) {
    // The list grew by doubling; a large entity keeps it at its size.
    Rows& rows = sinks[0]->rows;
    if (rows.capacity() - rows.size() > rows.size() / 8) rows.shrink_to_fit();
    return std::move(rows);
  }
  Rows rows;
  rows.reserve(count);
  for (std::size_t k = 0; k < *runs; ++k)
    std::move(sinks[k]->rows.begin(), sinks[k]->rows.end(), std::back_inserter(rows));
  return rows;
}

std::optional<Rows> rows_of_text(std::string_view text) {
  return rows_of_text(std::make_shared<const std::string>(text));
}

// ---- IdIndex ----

namespace {

// FNV-1a, folded: ids are short.
std::uint64_t hash_of(std::string_view id) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 29);
}

// Zero marks a free slot, so positions are stored plus one.
constexpr std::uint32_t kEmpty = 0;

}  // namespace

void IdIndex::clear() {
  table_.clear();
  repeated_.clear();
  used_ = 0;
}

// Picks the smallest power of two from 16 on that stays at most seven eighths full, so appended
// need not grow the table: 100 rows give 128 slots, as 64 * 7 = 448 is below 808 and 128 * 7 = 896
// is not.
void IdIndex::rebuild(const Rows& rows) {
  clear();
  std::size_t wanted = 16;
  while (wanted * 7 < rows.size() * 8 + 8) wanted *= 2;
  table_.assign(wanted, kEmpty);
  for (std::size_t k = 0; k < rows.size(); ++k) appended(rows, k);
}

// Gives the slot that holds the id or the free slot where it belongs. The size must be a power of
// two for the mask, and a free slot must exist, or the search for an unknown id would not end.
std::size_t IdIndex::probe(const Rows& rows, std::string_view id) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash_of(id) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = table_[i];
    if (slot == kEmpty || rows[slot - 1]->id() == id) return i;
  }
}

void IdIndex::grow(const Rows& rows) {
  std::vector<std::uint32_t> old = std::move(table_);
  table_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
  const std::size_t mask = table_.size() - 1;
  for (std::uint32_t slot : old) {
    if (slot == kEmpty) continue;
    std::size_t i = hash_of(*rows[slot - 1]->id()) & mask;
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = slot;
  }
}

// Call after the row is in the list, in rising positions. For an id at rows 2, 5 and 9 the table
// keeps 2 and repeated_ holds {2, 5}, then {2, 9}: the first and last places survive, those
// between are dropped.
void IdIndex::appended(const Rows& rows, std::size_t pos) {
  auto rid = rows[pos]->id();
  if (!rid) return;
  // Comes before probe, because growing moves the slots.
  if ((used_ + 1) * 8 > table_.size() * 7) grow(rows);
  const std::size_t i = probe(rows, *rid);
  const auto position = static_cast<std::uint32_t>(pos);
  if (table_[i] == kEmpty) {
    table_[i] = position + 1;
    ++used_;
    return;
  }
  const std::uint32_t first = table_[i] - 1;
  auto it = std::lower_bound(repeated_.begin(), repeated_.end(), std::pair{first, 0u},
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (it != repeated_.end() && it->first == first)
    it->second = position;
  else
    repeated_.insert(it, {first, position});
}

std::optional<IdIndex::Slots> IdIndex::find(const Rows& rows, std::string_view id) const {
  // Without slots the mask in probe would wrap around to all ones.
  if (table_.empty()) return std::nullopt;
  const std::uint32_t slot = table_[probe(rows, id)];
  if (slot == kEmpty) return std::nullopt;
  const std::uint32_t first = slot - 1;
  Slots out{first, first};
  auto it = std::lower_bound(repeated_.begin(), repeated_.end(), std::pair{first, 0u},
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (it != repeated_.end() && it->first == first) out.last = it->second;
  return out;
}

}  // namespace corvanta::store_row
