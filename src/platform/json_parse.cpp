// The strict parser: RFC 8259, invalid UTF-8 refused, duplicate keys kept, number kinds kept.
#include "platform/json.hpp"
#include "platform/json_number.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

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
// Parser

// Deep enough for any record we hold, shallow enough that a hostile file cannot exhaust the
// stack of a recursive descent (sanitizer builds have large frames).
constexpr int kMaxDepth = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether all eight bytes of `word` are ASCII a string holds as it stands: no control byte, no
// byte from 0x80 up, no '"' and no '\\'. Each test is exact for "any byte": a borrow only runs
// upward from a byte that is itself flagged.
constexpr bool plain_ascii(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  return (word & kHigh) == 0 && ((word - kOnes * 0x20) & kHigh) == 0 &&
         !has_zero(word ^ (kOnes * '"')) && !has_zero(word ^ (kOnes * '\\'));
}

using text::hex_value;

// Error positions: an error is reported at a byte index; the column is the number of bytes of
// that line before the index. "At the offending byte" is therefore index + 1 (a 1-based
// column), and end of input is the length of the last line.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text.data()), n_(text.size()) {}

  Result<Json> run() {
    Json out;
    if (!value(out)) return fail(std::move(error_));
    skip_ws();
    if (i_ < n_) {
      peek_fail("trailing characters");
      return fail(std::move(error_));
    }
    return out;
  }

 private:
  bool fail_at(size_t index, std::string_view what) {
    error_ = error_at(std::string_view(s_, n_), index, what);
    return false;
  }
  bool peek_fail(std::string_view what) { return fail_at(std::min(n_, i_ + 1), what); }
  bool eof_fail(std::string_view what) { return fail_at(n_, what); }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }

  bool value(Json& out) {
    skip_ws();
    if (i_ >= n_) return eof_fail(kEofValue);
    switch (s_[i_]) {
      case 'n':
        return literal("null", Json(nullptr), out);
      case 't':
        return literal("true", Json(true), out);
      case 'f':
        return literal("false", Json(false), out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number(out);
        return peek_fail("expected value");
    }
  }

  bool literal(std::string_view word, Json v, Json& out) {
    for (char expected : word) {
      if (i_ >= n_) return eof_fail(kEofValue);
      if (s_[i_++] != expected) return fail_at(i_, "expected ident");
    }
    out = std::move(v);
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    return i_ > start;
  }

  // After a required digit position: end of input or the wrong byte.
  bool digit_fail() {
    if (i_ >= n_) return eof_fail(kEofValue);
    return fail_at(i_ + 1, kInvalidNumber);
  }

  bool number(Json& out) {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const size_t int_start = i_;
    if (i_ >= n_) return eof_fail(kEofValue);
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < n_ && is_digit(s_[i_])) return fail_at(i_ + 1, kInvalidNumber);
    } else if (!digits()) {
      return fail_at(i_ + 1, kInvalidNumber);
    }
    const size_t int_end = i_;
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digits()) return digit_fail();
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return digit_fail();
    }
    const size_t end = i_;

    if (!is_float) {
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(s_ + int_start, s_ + int_end, magnitude);
      if (ec == std::errc()) {
        if (!negative) {
          out = Json(magnitude);
          return true;
        }
        // An integer has no negative zero; keep the sign the text wrote.
        if (magnitude == 0) {
          out = Json(-0.0);
          return true;
        }
        if (magnitude <= uint64_t{1} << 63) {
          out = Json(static_cast<int64_t>(0 - magnitude));
          return true;
        }
      }
      // Beyond 64 bits: the value is kept as the nearest float.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(s_ + start, s_ + end, d);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(std::string_view(s_ + start, end - start)))
        return fail_at(end, "number out of range");
      d = negative ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
    } else if (ec != std::errc() || ptr != s_ + end) {
      return fail_at(end, kInvalidNumber);
    }
    out = Json(d);
    return true;
  }

  bool hex4(uint32_t& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return eof_fail(kEofString);
    }
    uint32_t v = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_ + k]);
      if (h < 0) good = false;
      v = (v << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!good) return fail_at(i_, kInvalidEscape);
    out = v;
    return true;
  }

  bool escape(std::string& out) {
    if (i_ >= n_) return eof_fail(kEofString);
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail_at(i_, kInvalidEscape);
    }
    uint32_t first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_at(i_, kLoneSurrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      utf8::append(out, first);
      return true;
    }
    // A high surrogate must be followed at once by an escaped low surrogate.
    for (char expected : {'\\', 'u'}) {
      if (i_ >= n_) return eof_fail(kEofString);
      if (s_[i_++] != expected) return fail_at(i_, kEndOfHexEscape);
    }
    uint32_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_at(i_, kLoneSurrogate);
    utf8::append(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // Length of the valid UTF-8 sequence at `at`, 0 when it is malformed, or -1 when the input
  // ends inside it.
  int utf8_length(size_t at) const { return utf8::sequence_length(std::string_view(s_, n_), at); }

  // Malformed UTF-8 is reported once the whole string has been read, at its closing quote, so
  // a string's structural faults (end of input, a control byte, a bad escape) come first.
  bool string(std::string& out) {
    ++i_;  // opening quote
    size_t run = i_;
    bool bad_utf8 = false;
    for (;;) {
      // Plain ASCII stretches (most text) are passed over a word at a time.
      while (i_ + 8 <= n_) {
        std::uint64_t word;
        std::memcpy(&word, s_ + i_, sizeof word);
        if (!plain_ascii(word)) break;
        i_ += 8;
      }
      if (i_ >= n_) return eof_fail(kEofString);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_ + run, i_ - run);
        ++i_;
        if (bad_utf8) return fail_at(i_, "invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(s_ + run, i_ - run);
        ++i_;
        if (!escape(out)) return false;
        run = i_;
      } else if (c < 0x20) {
        return fail_at(i_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        ++i_;
      } else {
        int len = utf8_length(i_);
        if (len < 0) return eof_fail(kEofString);
        if (len == 0) {
          bad_utf8 = true;
          len = 1;
        }
        i_ += static_cast<size_t>(len);
      }
    }
  }

  bool enter() {
    if (depth_ >= kMaxDepth) return peek_fail("recursion limit exceeded");
    ++depth_;
    ++i_;
    return true;
  }

  bool array(Json& out) {
    if (!enter()) return false;
    Json result(Json::value_t::array);
    auto& elements = result.get_ref<Json::array_t&>();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ >= n_) return eof_fail(kEofList);
      if (s_[i_] == ']') break;
      if (!first) {
        if (s_[i_] != ',') return peek_fail("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (i_ >= n_) return eof_fail(kEofValue);
        if (s_[i_] == ']') return peek_fail("trailing comma");
      }
      elements.emplace_back();
      if (!value(elements.back())) return false;
    }
    ++i_;
    --depth_;
    out = std::move(result);
    return true;
  }

  // Members of every open object wait on one shared stack, so each object is built once at its
  // exact size: no per-member duplicate search (that would be quadratic), and no key copied when
  // the member vector grows.
  bool object(Json& out) {
    if (!enter()) return false;
    const size_t base = members_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ >= n_) return eof_fail(kEofObject);
      if (s_[i_] == '}') break;
      if (!first) {
        if (s_[i_] != ',') return peek_fail("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ >= n_) return eof_fail(kEofValue);
      }
      if (s_[i_] == '}') return peek_fail("trailing comma");
      if (s_[i_] != '"') return peek_fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= n_) return eof_fail(kEofObject);
      if (s_[i_] != ':') return peek_fail("expected `:`");
      ++i_;
      Json member;
      if (!value(member)) return false;
      members_.emplace_back(std::move(key), std::move(member));
    }
    ++i_;
    --depth_;
    Json result(Json::value_t::object);
    auto& object = result.get_ref<Json::object_t&>();
    object.reserve(members_.size() - base);
    for (size_t k = base; k < members_.size(); ++k)
      object.emplace_back(std::move(members_[k].first), std::move(members_[k].second));
    members_.resize(base);
    out = std::move(result);
    return true;
  }

  const char* s_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  std::string error_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

