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

// Appends the code point's UTF-8 bytes (the caller passes a scalar value).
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
