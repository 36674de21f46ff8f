#include "store/store_row.hpp"

#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace corvanta::store_row {

namespace {

// The next code point of UTF-8 text; an invalid byte reads as itself and is never white space.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return len == 1 ? c : 0xFFFD;
  }
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool names_record(std::string_view id) {
  for (std::size_t i = 0; i < id.size();)
    if (!is_white_space(next_code_point(id, i))) return true;
  return false;
}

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
  std::shared_ptr<StoredRow> row(new StoredRow());
  row->bytes_ = json::compact(value);
  row->read_fields();
  return row;
}

Row StoredRow::of_canonical_bytes(std::string_view bytes) {
  std::shared_ptr<StoredRow> row(new StoredRow());
  row->bytes_ = std::string(bytes);
  row->read_fields();
  return row;
}

void StoredRow::read_fields() {
  if (auto rid = member("id"); rid && rid->front() == '"') string_id_ = json_scan::string_value(*rid);
}

std::optional<std::string_view> StoredRow::id() const {
  if (!string_id_ || !is_object() || !names_record(*string_id_)) return std::nullopt;
  return std::string_view(*string_id_);
}

Json StoredRow::tree() const { return *json::parse(bytes_); }

std::optional<std::string_view> StoredRow::member(std::string_view key) const {
  return json_scan::member(bytes_, key);
}

std::optional<std::string> StoredRow::string_member(std::string_view key) const {
  auto value = member(key);
  if (!value || value->front() != '"') return std::nullopt;
  return json_scan::string_value(*value);
}

std::string serialise(const Rows& rows, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  out.push_back('[');
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k) out.push_back(',');
    out += rows[k]->bytes();
  }
  out.push_back(']');
  return out;
}

Json to_array(const Rows& rows) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(rows.size());
  for (const Row& row : rows) array.push_back(row->tree());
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
