// The readers: the one member lookup, typed readers and RecordReader, with one style of message.
#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

namespace corvanta::json {

namespace {

// Callers must pass at least one name, since an empty list would yield just "one of ". Three names
// give "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

}  // namespace

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const Json* found = nullptr;
  // The scan runs to the end instead of stopping at a match, which is what lets the last duplicate
  // win: {"a":1,"a":2} yields the 2.
  for (const auto& [k, value] : v.get_ref<const Json::object_t&>())
    if (k == key) found = &value;
  return found;
}

Json* member(Json& v, std::string_view key) {
  // Casting const away is sound here because the caller's `v` is itself non-const.
  return const_cast<Json*>(member(static_cast<const Json&>(v), key));
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

namespace detail {

namespace {
// For a number of the right kind but outside the target's range; a wrong kind goes through
// invalid_type().
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
}  // namespace

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  // This test must come first: is_number_integer() is also true for unsigned values, and reading
  // one above the int64_t maximum as signed would turn it negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return fail(invalid_value(v, expected));
    return u;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // The sign is checked before the cast, because -1 would become 2^64-1 and pass as a u64.
    if (s < 0 || static_cast<uint64_t>(s) > max) return fail(invalid_value(v, expected));
    return static_cast<uint64_t>(s);
  }
  return fail(invalid_type(v, expected));
}

Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // No check against `min` is needed, as an unsigned value cannot be negative. For i8, 200
    // exceeds 127 and is refused.
    if (u > static_cast<uint64_t>(max)) return fail(invalid_value(v, expected));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < min || s > max) return fail(invalid_value(v, expected));
    return s;
  }
  return fail(invalid_type(v, expected));
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

Result<double> read_double(const Json& v) {
  // Integers are accepted too; beyond 2^53 in magnitude they may be rounded.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

}  // namespace detail

Result<RecordReader> RecordReader::open(const Json& v, std::string_view record_name,
                                        std::vector<std::string_view> fields, RecordOptions opts) {
  RecordReader reader;
  reader.value_ = &v;
  reader.name_ = std::string(record_name);
  // Slots run parallel to `fields`; one left null marks an absent field, while a JSON null still
  // gets a non-null pointer.
  reader.slots_.assign(fields.size(), nullptr);
  if (v.is_object()) {
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      auto it = std::find(fields.begin(), fields.end(), std::string_view(key));
      if (it != fields.end()) {
        const Json*& slot = reader.slots_[static_cast<size_t>(it - fields.begin())];
        // Repeats are refused only for declared fields. An undeclared key may repeat unless
        // `deny_unknown` is set, and find() then returns its last member.
        if (slot) return fail(fmt::format("duplicate field `{}`", key));
        slot = &member;
      } else if (opts.deny_unknown) {
        if (fields.empty()) return fail(fmt::format("unknown field `{}`, there are no fields", key));
        return fail(fmt::format("unknown field `{}`, expected {}", key, one_of(fields)));
      }
    }
  } else if (opts.allow_array && v.is_array()) {
    const auto& elements = v.get_ref<const Json::array_t&>();
    reader.array_form_ = true;
    // Only a longer array is refused here. A shorter one leaves its trailing slots null, so
    // required() reports them through missing().
    if (elements.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", elements.size(),
                              record_name, fields.size()));
    for (size_t k = 0; k < elements.size(); ++k) reader.slots_[k] = &elements[k];
  } else {
    return fail(detail::invalid_type(v, fmt::format("struct {}", record_name)));
  }
  // Moved only now, because the lookups and messages above still use `fields`.
  reader.fields_ = std::move(fields);
  return reader;
}

const Json* RecordReader::find(std::string_view key) const {
  auto it = std::find(fields_.begin(), fields_.end(), key);
  if (it != fields_.end()) return slots_[static_cast<size_t>(it - fields_.begin())];
  // A key the record did not declare: only the object form can hold it.
  if (array_form_) return nullptr;
  return member(*value_, key);
}

std::string RecordReader::missing(std::string_view key) const {
  // An absent field in array form means the array was too short, so its length is reported: two
  // elements for three fields gives "invalid length 2, ... with 3 elements".
  if (array_form_)
    return fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(), name_,
                       fields_.size());
  return fmt::format("missing field `{}`", key);
}

}  // namespace corvanta::json
