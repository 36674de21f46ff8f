/*
 * Turns JSON text into Json values and back, and checks such values against what a caller expects.
 * Reading is a recursive descent over borrowed text: the first failure formats a message with line
 * and column, and false returns unwind to the entry point. Writing is generic over a sink, so one
 * compact form can fill a string or feed a SHA-256 digest in blocks. Parsed objects keep source
 * order and repeated keys; lookup, comparison and sorting let the last occurrence win, while the
 * record reader refuses a repeated declared field. Typed reads and the record reader describe an
 * offending value in the same words.
 */
#include "platform/json.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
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

// Which EOF message appears depends on what was due next, not on the enclosing bracket: "[1" ends
// in a list, but "[1," ends where a value is due. A number or literal cut short also counts as a
// value.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

// Just the four bytes JSON allows between tokens; isspace would also accept vertical tab and form
// feed.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Error positions: an error is reported at a byte index; the column is the number of bytes of
// that line before the index. "At the offending byte" is therefore index + 1 (a 1-based
// column), and end of input is the length of the last line.
class Parser {
 public:
  // The parser borrows the text, so the bytes must outlive it. Parsed strings are copied out, so
  // the resulting Json does not refer back to them.
  explicit Parser(std::string_view text) : s_(text.data()), n_(text.size()) {}

  Result<Json> run() {
    Json out;
    // value() skips leading blanks itself and stops just past the value, so what is left may be
    // nothing but whitespace.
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
    size_t line_start = 0;
    size_t line = 1;
    for (size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error_ = fmt::format("{} at line {} column {}", what, line, index - line_start);
    return false;
  }
  // For a byte looked at but not consumed: i_ still points at it, hence the + 1. Code that has
  // already stepped past the byte calls fail_at(i_) instead, which gives the same column.
  bool peek_fail(std::string_view what) { return fail_at(std::min(n_, i_ + 1), what); }
  bool eof_fail(std::string_view what) { return fail_at(n_, what); }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }

