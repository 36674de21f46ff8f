// The array scanner: one pass over the bytes with the parser's grammar, its UTF-8 rule, its
// nesting limit and its number range, building nothing but the list of element spans.
//
// Canonical form is judged on the way: white space, an escape compact() would not write, a
// number compact() would spell otherwise, or members not in strictly ascending key order clear
// the current element's flag. String runs of plain ASCII are skipped sixteen bytes at a time,
// since string bytes are most of a record's bytes.
#include "platform/json_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/fork_join.hpp"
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
  return utf8::encode(cp, out);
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

// Unsigned byte order, as std::string compares; keys mostly differ in their first bytes, where an
// inline loop beats a call to memcmp.
inline bool less_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t k = 0; k < n; ++k) {
    const auto x = static_cast<unsigned char>(a[k]);
    const auto y = static_cast<unsigned char>(b[k]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Each step takes the position it starts at and returns the position after what it read, or
// null when the text is refused: the position stays in a register through the whole descent.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  // How a run of elements ended.
  enum class RunEnd {
    refused,  // the text is not accepted from the run's start on
    closed,   // the outer array closed, nothing but white space after it
    joined,   // the next element starts exactly at the run's stop
    overshot  // the next element starts past the stop: the stop was no element's start
  };

  // Past the outer array's opening bracket and the white space after it, or null when the text
  // does not open an array there.
  const char* open() {
    const char* p = skip_ws_between(begin_);
    if (p >= end_ || *p != '[') return nullptr;
    p = skip_ws_between(p + 1);
    return p < end_ ? p : nullptr;
  }

  // Whether the bracket at `p` closes the outer array with only white space after it.
  bool closes_at(const char* p) const { return *p == ']' && skip_ws_between(p + 1) == end_; }

  // The elements from `p`, the first byte of an element of the outer array, to the array's end,
  // or, given a `stop`, until the next element starts at or past it.
  template <class Take>
  RunEnd elements(const char* p, const char* stop, Take&& take) {
    for (;;) {
      const char* start = p;
      depth_ = 1;
      canonical_ = true;
      id_ = {};
      p = value(p);
      if (!p) return RunEnd::refused;
      take(Element{std::string_view(start, static_cast<size_t>(p - start)), canonical_, id_});
      p = skip_ws_between(p);
      if (p >= end_) return RunEnd::refused;
      if (*p == ']') return closes_at(p) ? RunEnd::closed : RunEnd::refused;
      if (*p != ',') return RunEnd::refused;
      p = skip_ws_between(p + 1);
      if (stop && p >= stop) return p == stop ? RunEnd::joined : RunEnd::overshot;
    }
  }

  std::optional<std::vector<Element>> run() {
    const char* p = open();
    if (!p) return std::nullopt;
    std::vector<Element> out;
    if (*p == ']') {
      if (!closes_at(p)) return std::nullopt;
      return out;
    }
    if (elements(p, nullptr, [&](const Element& e) { out.push_back(e); }) != RunEnd::closed) return std::nullopt;
    return out;
  }

  std::optional<size_t> leading_canonical(int depth) {
    depth_ = depth;
    canonical_ = true;
    const char* p = value(begin_);
    if (!p || !canonical_) return std::nullopt;
    return static_cast<size_t>(p - begin_);
  }

 private:
  // White space around the outer array's elements is not part of any element.
  const char* skip_ws_between(const char* p) const {
    while (p < end_ && is_ws(*p)) ++p;
    return p;
  }

  // White space inside an element: compact() writes none.
  const char* skip_ws(const char* p) {
    // Every byte that can follow a token in compact text is above the space.
    if (p < end_ && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) [[unlikely]] {
      canonical_ = false;
      do ++p;
      while (p < end_ && is_ws(*p));
    }
    return p;
  }

  const char* value(const char* p) {
    if (p >= end_) return nullptr;
    switch (*p) {
      case '"': {
        bool escaped = false;
        return string(p, escaped);
      }
      case '{':
        return object(p);
      case '[':
        return array(p);
      case 't':
        return literal(p, "true");
      case 'f':
        return literal(p, "false");
      case 'n':
        return literal(p, "null");
      default:
        return number(p);
    }
  }

  const char* literal(const char* p, std::string_view word) const {
    if (static_cast<size_t>(end_ - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
      return nullptr;
    return p + word.size();
  }

  const char* array(const char* p) {
    if (depth_ >= kMaxDepth) return nullptr;
    ++depth_;
    p = skip_ws(p + 1);
    if (p >= end_) return nullptr;
    if (*p != ']') {
      for (;;) {
        p = value(p);  // a trailing comma fails here: `]` starts no value
        if (!p) return nullptr;
        p = skip_ws(p);
        if (p >= end_) return nullptr;
        if (*p == ']') break;
        if (*p != ',') return nullptr;
        p = skip_ws(p + 1);
      }
    }
    --depth_;
    return p + 1;
  }

  const char* object(const char* p) {
    if (depth_ >= kMaxDepth) return nullptr;
    ++depth_;
    p = skip_ws(p + 1);
    if (p >= end_) return nullptr;
    if (*p != '}') {
      std::string_view previous;  // the previous key's bytes between its quotes
      bool previous_escaped = false;
      for (bool first = true;; first = false) {
        if (p >= end_ || *p != '"') return nullptr;
        const char* key_start = p + 1;
        bool escaped = false;
        p = string(p, escaped);
        if (!p) return nullptr;
        const std::string_view key(key_start, static_cast<size_t>(p - 1 - key_start));
        if (canonical_ && !first) check_order(previous, previous_escaped, key, escaped);
        previous = key;
        previous_escaped = escaped;
        p = skip_ws(p);
        if (p >= end_ || *p != ':') return nullptr;
        const char* value_start = skip_ws(p + 1);
        p = value(value_start);
        if (!p) return nullptr;
        // The element's own id, so that a reader of the row need not scan it again.
        if (depth_ == 2 && !escaped && key == "id")
          id_ = std::string_view(value_start, static_cast<size_t>(p - value_start));
        p = skip_ws(p);
        if (p >= end_) return nullptr;
        if (*p == '}') break;
        if (*p != ',') return nullptr;
        p = skip_ws(p + 1);
      }
    }
    --depth_;
    return p + 1;
  }

  // Canonical members are in strictly ascending byte order of their decoded keys, which also
  // rules out a key written twice.
  void check_order(std::string_view previous, bool previous_escaped, std::string_view key,
                   bool escaped) {
    if (!previous_escaped && !escaped) {
      if (!less_bytes(previous, key)) canonical_ = false;
      return;
    }
    decoded_previous_.clear();
    decoded_key_.clear();
    decode_into(previous, decoded_previous_);
    decode_into(key, decoded_key_);
    if (!(decoded_previous_ < decoded_key_)) canonical_ = false;
  }

  // From the opening quote to just past the closing one. `escaped` tells whether the string
  // held a backslash, that is whether its bytes differ from its text.
  const char* string(const char* p, bool& escaped) {
    ++p;
    for (;;) {
#if defined(__SSE2__)
      if (end_ - p >= 16) {
        // The closing quote is told apart in the same step, so that a plain string ends
        // without reading its last byte again.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto quotes =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
        const auto others = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
        if ((quotes | others) == 0) {
          p += 16;
          continue;
        }
        // The first quote ends the string when no other special byte comes before it.
        const unsigned before_first_quote = (quotes & (0u - quotes)) - 1;
        if (quotes != 0 && (before_first_quote & others) == 0) return p + std::countr_zero(quotes) + 1;
        p += std::countr_zero(others);
      } else {
        p = skip_plain(p, end_);
        if (p >= end_) return nullptr;
      }
#else
      p = skip_plain(p, end_);
      if (p >= end_) return nullptr;
#endif
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') return p + 1;
      if (c == '\\') {
        escaped = true;
        p = escape(p);
        if (!p) return nullptr;
      } else if (c < 0x20) {
        return nullptr;
      } else {
        const int length = utf8::sequence_length(
            std::string_view(begin_, static_cast<size_t>(end_ - begin_)), static_cast<size_t>(p - begin_));
        if (length <= 0) return nullptr;
        p += length;
      }
    }
  }

  // From the backslash to past the escape. compact() escapes only the quote, the backslash, the
  // five short control escapes and, as \u00xx in lower case, the other control bytes; any other
  // escape means the text is not compact's.
  const char* escape(const char* p) {
    ++p;
    if (p >= end_) return nullptr;
    switch (*p++) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return p;
      case '/':
        canonical_ = false;
        return p;
      case 'u':
        break;
      default:
        return nullptr;
    }
    if (end_ - p < 4) return nullptr;
    const char* digits = p;
    const int32_t first = hex4(digits);
    if (first < 0) return nullptr;
    p += 4;
    if (first >= 0xDC00 && first <= 0xDFFF) return nullptr;
    if (first >= 0xD800 && first <= 0xDBFF) {
      // A high surrogate must be followed at once by an escaped low one; compact() writes the
      // pair as raw UTF-8.
      canonical_ = false;
      if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
      const int32_t second = hex4(p + 2);
      if (second < 0xDC00 || second > 0xDFFF) return nullptr;
      return p + 6;
    }
    const bool short_form = first == '\b' || first == '\f' || first == '\n' || first == '\r' || first == '\t';
    if (first >= 0x20 || short_form || !is_lower_hex(digits[3])) canonical_ = false;
    return p;
  }

  // Eight bytes at a time: a byte is a digit when its high nibble is 3 and stays 3 after adding
  // 6. A carry out of a byte only reaches later bytes, so the first non-digit is found exactly.
  const char* digits(const char* p) const {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
      constexpr uint64_t kThrees = 0x3030303030303030;
      constexpr uint64_t kSixes = 0x0606060606060606;
      while (end_ - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        const uint64_t other = ((x & kHigh) ^ kThrees) | (((x + kSixes) & kHigh) ^ kThrees);
        if (other != 0) return p + (std::countr_zero(other) >> 3);
        p += 8;
      }
    }
    while (p < end_ && is_digit(*p)) ++p;
    return p;
  }

  const char* number(const char* start) {
    const char* p = start;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p >= end_) return nullptr;
    const char* int_start = p;
    if (*p == '0') {
      ++p;
      if (p < end_ && is_digit(*p)) return nullptr;
    } else {
      p = digits(p);
      if (p == int_start) return nullptr;
    }
    const char* int_end = p;
    const char* fraction = nullptr;
    if (p < end_ && *p == '.') {
      fraction = ++p;
      p = digits(p);
      if (p == fraction) return nullptr;
    }
    const char* exponent = nullptr;
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      exponent = p;
      p = digits(p);
      if (p == exponent) return nullptr;
    }
    const size_t int_digits = static_cast<size_t>(int_end - int_start);
    if (!fraction && !exponent) {
      // An integer the parser keeps as one is written back digit for digit; "-0" is kept as a
      // float and written "-0.0".
      if (int_digits < 19) {
        if (negative && *int_start == '0') canonical_ = false;
        return p;
      }
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(int_start, int_end, magnitude);
      if (ec == std::errc() && (!negative || magnitude <= uint64_t{1} << 63)) return p;
      // Beyond 64 bits the parser keeps the nearest float.
    } else if (!exponent && int_digits <= 16 && plain_float_is_compact(int_start, int_end, fraction, p)) {
      // In plain notation and short enough that it can neither overflow nor underflow.
      return p;
    }
    return floating(start, p);
  }

  // Whether a float in plain notation (no exponent, at most 16 integer digits) is spelled as
  // compact() spells it, judged from the text alone where that is sure: a decimal of at most 15
  // significant digits is the only one of that length reading back as its double, so it is the
  // shortest, and compact() writes it in plain notation from 1e-5 up to 1e16. Zero and longer
  // digit strings are left to the exact check (false here).
  static bool plain_float_is_compact(const char* int_start, const char* int_end, const char* fraction,
                                     const char* end) {
    const size_t fraction_digits = static_cast<size_t>(end - fraction);
    if (int_end - int_start == 1 && *int_start == '0') {
      // 0.000ddd: at most four zeros before the first significant digit, no trailing zero.
      size_t zeros = 0;
      while (zeros < fraction_digits && fraction[zeros] == '0') ++zeros;
      return zeros < 5 && zeros < fraction_digits && end[-1] != '0' && fraction_digits - zeros <= 15;
    }
    if (fraction_digits == 1 && *fraction == '0') {
      // ddd.0: the integer's digits without its trailing zeros are the significant ones.
      const char* last = int_end;
      while (last[-1] == '0') --last;
      return last - int_start <= 15;
    }
    return end[-1] != '0' && static_cast<size_t>(int_end - int_start) + fraction_digits <= 15;
  }

  // The exact check of a float: the parser's reading and range, then compact()'s spelling.
  const char* floating(const char* start, const char* end) {
    const std::string_view text(start, static_cast<size_t>(end - start));
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, end, d);
    if (ec == std::errc::result_out_of_range) {
      if (json::magnitude_at_least_one(text)) return nullptr;
      canonical_ = false;  // read as zero, written "0.0"
      return end;
    }
    if (ec != std::errc() || ptr != end) return nullptr;
    if (canonical_) {
      float_text_.clear();
      json::append_float(float_text_, d);
      canonical_ = float_text_ == text;
    }
    return end;
  }

  const char* begin_;
  const char* end_;
  int depth_ = 0;
  bool canonical_ = true;
  std::string float_text_;
  std::string_view id_;  // of the element being read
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

