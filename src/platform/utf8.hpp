#pragma once
// UTF-8 checks and encoding shared by every reader of outside text (file names, JSON, lines).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::utf8 {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view text);

// The byte length of the well-formed sequence starting at `at` (1 to 4); 0 when it is malformed
// there, -1 when the text ends inside it. The one rule of well-formedness: valid() and the JSON
// parser (which must say where the text went wrong) both stand on it.
int sequence_length(std::string_view text, std::size_t at);

// Where sequence_length() is not positive: how many bytes one U+FFFD stands for, by the "maximal
// subpart" practice. The longest start of a well-formed sequence found there (a cut-off but
// otherwise good prefix is one replacement), or 1 for a byte that starts none.
std::size_t malformed_length(std::string_view text, std::size_t at);

// `bytes` as UTF-8 text where each byte that starts no well-formed sequence becomes its own
// U+FFFD (so a cut-off three-byte character is two replacements); well-formed text unchanged.
// The path texts of the media library and the store keep this form; names people read elsewhere
// take text::lossy_utf8, which replaces a malformed stretch by its maximal subpart.
std::string lossy_per_byte(std::string_view bytes);

// The code point's UTF-8 bytes written to `out`, and how many (1 to 4). The caller passes a value
// below U+110000; a surrogate is written in the three-byte form like any other.
constexpr std::size_t encode(char32_t cp, char out[4]) {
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

// Appends the code point's UTF-8 bytes, as encode() writes them.
void append(std::string& out, char32_t cp);

// The code point starting at `at` and its byte length, for text that may be broken: where no
// well-formed sequence starts (an overlong form, a surrogate, a cut-off sequence, ...) it reads
// as one byte of U+FFFD, which is no white space.
struct CodePoint {
  char32_t cp;
  std::size_t length;
};
CodePoint decode_at(std::string_view text, std::size_t at);

// The longest start of `text` that is at most `max_bytes` long and does not end inside a
// well-formed sequence: a cut that would split a character drops the whole character. Malformed
// bytes count as one character each.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without Unicode white space at either end (empty when it holds nothing else).
std::string_view trim_white_space(std::string_view text);

}  // namespace corvanta::utf8