  // Chooses the production from the first byte after whitespace. On success i_ stands just past
  // the value; out is assigned only then, so a failed parse leaves it as it was.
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
      // i_ moves before the comparison result is acted on, so the reported column is that of the
      // first wrong byte: "nulx" fails at column 4.
      if (s_[i_++] != expected) return fail_at(i_, "expected ident");
    }
    out = std::move(v);
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    // False means not a single digit was there, and i_ has not moved, so the caller can report the
    // byte at i_.
    return i_ > start;
  }

  // After a required digit position: end of input or the wrong byte.
  bool digit_fail() {
    if (i_ >= n_) return eof_fail(kEofValue);
    return fail_at(i_ + 1, kInvalidNumber);
  }

  bool number(Json& out) {
    // The text is first checked against the JSON grammar and its bounds recorded, then converted.
    // from_chars alone would accept forms JSON forbids, such as "01" or "1.".
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const size_t int_start = i_;
    if (i_ >= n_) return eof_fail(kEofValue);
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone in the integer part, so "01" fails at the second digit.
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

    // Without a fraction or exponent the number stays an integer: non-negative values are stored
    // as unsigned, negative ones as signed. The typed reads and integers_equal() therefore have to
    // handle both kinds.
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
        // The limit is 2^63, one more than the largest positive int64_t, because the most negative
        // int64_t has that magnitude. Subtracting in unsigned arithmetic avoids negating a signed
        // value that has no positive counterpart: for 5, 0 - 5 wraps to 2^64 - 5, which converts
        // to -5.
        if (magnitude <= uint64_t{1} << 63) {
          out = Json(static_cast<int64_t>(0 - magnitude));
          return true;
        }
      }
      // Beyond 64 bits: the value is kept as the nearest float.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(s_ + start, s_ + end, d);
    // from_chars gives the same error for results too large and too small and leaves d untouched,
    // so the text itself must tell the two apart. "1e400" is refused, while "1e-400" becomes zero
    // with its sign kept.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(start, end)) return fail_at(end, "number out of range");
      d = negative ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
    } else if (ec != std::errc() || ptr != s_ + end) {
      return fail_at(end, kInvalidNumber);
    }
    out = Json(d);
    return true;
  }

  // Whether a (grammar-checked) number is >= 1 in magnitude, so that an out-of-range result
  // is an overflow rather than an underflow.
  bool magnitude_at_least_one(size_t start, size_t end) const {
    // Finds the decimal position of the first nonzero digit: position p means 10^(p-1) <= |value|
    // < 10^p, so p > 0 means at least one. "123e400" gives 3 + 400 = 403; "0.001e400" has two
    // zeros after the point and gives 400 - 2 = 398; "1e-400" gives 1 - 400 = -399.
    size_t k = start;
    if (s_[k] == '-') ++k;
    int64_t int_digits = 0;  // significant integer digits
    bool leading = true;
    for (; k < end && is_digit(s_[k]); ++k) {
      if (leading && s_[k] == '0') continue;
      leading = false;
      ++int_digits;
    }
    int64_t frac_zeros = 0;
    bool any_nonzero = int_digits > 0;
    if (k < end && s_[k] == '.') {
      for (++k; k < end && is_digit(s_[k]); ++k) {
        // Zeros count only until the first nonzero digit of the whole number, so with a nonzero
        // integer part frac_zeros stays 0.
        if (!any_nonzero && s_[k] == '0') ++frac_zeros;
        else any_nonzero = true;
      }
    }
    int64_t exponent = 0;
    if (k < end && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool neg = false;
      if (s_[k] == '+' || s_[k] == '-') neg = s_[k++] == '-';
      // The cap keeps a very long exponent from overflowing int64_t: once at 1'000'000'000,
      // another step reaches about ten times that, which still fits, and is cut back again.
      for (; k < end; ++k) exponent = std::min<int64_t>(exponent * 10 + (s_[k] - '0'), 1'000'000'000);
      if (neg) exponent = -exponent;
    }
    // Zero with a huge exponent, such as "0e999", is still zero and must not count as an overflow.
    if (!any_nonzero) return false;
    int64_t position = int_digits > 0 ? int_digits + exponent : exponent - frac_zeros;
    return position > 0;
  }

  bool hex4(uint32_t& out) {
    // Written as a subtraction because i_ never exceeds n_ here, so the difference cannot wrap.
    // Fewer than four bytes left is reported as the end of the string, whatever those bytes are.
    if (n_ - i_ < 4) {
      i_ = n_;
      return eof_fail(kEofString);
    }
    uint32_t v = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_ + k]);
      // A bad digit does not stop the loop: the four bytes are consumed first, so the error stands
      // at the last of them wherever the bad one was.
      if (h < 0) good = false;
      v = (v << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!good) return fail_at(i_, kInvalidEscape);
    out = v;
    return true;
  }

  bool escape(std::string& out) {
    // Entered with i_ just past the backslash; on success i_ is past the whole escape, including
    // both halves of a surrogate pair. The decoded character is appended as UTF-8.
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
    // A low surrogate cannot come first. The high range 0xD800 to 0xDBFF needs a partner, and
    // other values are code points in their own right.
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
    // Each half carries ten bits of the code point above 0x10000. For D83D and DE00 that is
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    utf8::append(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // Length of the valid UTF-8 sequence at i_, 0 when it is malformed, or -1 when the input
  // ends inside it.
  int utf8_length(size_t at) const {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char c0 = byte(at);
    int need = 0;
    // Only the first continuation byte has a narrower range after certain lead bytes; the later
    // ones use the full 0x80 to 0xBF. E0 80 80 is thus refused at its second byte because E0
    // demands at least A0 there.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      need = 2;
      if (c0 == 0xE0) lo = 0xA0;  // overlong
      if (c0 == 0xED) hi = 0x9F;  // surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      need = 3;
      if (c0 == 0xF0) lo = 0x90;  // overlong
      if (c0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return 0;
    }
    for (int k = 1; k <= need; ++k) {
      // The end is tested byte by byte, so a wrong byte before the end makes the sequence
      // malformed (0) rather than cut short (-1).
      if (at + k >= n_) return -1;
      unsigned char c = byte(at + k);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return need + 1;
  }

  // Malformed UTF-8 is reported once the whole string has been read, at its closing quote, so
  // a string's structural faults (end of input, a control byte, a bad escape) come first.
  bool string(std::string& out) {
    ++i_;  // opening quote
    // Start of the bytes not yet copied. Plain text is appended in one piece when an escape or the
    // closing quote is met, and run then restarts after the escape.
    size_t run = i_;
    bool bad_utf8 = false;
    for (;;) {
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
          // Stepping over one byte only keeps a quote or backslash that follows a broken lead byte
          // from being swallowed, so the string still ends where it should.
          len = 1;
        }
        i_ += static_cast<size_t>(len);
      }
    }
  }

  bool enter() {
    // Tested before the bracket is consumed, so the error points at the bracket that goes too
    // deep: 128 nested containers parse and the 129th fails. depth_ is lowered only when a
    // container closes; after a failure the whole parse is abandoned, so it need not be restored.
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
      // A comma is demanded only from the second element on. A leading comma, as in "[,1]",
      // therefore reaches value() and fails there with "expected value".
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
      // The element is parsed in place. The reference from back() stays good because a nested
      // array grows its own vector, not this one.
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
    // Members above this mark belong to the object being read, those below to objects still open
    // around it. In {"x":1,"a":{"b":2}} the inner object starts at 1, takes "b" from there and
    // cuts the stack back to 1, after which "a" is pushed on top of "x".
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
      // A closing brace can get here only after a comma, since the test above the comma handling
      // has already left the loop for it otherwise.
      if (s_[i_] == '}') return peek_fail("trailing comma");
      if (s_[i_] != '"') return peek_fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= n_) return eof_fail(kEofObject);
      if (s_[i_] != ':') return peek_fail("expected `:`");
      ++i_;
      // The value is parsed into a local and pushed afterwards: nested objects push to members_
      // meanwhile, which may reallocate it, and their members must be gone again before this one
      // takes its place.
      Json member;
      if (!value(member)) return false;
      members_.emplace_back(std::move(key), std::move(member));
    }
    ++i_;
    --depth_;
    Json result(Json::value_t::object);
    auto& object = result.get_ref<Json::object_t&>();
    // Members are appended in source order with repeated keys kept; it is left to the readers of
    // the object to settle which one counts.
    object.reserve(members_.size() - base);
    for (size_t k = base; k < members_.size(); ++k)
      object.emplace_back(std::move(members_[k].first), std::move(members_[k].second));
    // Drops the moved-from entries, so that the enclosing object again finds its own members on
    // top.
    members_.resize(base);
    out = std::move(result);
    return true;
  }

  const char* s_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  // Filled by fail_at() and moved out by run(), the single place where a false return becomes a
  // failed Result.
  std::string error_;
  std::vector<std::pair<std::string, Json>> members_;
};

