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

// Appends the code point's UTF-8 bytes (the caller passes a scalar value).
void append(std::string& out, char32_t cp);

}  // namespace corvanta::utf8