std::string error_at(std::string_view text, std::size_t index, std::string_view what) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index && k < text.size(); ++k)
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return fmt::format("{} at line {} column {}", what, line, index - line_start);
}

Result<Json> parse(std::string_view text) { return Parser(text).run(); }

bool magnitude_at_least_one(std::string_view number) {
  const char* s = number.data();
  const size_t end = number.size();
  size_t k = 0;
  if (s[k] == '-') ++k;
  int64_t int_digits = 0;  // significant integer digits
  bool leading = true;
  for (; k < end && is_digit(s[k]); ++k) {
    if (leading && s[k] == '0') continue;
    leading = false;
    ++int_digits;
  }
  int64_t frac_zeros = 0;
  bool any_nonzero = int_digits > 0;
  if (k < end && s[k] == '.') {
    for (++k; k < end && is_digit(s[k]); ++k) {
      if (!any_nonzero && s[k] == '0') ++frac_zeros;
      else any_nonzero = true;
    }
  }
  int64_t exponent = 0;
  if (k < end && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    bool neg = false;
    if (s[k] == '+' || s[k] == '-') neg = s[k++] == '-';
    for (; k < end; ++k) exponent = std::min<int64_t>(exponent * 10 + (s[k] - '0'), 1'000'000'000);
    if (neg) exponent = -exponent;
  }
  if (!any_nonzero) return false;
  int64_t position = int_digits > 0 ? int_digits + exponent : exponent - frac_zeros;
  return position > 0;
}

}  // namespace corvanta::json
