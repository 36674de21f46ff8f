#pragma once
// UTF-8 checks and encoding shared by every reader of outside text (file names, JSON, lines).

#include <string>
#include <string_view>

namespace corvanta::utf8 {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view text);

// Appends the code point's UTF-8 bytes (the caller passes a scalar value).
void append(std::string& out, char32_t cp);

}  // namespace corvanta::utf8
