#pragma once
// Random (version 4) UUIDs name shows, sessions and media items. Identifiers arrive from the web
// side and from files in several spellings; parse() accepts exactly the usual four and nothing
// around them, so an identifier compared as text is always written back in the one lower-case
// hyphenated form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::uuid {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Lower-case hyphenated: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string str() const;
  int version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Random bits from the cryptographic source, with the version (4) and variant (10xx) bits set.
Uuid v4();
std::string new_v4();

// Hyphenated 8-4-4-4-12, plain 32 hex digits, braced {8-4-4-4-12}, or urn:uuid:8-4-4-4-12 (the
// prefix in either case); hex digits in either case; nothing before or after.
std::optional<Uuid> parse(std::string_view text);

}  // namespace corvanta::uuid
