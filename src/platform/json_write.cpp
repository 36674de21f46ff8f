// The writers: compact and pretty text, the canonical form and its streamed hash, semantic
// equality, and the short descriptions of values that reader messages quote.
#include "platform/json.hpp"
#include "platform/json_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

namespace corvanta::json {

namespace {

// ---------------------------------------------------------------------------------------------
// Numbers as text

struct Decimal {
  // The sign is kept apart from the digits, so -0.0 keeps its minus: it gives negative = true, the
  // single digit "0" and kk = 1, and is written "-0.0".
  bool negative = false;
  char digits[24] = {};
  int length = 0;  // significant digits
  // For 1234.5 the digits are "12345", length is 5 and kk is 4, so kk counts the digits before the
  // decimal point. Zero falls outside the stated range and gets kk = 1.
  int kk = 0;      // 10^(kk-1) <= |value| < 10^kk
};

// The shortest digits that read back as exactly d.
Decimal shortest(double d) {
  // The shortest scientific form of a double takes at most 24 characters (sign, 17 digits, point,
  // 'e', sign, three exponent digits), so the conversion cannot run out of room and its error code
  // is not checked. The value must be finite; both callers deal with NaN and infinities first,
  // since those have no digits or 'e' to parse.
  char tmp[40];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::scientific);
  Decimal out;
  const char* p = tmp;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits[out.length++] = *p;
  ++p;  // 'e'
  // std::to_chars writes a sign in every exponent, but std::from_chars does not accept a plus, so
  // the sign is read by hand and applied afterwards.
  bool neg_exp = *p == '-';
  ++p;  // sign
  int exponent = 0;
  std::from_chars(p, r.ptr, exponent);
  // Scientific form has one digit before the point, hence the + 1: 1.2345e+03 gives kk = 4.
  out.kk = (neg_exp ? -exponent : exponent) + 1;
  return out;
}

void append_int(std::string& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Compact form: plain notation for magnitudes from 1e-5 up to 1e16, exponent otherwise; always a
// fraction or an exponent, so a float never reads back as an integer.
void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  Decimal dec = shortest(d);
  std::string_view digits(dec.digits, static_cast<size_t>(dec.length));
  // k is the number of zeros to add after the digits; when negative, -k digits belong after the
  // point. For 1500.0 the digits are "15", so n = 2, kk = 4, k = 2 and the text is "1500.0".
  const int n = dec.length, kk = dec.kk, k = kk - n;
  if (dec.negative) out.push_back('-');
  // The limit on kk puts the switch at 1e16: 1e15 has kk = 16 and is written out in full, while
  // 1e16 has kk = 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so kk < n and at least one digit is left for the fraction: 1234.5 splits
    // into "1234" and "5".
    out.append(digits.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk = -3, giving "0." then "000" then "12". The smallest power of
    // ten written this way is 1e-5 (kk = -4); 1e-6 becomes "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    // One digit stands before the point, so the exponent is kk - 1: digits "15" with kk = -6
    // become "1.5e-7". A single digit gets no point, as the exponent already marks it as a float.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    append_int(out, kk - 1);
  }
}

namespace {

// Messages show a float in plain notation, never with an exponent, always with a fraction.
std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  Decimal dec = shortest(d);
  std::string_view digits(dec.digits, static_cast<size_t>(dec.length));
  const int n = dec.length, kk = dec.kk, k = kk - n;
  std::string out = dec.negative ? "-" : "";
  // Unlike append_float there is no upper limit on kk, so 1e20 is written as a 1, twenty zeros and
  // ".0".
  if (k >= 0) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0) {
    out.append(digits.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(kk)));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writers

struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view s) { out.append(s); }
};

// Feeds the digest in blocks, so the serialisation of a large value never exists whole.
constexpr size_t kHashBlock = 32 * 1024;
// A stretch at least this long is handed to the digest directly rather than copied first.
constexpr size_t kHashDirect = 4 * 1024;

