#pragma once
// A record's fields, declared once beside the code that reads and writes it.
//
// A record type R declares its fields with a function found by argument-dependent lookup, in R's
// own namespace:
//
//   constexpr auto json_fields(std::type_identity<Intent>) {
//     return json::fields<Intent>("Intent", {.deny_unknown = true},
//                                 json::field("version", &Intent::version),
//                                 json::field("recovery", &Intent::recovery, json::kOmittedWhenAbsent),
//                                 ...);
//   }
//
// (declared before the first read or write of R in the file). From that one list come the
// writers (record_value() builds a Json object; append_record() and record_text() give exactly
// the bytes json::compact would give for it: members in declaration order), the reader
// (read_record(), on RecordReader, with its messages) and the pull reader of hot paths
// (stream_record()). A field holding another declared record, or a list or an optional of one,
// is read and written through that record's own list.
//
// Values: std::string, bool, double, the fixed-width integers, Json, std::optional<T> (null when
// unset, or left out), std::vector<T> (an array), std::map<std::string, T> (an object, written
// only), and declared records. A field of any other type names its own converters.

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_number.hpp"
#include "platform/json_stream.hpp"

namespace corvanta::json {

enum class Written : std::uint8_t {
  always,        // an unset optional is written as null
  when_present,  // an unset optional is left out
};

enum class Read : std::uint8_t {
  required,  // absence is "missing field `key`"
  optional,  // absence keeps the member's default; a present value must still read as the type
};

struct Rules {
  Written written = Written::always;
  Read read = Read::required;
  // For a list: an element's error reads "<label> <index>: <error>" and takes no key prefix;
  // the list's own wrong type still does.
  std::string_view element_label = {};
};

inline constexpr Rules kOptional{.read = Read::optional};
inline constexpr Rules kOmittedWhenAbsent{.written = Written::when_present, .read = Read::optional};

// How a whole record reads.
struct RecordStyle {
  bool allow_array = false;   // the record may come as an array of its fields in order
  bool deny_unknown = false;  // a member that is not one of the fields is refused
  bool keyed = false;         // an error in a field's value reads "key `<key>`: <error>"
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Rules rules = {};
  // Converters of a field whose value the generic forms do not cover (or word differently).
  // has_reader and has_writer choose the form at compile time: the address of a function
  // defined in another file is no constant the compiler can compare with null.
  Result<Member> (*reader)(const Json&) = nullptr;
  Json (*writer)(const Member&) = nullptr;
  bool has_reader = false;
  bool has_writer = false;

  constexpr Field read_with(Result<Member> (*f)(const Json&)) const {
    Field out = *this;
    out.reader = f;
    out.has_reader = true;
    return out;
  }
  constexpr Field write_with(Json (*f)(const Member&)) const {
    Field out = *this;
    out.writer = f;
    out.has_writer = true;
    return out;
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, Rules rules = {}) {
  return Field<Record, Member>{key, member, rules};
}

template <class Record, class... Members>
struct Fields {
  std::string_view name;
  RecordStyle style;
  std::tuple<Field<Record, Members>...> list;