namespace {

// Where each run starts: the first element, then guesses spread evenly over the text, each the
// `{` of a `},{` (how one object element follows another in compact text). A guess inside a
// string is found out when the runs are joined.
std::vector<const char*> run_starts(const char* first, const char* end, std::size_t most, std::size_t min_run) {
  std::vector<const char*> starts{first};
  const auto size = static_cast<std::size_t>(end - first);
  const std::size_t runs = std::min(most, std::max<std::size_t>(1, size / std::max<std::size_t>(min_run, 1)));
  static constexpr std::string_view kBetween = "},{";
  for (std::size_t k = 1; k < runs; ++k) {
    const char* from = std::max(first + size / runs * k, starts.back() + 1);
    if (from >= end) break;
    const std::string_view rest(from, static_cast<std::size_t>(end - from));
    const std::size_t at = rest.find(kBetween);
    if (at == std::string_view::npos) break;
    starts.push_back(from + at + 2);
  }
  return starts;
}

}  // namespace

std::optional<std::size_t> split_array_into(std::string_view text, std::span<ElementSink* const> sinks,
                                            std::size_t min_run_bytes) {
  if (sinks.empty()) return std::nullopt;
  using RunEnd = Scanner::RunEnd;
  const char* first = Scanner(text).open();
  if (!first) return std::nullopt;
  if (*first == ']') return Scanner(text).closes_at(first) ? std::optional<std::size_t>(1) : std::nullopt;

  const std::vector<const char*> starts = run_starts(first, text.data() + text.size(), sinks.size(), min_run_bytes);
  const std::size_t runs = starts.size();
  std::vector<RunEnd> ends(runs, RunEnd::refused);
  std::vector<std::exception_ptr> errors(runs);
  auto scan = [&](std::size_t k) {
    try {
      ElementSink& sink = *sinks[k];
      ends[k] = Scanner(text).elements(starts[k], k + 1 < runs ? starts[k + 1] : nullptr,
                                       [&](const Element& e) { sink.take(e); });
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  fork_join::each_at_once(runs, scan);
  // Run k began at an element's start when every run before it joined the next.
  for (std::size_t k = 0; k < runs; ++k) {
    if (errors[k]) std::rethrow_exception(errors[k]);
    if (ends[k] == RunEnd::refused) return std::nullopt;
    if (ends[k] == RunEnd::closed) {
      if (k + 1 == runs) return runs;
      break;
    }
    if (ends[k] == RunEnd::overshot) break;
  }
  for (ElementSink* sink : sinks) sink->clear();
  ElementSink& sink = *sinks[0];
  Scanner whole(text);
  if (whole.elements(first, nullptr, [&](const Element& e) { sink.take(e); }) != RunEnd::closed) return std::nullopt;
  return 1;
}

std::optional<std::size_t> canonical_value(std::string_view text, int depth) {
  if (depth < 0) return std::nullopt;
  return Scanner(text).leading_canonical(depth);
}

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
