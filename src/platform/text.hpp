#pragma once
// Text rules shared by every reader of names and titles from outside.
//
// ASCII rules for protocol text (header names, schemes, hex digests): only A-Z fold, so a UTF-8
// name is never altered byte by byte; hex digits read in either case. The Unicode rules below
// them (lossy UTF-8, full lower-casing, the extension of a file name) are for names people chose.

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace corvanta::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A-Z or a-z: the letters these rules fold, whatever the process locale says of other bytes.
constexpr bool is_ascii_letter(char c) { return ascii_lower(c) != ascii_upper(c); }

// The value of one hexadecimal digit in either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

// `bytes` as UTF-8: well-formed text unchanged; each malformed stretch becomes one U+FFFD by the
// "maximal subpart" practice (a cut-off but otherwise good start of a sequence is one
// replacement, every other bad byte its own). Overlong forms, surrogates and values above
// U+10FFFF are malformed.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing in the root locale (so "İ" becomes "i" and a combining dot above);
// text that is not UTF-8 is lower-cased in its lossy form.
std::string lower(std::string_view utf8);

// The extension of a file name, lower-cased: the part after its last dot. None (empty) when the
// name has no dot, when its only dot is its first character, and when the part is not UTF-8.
std::string media_extension(std::string_view name);

// `text` without Unicode white space at either end.
using utf8::trim_white_space;

}  // namespace corvanta::text
