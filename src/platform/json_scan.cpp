// The array scanner: one pass over the bytes with the parser's grammar, its UTF-8 rule, its
// nesting limit and its number range, building nothing but the list of element spans.
//
// Canonical form is judged on the way: white space, an escape compact() would not write, a
// number compact() would spell otherwise, or members not in strictly ascending key order clear
// the current element's flag. String runs of plain ASCII are skipped sixteen bytes at a time,
// since string bytes are most of a record's bytes.
#include "platform/json_scan.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json.hpp"
#include "platform/json_number.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace corvanta::json_scan {

namespace {

// As json::parse: the outer array counts as the first level.
constexpr int kMaxDepth = 128;

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Bytes a string holds as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

constexpr bool plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// The first byte at or after `p` that is not plain, or `end`.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare against 0x20 catches control bytes and every byte from 0x80 at once.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && plain(*p)) ++p;
  return p;
}

// The value of the four hex digits at `s` (either case), or -1 when they are not all hex digits.
int32_t hex4(const char* s) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = text::hex_value(s[k]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// --- decoding of valid string tokens, shared by member() and string_value() ---

size_t encode_utf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The decoded bytes of the character at s[i] (a string's text between its quotes), i moved past
// it. A malformed escape is taken byte for byte, so that any input stays within bounds.
size_t decode_one(std::string_view s, size_t& i, char out[4]) {
  const char c = s[i++];
  if (c != '\\' || i >= s.size()) {
    out[0] = c;
    return 1;
  }
  const char e = s[i++];
  switch (e) {
    case 'b': out[0] = '\b'; return 1;
    case 'f': out[0] = '\f'; return 1;
    case 'n': out[0] = '\n'; return 1;
    case 'r': out[0] = '\r'; return 1;
    case 't': out[0] = '\t'; return 1;
    case 'u': break;
    default: out[0] = e; return 1;  // the quote, the backslash and the solidus stand for themselves
  }
  const int32_t first = s.size() - i >= 4 ? hex4(s.data() + i) : -1;
  if (first < 0) {
    out[0] = e;
    return 1;
  }
  i += 4;
  uint32_t cp = static_cast<uint32_t>(first);
  if (cp >= 0xD800 && cp <= 0xDBFF && s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
    const int32_t second = hex4(s.data() + i + 2);
    if (second >= 0xDC00 && second <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
      i += 6;
    }
  }
  return encode_utf8(cp, out);
}

void decode_into(std::string_view s, std::string& out) {
  char buffer[4];
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_one(s, i, buffer);
    out.append(buffer, n);
  }
}

// Whether the text between a key's quotes decodes to `key`, without building the decoded text.
bool decodes_to(std::string_view s, std::string_view key) {
  if (s.find('\\') == std::string_view::npos) return s == key;
  size_t at = 0;
  char buffer[4];
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_one(s, i, buffer);
    if (key.size() - at < n || std::memcmp(key.data() + at, buffer, n) != 0) return false;
    at += n;
  }
  return at == key.size();
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::vector<Element>> run() {
    skip_ws_between();
    if (p_ >= end_ || *p_ != '[') return std::nullopt;
    ++p_;
    depth_ = 1;
    std::vector<Element> out;
    skip_ws_between();
    if (p_ >= end_) return std::nullopt;
    if (*p_ != ']') {
      for (;;) {
        const char* start = p_;
        canonical_ = true;
        if (!value()) return std::nullopt;
        out.push_back({std::string_view(start, static_cast<size_t>(p_ - start)), canonical_});
        skip_ws_between();
        if (p_ >= end_) return std::nullopt;
        if (*p_ == ']') break;
        if (*p_ != ',') return std::nullopt;
        ++p_;
        skip_ws_between();
      }
    }
    ++p_;
    skip_ws_between();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  // White space around the outer array's elements is not part of any element.
  void skip_ws_between() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // White space inside an element: compact() writes none.
  void skip_ws() {
    if (p_ < end_ && is_ws(*p_)) [[unlikely]] {
      canonical_ = false;
      do ++p_;
      while (p_ < end_ && is_ws(*p_));
    }
  }

  bool value() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case '{':
        return object();
      case '[':
        return array();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool enter() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    ++p_;
    return true;
  }

  bool array() {
    if (!enter()) return false;
    skip_ws();
    if (p_ >= end_) return false;
    if (*p_ != ']') {
      for (;;) {
        if (!value()) return false;  // a trailing comma fails here: `]` starts no value
        skip_ws();
        if (p_ >= end_) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
        skip_ws();
      }
    }
    ++p_;
    --depth_;
    return true;
  }

  bool object() {
    if (!enter()) return false;
    skip_ws();
    if (p_ >= end_) return false;
    if (*p_ != '}') {
      std::string_view previous;  // the previous key's bytes between its quotes
      bool previous_escaped = false;
      for (bool first = true;; first = false) {
        if (p_ >= end_ || *p_ != '"') return false;
        const char* key_start = p_ + 1;
        bool escaped = false;
        if (!string(escaped)) return false;
        const std::string_view key(key_start, static_cast<size_t>(p_ - 1 - key_start));
        if (canonical_ && !first) check_order(previous, previous_escaped, key, escaped);
        previous = key;
        previous_escaped = escaped;
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
        if (!value()) return false;
        skip_ws();
        if (p_ >= end_) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        skip_ws();
      }
    }
    ++p_;
    --depth_;
    return true;
  }

  // Canonical members are in strictly ascending byte order of their decoded keys, which also
  // rules out a key written twice.
  void check_order(std::string_view previous, bool previous_escaped, std::string_view key, bool escaped) {
    if (!previous_escaped && !escaped) {
      if (!(previous < key)) canonical_ = false;
      return;
    }
    decoded_previous_.clear();
    decoded_key_.clear();
    decode_into(previous, decoded_previous_);
    decode_into(key, decoded_key_);
    if (!(decoded_previous_ < decoded_key_)) canonical_ = false;
  }

  // At the opening quote; on success just past the closing one. `escaped` tells whether the
  // string held a backslash, that is whether its bytes differ from its text.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const int length = utf8::sequence_length(
            std::string_view(begin_, static_cast<size_t>(end_ - begin_)), static_cast<size_t>(p_ - begin_));
        if (length <= 0) return false;
        p_ += length;
      }
    }
  }

  // At the backslash; on success past the escape. compact() escapes only the quote, the
  // backslash, the five short control escapes and, as \u00xx in lower case, the other control
  // bytes; any other escape means the text is not compact's.
  bool escape() {
    ++p_;
    if (p_ >= end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case '/':
        canonical_ = false;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 4) return false;
    const char* digits = p_;
    const int32_t first = hex4(digits);
    if (first < 0) return false;
    p_ += 4;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first >= 0xD800 && first <= 0xDBFF) {
      // A high surrogate must be followed at once by an escaped low one; compact() writes the
      // pair as raw UTF-8.
      canonical_ = false;
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
      const int32_t second = hex4(p_ + 2);
      if (second < 0xDC00 || second > 0xDFFF) return false;
      p_ += 6;
      return true;
    }
    const bool short_form = first == '\b' || first == '\f' || first == '\n' || first == '\r' || first == '\t';
    if (first >= 0x20 || short_form || !is_lower_hex(digits[3])) canonical_ = false;
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return p_ > start;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_) return false;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else if (!digits()) {
      return false;
    }
    const size_t int_digits = static_cast<size_t>(p_ - int_start);
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (!is_float) {
      // An integer the parser keeps as one is written back digit for digit; "-0" is kept as a
      // float and written "-0.0".
      if (int_digits < 19) {
        if (negative && *int_start == '0') canonical_ = false;
        return true;
      }
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(int_start, p_, magnitude);
      if (ec == std::errc() && (!negative || magnitude <= uint64_t{1} << 63)) return true;
      // Beyond 64 bits the parser keeps the nearest float.
    }
    return floating(start);
  }

  bool floating(const char* start) {
    const std::string_view text(start, static_cast<size_t>(p_ - start));
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (json::magnitude_at_least_one(text)) return false;
      canonical_ = false;  // read as zero, written "0.0"
      return true;
    }
    if (ec != std::errc() || ptr != p_) return false;
    if (canonical_) canonical_ = json::compact(Json(d)) == text;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool canonical_ = true;
  std::string decoded_previous_;
  std::string decoded_key_;
};