// ---------------------------------------------------------------------------------------------
// Numbers as text

struct Decimal {
  bool negative = false;
  char digits[24] = {};
  int length = 0;  // significant digits
  // Position of the decimal point relative to the digits: 1234.5 has digits 12345, length 5 and kk
  // 4. Zero falls outside the rule and is held as the single digit 0 with kk 1.
  int kk = 0;      // 10^(kk-1) <= |value| < 10^kk
};

// The shortest digits that read back as exactly d.
Decimal shortest(double d) {
  char tmp[40];
  // The text has the form 1.2345e+03; without a precision argument to_chars writes the fewest
  // digits that round-trip. Both callers deal with NaN and infinities beforehand, as those have no
  // exponent to parse.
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
  bool neg_exp = *p == '-';
  // The sign is read by hand because from_chars does not accept a leading '+'. One is added
  // afterwards since the text puts one digit before the point: exponent 3 gives kk 4.
  ++p;  // sign
  int exponent = 0;
  std::from_chars(p, r.ptr, exponent);
  out.kk = (neg_exp ? -exponent : exponent) + 1;
  return out;
}

void append_int(std::string& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Compact form: plain notation for magnitudes from 1e-5 up to 1e16, exponent otherwise; always a
// fraction or an exponent, so a float never reads back as an integer.
void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  Decimal dec = shortest(d);
  std::string_view digits(dec.digits, static_cast<size_t>(dec.length));
  // k is the number of zeros to append after the digits when it is not negative; when it is
  // negative, some digits lie behind the decimal point.
  const int n = dec.length, kk = dec.kk, k = kk - n;
  if (dec.negative) out.push_back('-');
  // Integral values below 1e16: 1e15 has one digit and kk 16, so 15 zeros and ".0" follow. 1e16
  // has kk 17 and falls through to the exponent form "1e16".
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    append_int(out, kk - 1);
  }
}

