/*
 * Turns UUIDs into text and back, and makes random ones. The length of the text alone picks the
 * spelling parse() tries; it strips braces or prefix and leaves the digits to read_digits(), whose
 * hyphen positions match those str() writes.
 */
#include "platform/uuid.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "platform/text.hpp"

namespace corvanta::uuid {

namespace {

using text::hex_value;

// Reads 32 hex digits, with hyphens exactly after the 8th, 12th, 16th and 20th when hyphenated.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  // The exact length leaves 32 places for digits in both spellings, so `digit / 2` stays within
  // the 16 bytes.
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid out;
  size_t digit = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    if (hyphenated && (k == 8 || k == 13 || k == 18 || k == 23)) {
      if (text[k] != '-') return std::nullopt;
      continue;
    }
    int h = hex_value(text[k]);
    if (h < 0) return std::nullopt;
    // The high digit comes first: "4d" stores 40, then ORs in 0d to give 4d. This relies on the
    // bytes starting as zero.
    out.bytes[digit / 2] = static_cast<uint8_t>(out.bytes[digit / 2] | (digit % 2 ? h : h << 4));
    ++digit;
  }
  return out;
}

}  // namespace

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
    out.push_back(kHex[bytes[k] >> 4]);
    out.push_back(kHex[bytes[k] & 0xF]);
  }
  return out;
}

Uuid v4() {
  Uuid out;
  // Without a working random source no identifier would be unique; going on would let two
  // shows share a name.
  if (RAND_bytes(out.bytes.data(), static_cast<int>(out.bytes.size())) != 1) {
    std::fprintf(stderr, "corvanta: the system random source failed\n");
    std::abort();
  }
  // Only the high four bits of byte 6 and the top two of byte 8 are replaced: AB becomes 4B, and
  // FF becomes BF.
  out.bytes[6] = static_cast<uint8_t>((out.bytes[6] & 0x0F) | 0x40);
  out.bytes[8] = static_cast<uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

std::string new_v4() { return v4().str(); }

std::optional<Uuid> parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (!text::iequals_ascii(text.substr(0, kUrn.size()), kUrn)) return std::nullopt;
      return read_digits(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

}  // namespace corvanta::uuid
