#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvanta::utf8 {

namespace {

// How far the bytes at `at` go as a well-formed sequence: `length` as sequence_length() answers
// it, and `prefix` the number of bytes from `at` that are the start of some well-formed sequence
// (at least 1: a byte that starts none stands alone).
struct Reading {
  int length;
  std::size_t prefix;
};

Reading read_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = byte(at);
  if (c0 < 0x80) return {1, 1};
  int need = 0;
  // The second byte's range narrows for the lead bytes that could start an overlong form, a
  // surrogate or a value beyond U+10FFFF; every later byte is a plain continuation byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  for (int k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return {-1, static_cast<std::size_t>(k)};
    const unsigned char c = byte(at + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {0, static_cast<std::size_t>(k)};
  }
  return {need + 1, static_cast<std::size_t>(need + 1)};
}

}  // namespace

int sequence_length(std::string_view s, std::size_t at) { return read_at(s, at).length; }

std::size_t malformed_length(std::string_view s, std::size_t at) { return read_at(s, at).prefix; }

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const int n = sequence_length(s, i);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode(cp, bytes));
}

std::string lossy_per_byte(std::string_view bytes) {
  if (valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      append(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

CodePoint decode_at(std::string_view s, std::size_t i) {
  const int n = sequence_length(s, i);
  if (n <= 0) return {0xFFFD, 1};
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return {c, 1};
  char32_t cp = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, static_cast<std::size_t>(n)};
}

std::string_view prefix_within(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const int n = sequence_length(s, end);
    const std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (end + step > max_bytes) break;
    end += step;
  }
  return s.substr(0, end);
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Most texts start and end with a printable ASCII character, and then have nothing to trim: a
  // byte below 0x80 is always a code point of its own.
  const auto printable = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint at = decode_at(s, i);
    if (!is_white_space(at.cp)) {
      if (begin == s.size()) begin = i;
      end = i + at.length;
    }
    i += at.length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace corvanta::utf8