  std::vector<std::string_view> keys() const {
    return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, list);
  }
};

template <class Record, class... Members>
constexpr Fields<Record, Members...> fields(std::string_view name, RecordStyle style,
                                            Field<Record, Members>... list) {
  static_assert(sizeof...(Members) <= 64, "a record of more than 64 fields");
  return Fields<Record, Members...>{name, style, std::tuple<Field<Record, Members>...>(list...)};
}

// A type whose fields are declared.
template <class T>
concept Declared = requires { json_fields(std::type_identity<T>{}); };

template <Declared T>
Json record_value(const T& record);
template <Declared T>
void append_record(std::string& out, const T& record);
template <Declared T>
Result<T> read_record(const Json& value);
template <Declared T>
bool stream_record(json_stream::Reader& in, T& record);

namespace record_detail {

template <class T>
inline constexpr auto declaration = json_fields(std::type_identity<T>{});

template <class T>
struct Kind {
  static constexpr bool optional = false, vector = false, map = false;
};
template <class T>
struct Kind<std::optional<T>> {
  static constexpr bool optional = true, vector = false, map = false;
};
template <class T>
struct Kind<std::vector<T>> {
  static constexpr bool optional = false, vector = true, map = false;
};
template <class T>
struct Kind<std::map<std::string, T>> {
  static constexpr bool optional = false, vector = false, map = true;
};

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

std::string keyed(std::string_view key, std::string_view message);
std::string element_error(std::string_view label, std::size_t index, std::string_view message);

template <class T>
Json value(const T& v) {
  if constexpr (Declared<T>) {
    return record_value(v);
  } else if constexpr (Kind<T>::optional) {
    return v ? value(*v) : Json(nullptr);
  } else if constexpr (Kind<T>::vector) {
    Json out(Json::value_t::array);
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(v.size());
    for (const auto& element : v) array.push_back(value(element));
    return out;
  } else if constexpr (Kind<T>::map) {
    Json out(Json::value_t::object);
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(v.size());
    for (const auto& [key, element] : v) object.emplace_back(key, value(element));
    return out;
  } else {
    return Json(v);
  }
}

template <class T>
void append(std::string& out, const T& v) {
  if constexpr (Declared<T>) {
    append_record(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (is_integer<T>) {
    std::array<char, 24> digits;
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr;
    out.append(digits.data(), end);
  } else if constexpr (std::is_same_v<T, double>) {
    append_float(out, v);
  } else if constexpr (Kind<T>::optional) {
    if (v) append(out, *v);
    else out.append("null");
  } else if constexpr (Kind<T>::vector) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out.push_back(',');
      append(out, v[k]);
    }
    out.push_back(']');
  } else if constexpr (Kind<T>::map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : v) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      append(out, element);
    }
    out.push_back('}');
  } else {
    append_compact(out, Json(v));
  }
}

template <class T>
Result<T> read_value(const Json& v) {
  if constexpr (Declared<T>) {
    return read_record<T>(v);
  } else if constexpr (Kind<T>::optional) {
    if (v.is_null()) return T{};
    auto r = read_value<typename T::value_type>(v);
    if (!r) return fail(std::move(r).error());
    return T(std::move(*r));
  } else if constexpr (Kind<T>::vector) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const Json& element : v) {
      auto r = read_value<typename T::value_type>(element);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    return read<T>(v);
  }
}