// Past the string token opening at `p` (its closing quote), or `end` when it does not close.
const char* string_end(const char* p, const char* end) {
  for (++p;;) {
    p = skip_plain(p, end);
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    p += *p == '\\' ? 2 : 1;
  }
}

// Past the compact value opening at `p`, or `end`.
const char* value_end(const char* p, const char* end) {
  if (p >= end) return end;
  if (*p == '"') return string_end(p, end);
  if (*p != '{' && *p != '[') {
    while (p < end && *p != ',' && *p != '}' && *p != ']') ++p;
    return p;
  }
  int depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = string_end(p, end);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  return end;
}

}  // namespace

std::optional<std::vector<Element>> split_array(std::string_view text) { return Scanner(text).run(); }

std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  const char* p = object.data();
  const char* end = p + object.size();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  // A canonical object holds each key once, so the first match is the member.
  while (p < end && *p == '"') {
    const char* key_start = p;
    p = string_end(p, end);
    if (p >= end || *p != ':' || p - key_start < 2) return std::nullopt;
    const std::string_view this_key(key_start + 1, static_cast<size_t>(p - key_start - 2));
    const char* value_start = ++p;
    p = value_end(p, end);
    if (p == value_start) return std::nullopt;
    if (decodes_to(this_key, key)) return std::string_view(value_start, static_cast<size_t>(p - value_start));
    if (p >= end || *p != ',') break;
    ++p;
  }
  return std::nullopt;
}

std::string string_value(std::string_view token) {
  if (token.size() < 2) return std::string();
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::string out;
  out.reserve(inner.size());
  decode_into(inner, out);
  return out;
}

}  // namespace corvanta::json_scan