// Borrows the buffer and digest of a CompactHasher, so a sink can be made for each call: bytes
// still in the buffer when it goes away wait there for the next call or for flush().
struct HashSink {
  std::string& buffer;
  hash::Sha256& sha;
  void spill() {
    // The buffer is under one block before each append, and buffered stretches are shorter than
    // kHashDirect, so it stays below 36 KiB.
    if (buffer.size() >= kHashBlock) {
      sha.update(buffer);
      buffer.clear();
    }
  }
  void put(char c) {
    buffer.push_back(c);
    spill();
  }
  void put(std::string_view s) {
    // A long stretch (a large string's text) goes to the digest as it stands, not via the buffer.
    if (s.size() >= kHashDirect) {
      // The buffered bytes come earlier in the text, so they must reach the digest before s;
      // swapping the two would change the hash.
      sha.update(buffer);
      buffer.clear();
      sha.update(s);
      return;
    }
    buffer.append(s);
    spill();
  }
};

// Whether any of the eight bytes of `word` must be escaped: a control byte, '"' or '\\'. Each
// test is exact for "any byte": a borrow only runs upward from a byte that is itself flagged.
constexpr bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows and sets its top bit, while ~v drops bytes whose top
  // bit was already set. The XORs below turn a '"' or '\\' byte into zero so that this test finds
  // it.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The same trick with 0x20: a newline, 0x0A, becomes 0xEA and is flagged, while 'A', 0x41,
  // becomes 0x21 and is not. Bytes from 0x80 up are masked out by ~word, so UTF-8 text takes the
  // fast path.
  return ((word - kOnes * 0x20) & ~word & kHigh) != 0 || has_zero(word ^ (kOnes * '"')) ||
         has_zero(word ^ (kOnes * '\\'));
}

template <class Sink>
void write_string(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  // Start of the plain bytes not yet written. They go out in one piece when an escape or the end
  // is reached: for ab"c the puts are ab, then \", then c.
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    // Long plain stretches (most text) are passed over a word at a time.
    while (k + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy permits a read at any alignment. Byte order does not matter, because the test only
      // asks whether some byte in the word needs escaping.
      std::memcpy(&word, s.data() + k, sizeof word);
      if (needs_escape(word)) break;
      k += 8;
    }
    // Skipping words can land exactly on the end, where s[k] must not be read.
    if (k == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.put(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(std::string_view(esc, 6));
      }
    }
  }
  out.put(s.substr(run));
  out.put('"');
}

