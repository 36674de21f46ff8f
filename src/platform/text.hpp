#pragma once
// ASCII case rules for protocol text (header names, schemes, hex digests, file extensions):
// only A-Z fold, so a UTF-8 name is never altered byte by byte.

#include <string>
#include <string_view>

namespace corvanta::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

}  // namespace corvanta::text