// Messages show a float in plain notation, never with an exponent, always with a fraction.
std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  Decimal dec = shortest(d);
  std::string_view digits(dec.digits, static_cast<size_t>(dec.length));
  const int n = dec.length, kk = dec.kk, k = kk - n;
  std::string out = dec.negative ? "-" : "";
  // Same layout as append_float() but without limits on kk, so 1e20 is written as a 1, twenty
  // zeros and ".0".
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

struct HashSink {
  std::string& buffer;
  hash::Sha256& sha;
  void spill() {
    // Checked after the append, so the buffer can exceed the block size by the length of one
    // piece. Where the blocks are cut does not affect the digest. The last partial block stays in
    // the buffer until CompactHasher::flush().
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
    buffer.append(s);
    spill();
  }
};

template <class Sink>
void write_string(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  // Bytes that need no escape are passed on in runs: for a, newline, b the sink gets "a", the
  // two-character escape, then "b". Bytes from 0x7F up go through as they are, so UTF-8 text is
  // not escaped.
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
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
  // When the last byte was escaped, run equals the size and substr yields an empty piece.
  out.put(s.substr(run));
  out.put('"');
}

template <class Sink, class T>
void write_integer(Sink& out, T v) {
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
    // JSON has no binary type, so the bytes are written as an array of numbers and would be parsed
    // back as an array.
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

template <class Sink>
void write_compact(Sink& out, const Json& v) {
  // Members go out in stored order, repeated keys included. Since the digest is taken over this
  // same text, a change to spacing or number format here changes the hashes as well.
  if (v.is_array()) {
    out.put('[');
    bool first = true;
    for (const Json& element : v.get_ref<const Json::array_t&>()) {
      if (!first) out.put(',');
      first = false;
      write_compact(out, element);
    }
    out.put(']');
  } else if (v.is_object()) {
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      if (!first) out.put(',');
      first = false;
      write_string(out, key);
      out.put(':');
      write_compact(out, member);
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
  // Empty containers fail this test and are handled by write_compact(), which gives "[]" and "{}"
  // on one line.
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
    write_compact(sink, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Object views

using MemberView = std::pair<std::string_view, const Json*>;

// Members sorted by key (unsigned byte order), one per key, the last occurrence winning.
std::vector<MemberView> last_wins(const Json::object_t& object) {
  std::vector<MemberView> view;
  view.reserve(object.size());
  for (const auto& [key, member] : object) view.emplace_back(key, &member);
  // The sort must be stable: equal keys stay in source order, so the last of a group is the last
  // occurrence. a:1, b:2, a:3 sorts to a:1, a:3, b:2 and leaves a:3, b:2. The view points into the
  // object, which must outlive it unchanged.
  std::stable_sort(view.begin(), view.end(),
                   [](const MemberView& a, const MemberView& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t k = 0; k < view.size(); ++k) {
    if (k + 1 < view.size() && view[k + 1].first == view[k].first) continue;
    // kept is at most k, so compacting in place does not overwrite an entry still to be read.
    view[kept++] = view[k];
  }
  view.resize(kept);
  return view;
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
  // With mixed kinds the signed value is checked for its sign before the cast; otherwise -1 would
  // equal 2^64 - 1.
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  int64_t sv = s.get<int64_t>();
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

// -------------------------------------------------------------------------------------------------

Result<Json> parse(std::string_view text) { return Parser(text).run(); }

std::string compact(const Json& v) {
  std::string out;
  StringSink sink{out};
  write_compact(sink, v);
  return out;
}

std::string pretty(const Json& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// Recursively sorts object members by key and keeps the last of each repeated key; array order
// stays as it is. Taking the value by copy or move lets the contents be moved through the
// recursion instead of duplicated.
Json canonical(Json v) {
  if (v.is_array()) {
    for (Json& element : v.get_ref<Json::array_t&>()) element = canonical(std::move(element));
    return v;
  }
  if (!v.is_object()) return v;
  auto& object = v.get_ref<Json::object_t&>();
  std::vector<size_t> order(object.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares as unsigned bytes, so keys beyond ASCII sort after it.
  auto* members = object.data();  // the map's operator[] takes a key, not a position
  // Positions are sorted instead of the members, and stability keeps repeated keys in source order
  // so that the last one can win.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  Json result(Json::value_t::object);
  auto& sorted = result.get_ref<Json::object_t&>();
  sorted.reserve(object.size());
  for (size_t k = 0; k < order.size(); ++k) {
    auto& member = members[order[k]];
    if (k + 1 < order.size() && members[order[k + 1]].first == member.first) continue;
    // Moving out the value leaves the key intact, and the key is copied, so later comparisons and
    // the members pointer remain valid. Superseded duplicates are skipped without being sorted
    // themselves.
    sorted.emplace_back(member.first, canonical(std::move(member.second)));
  }
  return result;
}

bool equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // An integer and a float are unequal even at the same value, so 1 differs from 1.0. Between
    // floats the usual rules hold: NaN differs from itself and -0.0 equals 0.0.
    if (a.is_number_float() || b.is_number_float())
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    return is_integer(a) && is_integer(b) && integers_equal(a, b);
  }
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
      // Comparing the sorted views makes member order irrelevant and ignores superseded
      // duplicates, so {"a":1,"b":2} equals {"b":2,"a":0,"a":1}.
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

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  // The scan goes on to the end so that the last occurrence is returned, in agreement with
  // last_wins() and canonical(). The result is null for a non-object or an absent key, and
  // otherwise points into v.
  const Json* found = nullptr;
  for (const auto& [k, value] : v.get_ref<const Json::object_t&>())
    if (k == key) found = &value;
  return found;
}

Json* member(Json& v, std::string_view key) {
  // Casting const away is sound because v itself was passed as non-const.
  return const_cast<Json*>(member(static_cast<const Json&>(v), key));
}

bool has_duplicate_keys(const Json& v) {
  if (v.is_array()) {
    for (const Json& element : v.get_ref<const Json::array_t&>())
      if (has_duplicate_keys(element)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  const auto& object = v.get_ref<const Json::object_t&>();
  // Sorting brings equal keys together, so one pass over neighbours finds a repeat without
  // comparing every pair. Nested values are searched too, and the first repeat ends the search.
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& [key, member] : object) {
    if (has_duplicate_keys(member)) return true;
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

void CompactHasher::flush() {
  sha_.update(buffer_);
  buffer_.clear();
}

void CompactHasher::raw(std::string_view text) {
  // The text enters the digest without quotes or escapes. raw() and value() share one buffer, so
  // the digest covers their output joined in call order.
  HashSink sink{buffer_, sha_};
  sink.put(text);
}

void CompactHasher::value(const Json& v) {
  HashSink sink{buffer_, sha_};
  write_compact(sink, v);
}

std::string CompactHasher::finish() {
  // The buffer still holds whatever did not fill a block; without this flush the digest would miss
  // the tail, or the whole of a short input.
  flush();
  return sha_.hex();
}

std::string canonical_hash(const Json& v) {
  CompactHasher hasher;
  // The value is hashed as it stands: member order and repeated keys count towards the digest.
  hasher.value(v);
  return hasher.finish();
}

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

namespace detail {

// For a value of the wrong kind, such as a string where a number is due; invalid_value() is for an
// integer of the right kind that lies outside the permitted range.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

namespace {
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
}  // namespace

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return fail(invalid_value(v, expected));
    return u;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // The sign test comes first, since a negative value cast to unsigned would turn into a huge
    // one.
    if (s < 0 || static_cast<uint64_t>(s) > max) return fail(invalid_value(v, expected));
    return static_cast<uint64_t>(s);
  }
  return fail(invalid_type(v, expected));
}

Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Parsed non-negative integers arrive in this branch. It compares with max alone, so it relies
    // on min being at most 0 and on max not being negative, which the cast would turn into a huge
    // bound.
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
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  // Integers are accepted and converted, which rounds those a double cannot hold: 2^53 + 1 becomes
  // 2^53.
  return v.get<double>();
}

}  // namespace detail

Result<RecordReader> RecordReader::open(const Json& v, std::string_view record_name,
                                        std::vector<std::string_view> fields, RecordOptions opts) {
  RecordReader reader;
  // The reader keeps pointers into v rather than copies, so v must stay alive and unchanged while
  // the reader is in use.
  reader.value_ = &v;
  reader.name_ = std::string(record_name);
  // Slot k belongs to field k, and a null pointer means absent. A member whose value is JSON null
  // still fills its slot, so the two cases stay distinct.
  reader.slots_.assign(fields.size(), nullptr);
  if (v.is_object()) {
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      auto it = std::find(fields.begin(), fields.end(), std::string_view(key));
      if (it != fields.end()) {
        const Json*& slot = reader.slots_[static_cast<size_t>(it - fields.begin())];
        // Repeats are noticed for declared fields only. An undeclared key either fails below or is
        // passed over, however often it occurs.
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
    if (elements.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", elements.size(),
                              record_name, fields.size()));
    // In the array form elements match fields by position. A shorter array leaves the remaining
    // slots empty, which find() then shows as absent.
    for (size_t k = 0; k < elements.size(); ++k) reader.slots_[k] = &elements[k];
  } else {
    return fail(detail::invalid_type(v, fmt::format("struct {}", record_name)));
  }
  // Moved last, because the lookups and the messages above still need the list.
  reader.fields_ = std::move(fields);
  return reader;
}

const Json* RecordReader::find(std::string_view key) const {
  auto it = std::find(fields_.begin(), fields_.end(), key);
  if (it != fields_.end()) return slots_[static_cast<size_t>(it - fields_.begin())];
  // A key the record did not declare: only the object form can hold it.
  if (array_form_) return nullptr;
  for (const auto& [name, member] : value_->get_ref<const Json::object_t&>())
    if (name == key) return &member;
  return nullptr;
}

std::string RecordReader::missing(std::string_view key) const {
  // An array has no field names to miss, so the fault is told by length: two elements for a
  // three-field record give "invalid length 2" with 3 elements expected.
  if (array_form_)
    return fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(), name_,
                       fields_.size());
  return fmt::format("missing field `{}`", key);
}

}  // namespace corvanta::json
