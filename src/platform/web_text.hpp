#pragma once
// Text of web addresses shared by the shells: percent-decoding of paths and the content type of
// a file by its extension.

#include <string>
#include <string_view>

namespace corvanta::web_text {

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// The MIME type of a path by its extension (case-insensitive); "application/octet-stream" otherwise.
std::string mime_of(std::string_view path);

}  // namespace corvanta::web_text
