/*
 * Turns bytes into padded base64 text and back through one alphabet: encode indexes it directly,
 * while decode uses a reverse table built from it at compile time, so the two cannot disagree.
 * Both pack a group into the low 24 bits of a uint32_t, as three bytes or four 6-bit digits, the
 * first one highest. Nothing is kept between calls.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace corvanta::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kInvalid = "Invalid base64 data.";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> table{};
  // -1 marks a byte outside the alphabet. '=' is one of them, so decode refuses padding that it
  // has not already counted at the end of the final group.
  for (auto& v : table) v = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int8_t>(k);
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t k = 0;
  // Goes through unsigned char because a negative char would sign-extend and overwrite the other
  // bytes of the group.
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  for (; k + 3 <= bytes.size(); k += 3) {
    uint32_t v = at(k) << 16 | at(k + 1) << 8 | at(k + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - k;
  // One byte fills two digits, the second ending in four zero bits: "f" is 0x66, v is 0x660000,
  // the digits are 25 and 32, giving "Zg==".
  if (rest == 1) {
    uint32_t v = at(k) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(k) << 16 | at(k + 1) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(std::string(kInvalid));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t k = 0; k < text.size(); k += 4) {
    const bool last = k + 4 == text.size();
    // Padding may only close the final group: "xx==" or "xxx=".
    size_t pad = 0;
    if (last && text[k + 3] == '=') pad = text[k + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      int8_t d = kTable[static_cast<unsigned char>(text[k + j])];
      if (d < 0) return fail(std::string(kInvalid));
      v |= static_cast<uint32_t>(d) << (18 - 6 * j);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    // Bits below the last whole byte must be zero, or two texts would decode to the same bytes.
    if ((pad == 2 && (v & 0xFFFF)) || (pad == 1 && (v & 0xFF))) return fail(std::string(kInvalid));
  }
  return out;
}

}  // namespace corvanta::base64