template <class Sink, class T>
void write_integer(Sink& out, T v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
  // fail for lack of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

template <class Sink>
void write_scalar(Sink& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out.put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
      break;
    case Json::value_t::number_integer:
      write_integer(out, v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      write_integer(out, v.get<uint64_t>());
      break;
    case Json::value_t::number_float: {
      std::string text;
      append_float(text, v.get<double>());
      out.put(text);
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    // Bytes are written as an array of numbers, so the two bytes 1 and 255 give [1,255].
    case Json::value_t::binary: {
      out.put('[');
      bool first = true;
      for (uint8_t b : v.get_binary()) {
        if (!first) out.put(',');
        first = false;
        write_integer(out, static_cast<unsigned>(b));
      }
      out.put(']');
      break;
    }
    default:  // null, and a discarded parse result
      out.put("null");
  }
}

// ---------------------------------------------------------------------------------------------
// Object views

using MemberView = std::pair<std::string_view, const Json*>;

// Members sorted by key (unsigned byte order), one per key, the last occurrence winning.
std::vector<MemberView> last_wins(const Json::object_t& object) {
  // The views point into the object's own keys and values, so the object must outlive the result
  // and stay unchanged while it is used.
  std::vector<MemberView> view;
  view.reserve(object.size());
  for (const auto& [key, member] : object) view.emplace_back(key, &member);
  // The sort must be stable: equal keys then keep their original order, and the last of each group
  // is the last occurrence.
  std::stable_sort(view.begin(), view.end(),
                   [](const MemberView& a, const MemberView& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t k = 0; k < view.size(); ++k) {
    // Skips a member when the next has the same key. Members a:1, b:2, a:3 sort to a:1, a:3, b:2
    // and leave a:3, b:2. Since kept never passes k, compacting in place overwrites nothing still
    // to be read.
    if (k + 1 < view.size() && view[k + 1].first == view[k].first) continue;
    view[kept++] = view[k];
  }
  view.resize(kept);
  return view;
}

// Members as they stand, or (Sorted) in ascending byte order of keys with the last of duplicate
// members winning: compact(canonical(v)), written without building the sorted copy.
template <bool Sorted = false, class Sink>
void write_compact(Sink& out, const Json& v) {
  if (v.is_array()) {
    out.put('[');
    bool first = true;
    for (const Json& element : v.get_ref<const Json::array_t&>()) {
      if (!first) out.put(',');
      first = false;
      write_compact<Sorted>(out, element);
    }
    out.put(']');
  } else if (v.is_object()) {
    out.put('{');
    bool first = true;
    // Shared by both branches below, so sorted and unsorted output differ only in which members
    // are visited and in what order. The recursion carries Sorted down to nested objects.
    auto member = [&](std::string_view key, const Json& value) {
      if (!first) out.put(',');
      first = false;
      write_string(out, key);
      out.put(':');
      write_compact<Sorted>(out, value);
    };
    const auto& object = v.get_ref<const Json::object_t&>();
    if constexpr (Sorted) {
      for (const auto& [key, value] : last_wins(object)) member(key, *value);
    } else {
      for (const auto& [key, value] : object) member(key, value);
    }
    out.put('}');
  } else {
    write_scalar(out, v);
  }
}

void write_pretty(std::string& out, const Json& v, size_t indent) {
  StringSink sink{out};
  auto newline = [&](size_t width) {
    out.push_back('\n');
    out.append(width, ' ');
  };
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const Json& element : v.get_ref<const Json::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 2);
      write_pretty(out, element, indent + 2);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 2);
      write_string(sink, key);
      out += ": ";
      write_pretty(out, member, indent + 2);
    }
    newline(indent);
    out.push_back('}');
  } else {
    // Scalars and empty containers end up here, so an empty array or object stays on one line as
    // [] or {}.
    write_compact(sink, v);
  }
}


bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  int64_t sv = s.get<int64_t>();
  // The sign is tested before the cast, because -1 cast to uint64_t would equal
  // 18446744073709551615.
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string compact(const Json& v) {
  std::string out;
  StringSink sink{out};
  write_compact(sink, v);
  return out;
}

void append_string(std::string& out, std::string_view s) {
  StringSink sink{out};
  write_string(sink, s);
}

void append_compact(std::string& out, const Json& v) {
  StringSink sink{out};
  write_compact(sink, v);
}

std::string canonical_compact(const Json& v) {
  std::string out;
  append_canonical(out, v);
  return out;
}

// Appends after whatever out already holds, as append_string and append_compact do.
void append_canonical(std::string& out, const Json& v) {
  StringSink sink{out};
  write_compact<true>(sink, v);
}

namespace {

// Compares what is written with `expected` as it goes.
struct CompareSink {
  std::string_view expected;
  std::size_t at = 0;
  bool same = true;
  void put(char c) {
    // Once same is false it stays false, but at keeps counting, so it ends as the full length of
    // the canonical text.
    same = same && at < expected.size() && expected[at] == c;
    ++at;
  }
  void put(std::string_view s) {
    // at may already be past the end of expected; testing that first keeps the unsigned
    // subtraction from wrapping.
    same = same && at <= expected.size() && expected.size() - at >= s.size() &&
           expected.substr(at, s.size()) == s;
    at += s.size();
  }
};

}  // namespace

bool canonical_equals(const Json& v, std::string_view bytes) {
  CompareSink sink{bytes};
  write_compact<true>(sink, v);
  // The length check catches the case where the written text is only a prefix of bytes, which same
  // alone would miss.
  return sink.same && sink.at == bytes.size();
}