// A list whose element errors are labelled with their index.
template <class T>
Result<T> read_labelled(const Json& v, std::string_view label, bool& element_failed) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  T out;
  out.reserve(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    auto r = read_value<typename T::value_type>(v[k]);
    if (!r) {
      element_failed = true;
      return fail(element_error(label, k, r.error()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// Calls f(field) for each field of T in declaration order, the field a constant expression so
// that a field's converters decide at compile time which generic form is instantiated.
template <class T, std::size_t I>
inline constexpr const auto& field_at = std::get<I>(declaration<T>.list);

// `,"<key>":`, the text before a member's value in compact form.
template <class T, std::size_t I>
inline constexpr auto member_key = [] {
  constexpr std::string_view key = field_at<T, I>.key;
  std::array<char, key.size() + 4> text{};
  text[0] = ',';
  text[1] = '"';
  for (std::size_t k = 0; k < key.size(); ++k) text[k + 2] = key[k];
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  return text;
}();

template <class T, class F>
void each_field(F&& f) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(declaration<T>.list)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<n>{});
}

// Whether f's member is left out of `record` when it is written.
template <class R, class M>
bool omitted(const Field<R, M>& f, const R& record) {
  if constexpr (Kind<M>::optional) return f.rules.written == Written::when_present && !(record.*f.member);
  return false;
}

template <class T>
bool stream_value(json_stream::Reader& in, T& out) {
  if constexpr (Declared<T>) {
    return stream_record(in, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.read_string(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return in.read_u64(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.read_bool(out);
  } else {
    static_assert(Kind<T>::vector, "the pull reader reads strings, u64, booleans, lists and records");
    if (!in.begin_array()) return false;
    bool first = true;
    while (in.next_element(first))
      if (!stream_value(in, out.emplace_back())) return false;
    return !in.failed();
  }
}

template <class T>
constexpr std::uint64_t required_mask() {
  std::uint64_t mask = 0;
  std::apply(
      [&](const auto&... f) {
        std::uint64_t bit = 1;
        ((mask |= f.rules.read == Read::required ? bit : 0, bit <<= 1), ...);
      },
      declaration<T>.list);
  return mask;
}

}  // namespace record_detail

// The record as a Json object, members in declaration order.
template <Declared T>
Json record_value(const T& record) {
  Json out(Json::value_t::object);
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(record_detail::declaration<T>.list)>>);
  record_detail::each_field<T>([&](auto index) {
    constexpr const auto& f = record_detail::field_at<T, index.value>;
    if (record_detail::omitted(f, record)) return;
    if constexpr (f.has_writer) object.emplace_back(std::string(f.key), f.writer(record.*f.member));
    else object.emplace_back(std::string(f.key), record_detail::value(record.*f.member));
  });
  return out;
}

// Appends exactly json::compact(record_value(record)), without building the value. Keys are
// written as they are declared: plain names, nothing to escape.
template <Declared T>
void append_record(std::string& out, const T& record) {
  bool first = true;
  out.push_back('{');
  record_detail::each_field<T>([&](auto index) {
    constexpr const auto& f = record_detail::field_at<T, index.value>;
    if (record_detail::omitted(f, record)) return;
    // `,"key":` in one piece, without its comma for the first member.
    constexpr const auto& key = record_detail::member_key<T, index.value>;
    out.append(key.data() + first, key.size() - first);
    first = false;
    if constexpr (f.has_writer) append_compact(out, f.writer(record.*f.member));
    else record_detail::append(out, record.*f.member);
  });
  out.push_back('}');
}

// The compact text of one record.
template <Declared T>
std::string record_text(const T& record) {
  std::string out;
  append_record(out, record);
  return out;
}

// Reads the record through RecordReader with its messages: fields in declaration order, the
// first error returned, "key `<key>`: " before it in a keyed record.
template <Declared T>
Result<T> read_record(const Json& value) {
  constexpr const auto& decl = record_detail::declaration<T>;
  auto reader = TRY(RecordReader::open(value, decl.name, decl.keys(),
                                       {.allow_array = decl.style.allow_array, .deny_unknown = decl.style.deny_unknown}));
  T out{};
  Status status = ok();
  record_detail::each_field<T>([&](auto index) {
    constexpr const auto& f = record_detail::field_at<T, index.value>;
    using Member = std::remove_cvref_t<decltype(out.*f.member)>;
    if (!status) return;
    const Json* v = reader.find(f.key);
    if (!v) {
      if (f.rules.read == Read::required) status = fail(reader.missing(f.key));
      return;
    }
    bool labelled = false;  // an element's error, already labelled: no key prefix
    Result<Member> r = [&]() -> Result<Member> {
      if constexpr (f.has_reader) {
        return f.reader(*v);
      } else if constexpr (record_detail::Kind<Member>::vector && !f.rules.element_label.empty()) {
        return record_detail::read_labelled<Member>(*v, f.rules.element_label, labelled);
      } else {
        return record_detail::read_value<Member>(*v);
      }
    }();
    if (!r) {
      status = fail(decl.style.keyed && !labelled ? record_detail::keyed(f.key, r.error()) : std::move(r).error());
      return;
    }
    out.*f.member = std::move(*r);
  });
  if (!status) return fail(std::move(status).error());
  return out;
}

// The hot path: one record in object form straight from the text, under json_stream's contract:
// any failure, or anything it does not read itself (a field with its own reader), returns false,
// and the caller reads the same text through json::parse and read_record, which word the error.
template <Declared T>
bool stream_record(json_stream::Reader& in, T& record) {
  constexpr const auto& decl = record_detail::declaration<T>;
  constexpr std::uint64_t required = record_detail::required_mask<T>();
  if (!in.begin_object()) return false;
  std::uint64_t seen = 0;
  bool first = true;
  while (auto key = in.next_key(first)) {
    bool matched = false, good = true;
    record_detail::each_field<T>([&](auto index) {
      constexpr const auto& f = record_detail::field_at<T, index.value>;
      constexpr std::uint64_t bit = std::uint64_t{1} << index.value;
      if (matched || *key != f.key) return;
      matched = true;
      if constexpr (f.has_reader) good = false;
      else good = !(seen & bit) && record_detail::stream_value(in, record.*f.member);
      seen |= bit;
    });
    if (!matched) good = !decl.style.deny_unknown && in.skip_value();
    if (!good) return false;
  }
  return !in.failed() && (seen & required) == required;
}

}  // namespace corvanta::json
