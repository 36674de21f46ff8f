#pragma once
// The JSON layer every module reads and writes through.
//
// Parsing keeps what record readers need and a plain JSON library drops: members stay in input
// order, a repeated key stays as a second member (so a reader can refuse it), and a number keeps
// its kind: `1` (unsigned), `-1` (signed) and `1.0` (float) are different values.
//
// Writing: compact() is the form that is hashed and sent over the wire (no spaces, only the
// mandatory escapes, raw UTF-8, members in the order held); pretty() is for files people read.
// Typed records are built in declaration order; free-form values go through canonical() (keys in
// ascending byte order, last duplicate wins) before they are stored, so the same content always
// hashes the same. The canonical hash is SHA-256 over compact(), streamed, never sorted here.
//
// Readers: read<T>() and RecordReader turn a value into typed data with one style of message
// ("invalid type: string \"x\", expected u64", "missing field `id`", ...), which the command
// router wraps into its argument-fault text.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/hash.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::json {

// One value with only white space around it, strict RFC 8259, invalid UTF-8 refused.
// Error text: "<what> at line L column C".
Result<Json> parse(std::string_view text);

// A parse error's text: "<what> at line L column C" for byte `index` of `text` (lines counted
// from 1, columns from 0 after the last line feed before it). Readers with a scanner of their own
// report their faults in the parser's form through it.
std::string error_at(std::string_view text, std::size_t index, std::string_view what);

std::string compact(const Json& v);
std::string pretty(const Json& v);
// The compact forms appended to `out`: of one text as a JSON string (only the escapes JSON
// requires), and of any value.
void append_string(std::string& out, std::string_view s);
void append_compact(std::string& out, const Json& v);
// compact(canonical(v)), written without building the sorted copy (a whole table is large).
std::string canonical_compact(const Json& v);
void append_canonical(std::string& out, const Json& v);
// Whether canonical_compact(v) is exactly `bytes`, found without writing it out. When it is,
// parse(bytes) is equal() to v.
bool canonical_equals(const Json& v, std::string_view bytes);

// Recursively: object members in ascending byte order of their keys, repeated keys collapsed
// with the last one winning.
Json canonical(Json v);

// Semantic equality: member order ignored (after last-wins), signed and unsigned integers equal
// when mathematically equal, a float never equal to an integer.
bool equal(const Json& a, const Json& b);

bool has_duplicate_keys(const Json& v);

// The one lookup of a member of a parsed object: a key sent twice counts once, the last one
// winning, everywhere (nlohmann's own find/operator[]/value take the first and are not used on
// parsed input). Null when `v` is not an object or has no such member.
const Json* member(const Json& v, std::string_view key);
Json* member(Json& v, std::string_view key);

// SHA-256 of compact(v) as 64 lowercase hex digits.
std::string canonical_hash(const Json& v);

// The hash of a free-form value, whose member order says nothing (a row another program wrote,
// or one read back from an archive): SHA-256 of compact(canonical(v)), written straight into the
// digest without sorting a copy. Equal for every member order of the same content.
std::string free_form_hash(const Json& v);

// Hashes a compact serialisation written piece by piece: raw() for punctuation the caller
// writes itself, value() for the compact form of one value.
class CompactHasher {
 public:
  void raw(std::string_view text);
  void value(const Json& v);
  // The compact form of canonical(v): members in ascending byte order, the last duplicate winning.
  void canonical_value(const Json& v);
  std::string finish();

 private:
  void flush();
  hash::Sha256 sha_;
  std::string buffer_;
};

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Json& v);

// "invalid type: <describe(v)>, expected <expected>", the readers' wrong-type message, for
// modules that check a type themselves and word it the same way.
std::string invalid_type(const Json& v, std::string_view expected);

namespace detail {
using json::invalid_type;
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected);
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected);
Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);
Result<double> read_double(const Json& v);

template <class T>
struct Reader;

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct Reader<T> {
  static Result<T> read(const Json& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           integer_name<T>());
      if (!r) return fail(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>());
      if (!r) return fail(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) { return read_bool(v); }
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) { return read_string(v); }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) { return read_double(v); }
};

template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& element : v) {
      auto r = Reader<T>::read(element);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
}  // namespace detail

// Typed reading of one value: bool, std::string, double (any number), the fixed-width integers,
// Json (any value, null included), std::vector<T>, std::optional<T> (null reads as nullopt).
template <class T>
Result<T> read(const Json& v) {
  return detail::Reader<T>::read(v);
}

struct RecordOptions {
  bool allow_array = false;   // the record may come as an array of its fields in order
  bool deny_unknown = false;  // a member that is not one of the fields is refused
};

// Reads one typed record. The reader points into `v` and keeps the field names as views, so both
// must outlive it (the names are normally string literals). Field errors are read<T>'s plain
// descriptions, with no field prefix.
class RecordReader {
 public:
  static Result<RecordReader> open(const Json& v, std::string_view record_name,
                                   std::vector<std::string_view> fields, RecordOptions opts = {});

  bool has(std::string_view key) const { return find(key) != nullptr; }
  // The field's member, null when it is absent (a field the array form is too short for).
  const Json* find(std::string_view key) const;
  // The message for a required field that is absent.
  std::string missing(std::string_view key) const;

  template <class T>
  Result<T> required(std::string_view key) const {
    const Json* field = find(key);
    if (!field) return fail(missing(key));
    return read<T>(*field);
  }

  // Absent and null both read as nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const Json* field = find(key);
    if (!field || field->is_null()) return std::optional<T>{};
    auto r = read<T>(*field);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }

 private:
  RecordReader() = default;

  const Json* value_ = nullptr;
  bool array_form_ = false;
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<const Json*> slots_;  // per field, the member holding it or null
};

}  // namespace corvanta::json