std::string pretty(const Json& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// Takes the value by copy or move and rebuilds objects at every depth; arrays keep their element
// order. Pass an rvalue to avoid copying a large tree.
Json canonical(Json v) {
  if (v.is_array()) {
    for (Json& element : v.get_ref<Json::array_t&>()) element = canonical(std::move(element));
    return v;
  }
  if (!v.is_object()) return v;
  auto& object = v.get_ref<Json::object_t&>();
  // Positions are sorted rather than members, since the ordered map stores its keys as const and
  // its entries cannot be assigned.
  std::vector<size_t> order(object.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares as unsigned bytes, so keys beyond ASCII sort after it.
  auto* members = object.data();  // the map's operator[] takes a key, not a position
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  Json result(Json::value_t::object);
  auto& sorted = result.get_ref<Json::object_t&>();
  sorted.reserve(object.size());
  for (size_t k = 0; k < order.size(); ++k) {
    auto& member = members[order[k]];
    if (k + 1 < order.size() && members[order[k + 1]].first == member.first) continue;
    // emplace_back appends without the key search that the map's emplace makes, which is sound
    // because duplicates were skipped above. Only the value is moved out, so the key comparison on
    // the next round still sees intact keys.
    sorted.emplace_back(member.first, canonical(std::move(member.second)));
  }
  return result;
}

bool equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // An integer never equals a float here, so 1 and 1.0 differ. Two floats compare by value: NaN
    // is unequal to itself, and 0.0 equals -0.0 although their texts differ.
    if (a.is_number_float() || b.is_number_float())
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    return is_integer(a) && is_integer(b) && integers_equal(a, b);
  }
  // Must follow the number branch, because a signed 5 and an unsigned 5 have different types yet
  // count as equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k)
        if (!equal(x[k], y[k])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Comparing the sorted, deduplicated views makes member order irrelevant:
      // {"a":1,"b":2,"a":3} equals {"b":2,"a":3}.
      auto x = last_wins(a.get_ref<const Json::object_t&>());
      auto y = last_wins(b.get_ref<const Json::object_t&>());
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k)
        if (x[k].first != y[k].first || !equal(*x[k].second, *y[k].second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// Searches at every depth, but compares keys only within one object, so the same key in a parent
// and its child is no duplicate.
bool has_duplicate_keys(const Json& v) {
  if (v.is_array()) {
    for (const Json& element : v.get_ref<const Json::array_t&>())
      if (has_duplicate_keys(element)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  const auto& object = v.get_ref<const Json::object_t&>();
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& [key, member] : object) {
    if (has_duplicate_keys(member)) return true;
    keys.push_back(key);
  }
  // Sorting brings equal keys side by side, so one pass over neighbours finds a repeat.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

void CompactHasher::flush() {
  sha_.update(buffer_);
  buffer_.clear();
}

// Feeds the text as it stands, without quotes or escapes. The digest depends only on the joined
// bytes, so raw and value calls can be mixed to build up one document.
void CompactHasher::raw(std::string_view text) {
  HashSink sink{buffer_, sha_};
  sink.put(text);
}

void CompactHasher::value(const Json& v) {
  HashSink sink{buffer_, sha_};
  write_compact(sink, v);
}

void CompactHasher::canonical_value(const Json& v) {
  HashSink sink{buffer_, sha_};
  write_compact<true>(sink, v);
}

std::string CompactHasher::finish() {
  // Sinks spill only full blocks or before a long stretch, so the tail is still in the buffer and
  // must be fed in before the digest is read.
  flush();
  return sha_.hex();
}

// Hashes members in the order they stand, duplicates included, so {"a":1,"b":2} and {"b":2,"a":1}
// give different hashes. Use free_form_hash where member order must not count.
std::string canonical_hash(const Json& v) {
  CompactHasher hasher;
  hasher.value(v);
  return hasher.finish();
}

std::string free_form_hash(const Json& v) {
  CompactHasher hasher;
  hasher.canonical_value(v);
  return hasher.finish();
}

// Scalars are quoted with their value, while arrays, objects and binary values are named by kind
// only, which keeps messages short however large the value is.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", plain_float(v.get<double>()));
    case Json::value_t::string:
      return "string " + debug_string(v.get_ref<const std::string&>());
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

}  // namespace corvanta::json
